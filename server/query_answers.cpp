/*
 * Turns the text of one gauge request into the number it is answered with. ValueFor counts the
 * request and takes the first case that fits: status, write, malformed text, an unserved item, or
 * an item read from the source once the client's claims admit it. Malformed, unserved and refused
 * requests give 0. Two mutexes guard two separate sets, and neither is held while the source is
 * asked or a line is logged.
 */
#include "server/query_answers.h"

#include <string>

#include "server/item.h"
#include "server/log.h"
#include "server/server.h"
#include "server/writes.h"

namespace server {

namespace {

constexpr size_t kMaxReportedItems = 256;

const char* UnservedWhy(const Item& item) {
    // Called only for items that IsServedItem has refused, so what passes both tests is put down
    // to its type.
    if (item.offset < 0) return "has a negative offset, which is not served";
    if (item.size != 1 && item.size != 2 && item.size != 4 && item.size != 8)
        return "has a size that is not served";
    return "has a type that is not served";
}

}  // namespace

int64_t QueryAnswers::ValueFor(GaugeRecord& gauge, std::string_view request,
                               std::set<Item>& seen, uint64_t* number, int* firstWaitMs) {
    const uint64_t count = ++requests;
    if (number) *number = count;
    if (firstWaitMs) *firstWaitMs = 0;
    const unsigned long long client = gauge.id;
    int64_t value = 0;
    int waitMs = 0;
    const bool write = IsWriteForm(request);
    const std::optional<Item> item = write ? std::nullopt : ParseRequest(request);
    if (request == kStatusRequest) {
        value = source_.HasValues() ? kStatusValues : kStatusNoValues;
    } else if (write) {
        value = writes_.AnswerWrite(gauge, request);
    } else if (!item) {
        ++badRequests;
        LogPeerf(gauge.address, "client %llu: bad request \"%s\", answered 0", client,
                 Printable(std::string(request)).c_str());
    } else if (!IsServedItem(*item)) {
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(reportedMutex_);
            // The size test comes first, so the set stops growing at 256 items and later unserved
            // ones go unlogged.
            first = reportedItems_.size() < kMaxReportedItems &&
                    reportedItems_.insert(*item).second;
        }
        if (first)
            LogPeerf(gauge.address, "client %llu: item \"%s\" %s; it is 0", client,
                     Printable(std::string(request)).c_str(), UnservedWhy(*item));
    } else if (gauge.claims.Claim(source_, *item, waitMs)) {
        // The shared list is locked only for an item this caller has not seen yet.
        if (seen.insert(*item).second) {
            std::lock_guard<std::mutex> lock(askedMutex_);
            if (asked_.size() < kMaxReportedItems) asked_.insert(*item);
        }
        // Want comes before Latest so that the source knows of the item even when it has no value
        // yet.
        source_.Want(*item);
        const std::optional<int64_t> latest = source_.Latest(*item);
        value = latest.value_or(0);
        // With no value yet, the 0 is provisional: the caller learns how long it may wait for a
        // real one.
        if (!latest && firstWaitMs) *firstWaitMs = waitMs;
    } else if (gauge.claims.FirstRefusal()) {
        LogPeerf(gauge.address, "client %llu asks for more than %d items; its further items are 0",
                 client, static_cast<int>(kMaxClientItems));
    }
    // A provisional 0 is left out of the verbose log.
    if (options_.verbose && !(firstWaitMs && *firstWaitMs > 0))
        Logf("client %llu asks \"%s\": %s", client, Printable(std::string(request)).c_str(),
             std::to_string(value).c_str());
    return value;
}

std::set<Item> QueryAnswers::AskedItems() {
    std::lock_guard<std::mutex> lock(askedMutex_);
    return asked_;
}

}  // namespace server

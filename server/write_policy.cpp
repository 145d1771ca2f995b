/*
 * Turns the verdict on a gauge's write into the number sent back, where 0 stands for a request
 * that was not passed on. A malformed request is counted and logged each time. One that passes the
 * checks goes to the source, which can still decline it and then joins the refusals.
 */
#include "server/write_policy.h"

#include <cstdio>
#include <string>

#include "server/log.h"

namespace server {

int64_t WritePolicy::AnswerWrite(const GaugeRecord& gauge, std::string_view request) {
    const unsigned long long client = gauge.id;
    const uint32_t address = gauge.address;
    const WriteDecision decision = DecideWrite(request, address, allowWrites_, rate_);
    if (decision.verdict == WriteVerdict::kMalformed) {
        ++badRequests_;
        LogPeerf(address, "client %llu: bad request \"%s\", answered 0", client,
                 Printable(std::string(request)).c_str());
        return 0;
    }
    const Item& item = decision.request.item;
    std::string why = WriteVerdictText(decision.verdict);
    if (decision.verdict == WriteVerdict::kAccepted) {
        // The source's answer, not the requested value, is what gets logged and returned.
        const std::optional<int64_t> passed = source_.Write(item, decision.request.value);
        if (passed) {
            char line[160];
            std::snprintf(line, sizeof line, "client %llu (%s) sets %d,%d,%d to %lld", client,
                          gauge.peer.c_str(), static_cast<int>(item.offset),
                          static_cast<int>(item.size), static_cast<int>(item.type),
                          static_cast<long long>(*passed));
            LogWrite(line);
            return *passed;
        }
        why = std::string("the source '") + source_.Name() + "' cannot write it now";
    }
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(refusedMutex_);
        // Once kMaxWritePeers addresses are held, the size test stops the insert, so refusals of
        // further peers go unlogged and the set stays bounded. The lock covers only the set, not
        // the logging.
        first = refusedPeers_.size() < kMaxWritePeers && refusedPeers_.insert(address).second;
    }
    if (first)
        LogPeerf(address, "client %llu (%s): write \"%s\" refused: %s; later refusals of this "
                 "peer are not logged", client, gauge.peer.c_str(),
                 Printable(std::string(request)).c_str(), why.c_str());
    return 0;
}

}  // namespace server

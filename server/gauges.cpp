/*
 * Keeps a locked map from gauge id to a borrowed record; the readers copy what they need under the
 * same lock.
 */
#include "server/gauges.h"

#include <algorithm>

namespace server {

void GaugeList::Add(const GaugeRecord& gauge, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second Add with the same id replaces the entry and restarts both of its times.
    listed_[gauge.id] = Listed{&gauge, nowMs, std::chrono::system_clock::now()};
}

void GaugeList::Remove(const GaugeRecord& gauge) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once this returns, no reader here still uses the record, so its owner may destroy it; an
    // unlisted id changes nothing.
    listed_.erase(gauge.id);
}

std::vector<StatusFacts::Gauge> GaugeList::Facts(int64_t nowMs) const {
    std::vector<StatusFacts::Gauge> facts;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, listed] : listed_) {
        const auto since =
            std::chrono::duration_cast<std::chrono::seconds>(listed.since.time_since_epoch());
        // The age is never below 0.001 s: listed at 5000 ms, a gauge shows 2.5 at 7500 and 0.001
        // at 5000.
        facts.push_back({id, listed.gauge->browser, listed.gauge->peer,
                         std::max(0.001, static_cast<double>(nowMs - listed.sinceMs) / 1000.0),
                         static_cast<int64_t>(since.count()), listed.gauge->requests.load(),
                         listed.gauge->userAgent});
    }
    return facts;
}

std::vector<std::vector<Item>> GaugeList::ClaimedItems() const {
    std::vector<std::vector<Item>> claimed;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, listed] : listed_) {
        std::vector<Item> items = listed.gauge->claims.Claimed();
        // Gauges without claims are skipped, so a position in the result does not identify a
        // gauge.
        if (!items.empty()) claimed.push_back(std::move(items));
    }
    return claimed;
}

}  // namespace server

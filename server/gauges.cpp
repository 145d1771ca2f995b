#include "server/gauges.h"

#include <algorithm>

namespace server {

void GaugeList::Add(const GaugeRecord& gauge, int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    listed_[gauge.id] = Listed{&gauge, nowMs};
}

void GaugeList::Remove(const GaugeRecord& gauge) {
    std::lock_guard<std::mutex> lock(mutex_);
    listed_.erase(gauge.id);
}

std::vector<StatusFacts::Gauge> GaugeList::Facts(int64_t nowMs) const {
    std::vector<StatusFacts::Gauge> facts;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, listed] : listed_)
        facts.push_back({id, listed.gauge->browser, listed.gauge->peer,
                         std::max(0.001, static_cast<double>(nowMs - listed.sinceMs) / 1000.0),
                         listed.gauge->requests.load()});
    return facts;
}

}  // namespace server

#pragma once
// One record per connected gauge, native (a query connection) or browser (a WebSocket): who it
// is, how many requests it sent and the items it claims. Its connection owns the record; the
// list of gauges (GaugeList) shows the records to the status document, a native gauge from its
// first request on, a browser gauge from its WebSocket's opening.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/item_claims.h"
#include "server/status_document.h"

namespace server {

struct GaugeRecord {
    GaugeRecord(uint64_t id, std::string peer, uint32_t address, bool browser,
                std::string userAgent = "")
        : id(id), peer(std::move(peer)), address(address), browser(browser),
          userAgent(std::move(userAgent)) {}

    const uint64_t id;         // the connection's number, counted from 1 since the start
    const std::string peer;    // "ADDR:PORT"
    const uint32_t address;    // the peer's, host byte order: its log lines and writes go by it
    const bool browser;
    const std::string userAgent;  // a browser's name for itself, as the status shows it
    std::atomic<uint64_t> requests{0};  // read by the status from other threads
    ItemClaims claims;                  // its connection's thread only
};

class GaugeList {
public:
    // Lists the record from now on; it stays valid until Remove.
    void Add(const GaugeRecord& gauge, int64_t nowMs);
    void Remove(const GaugeRecord& gauge);
    // The listed gauges by id, as the status shows them at nowMs.
    std::vector<StatusFacts::Gauge> Facts(int64_t nowMs) const;
    // The items each listed gauge claims now, by id, each in the order it claimed them.
    std::vector<std::vector<Item>> ClaimedItems() const;

private:
    struct Listed {
        const GaugeRecord* gauge;
        int64_t sinceMs;
        std::chrono::system_clock::time_point since;  // the same moment on the wall clock
    };
    mutable std::mutex mutex_;
    std::map<uint64_t, Listed> listed_;
};

}  // namespace server

#pragma once
// One record per connected gauge, native (a query connection) or browser (a WebSocket): who it
// is, how many requests it sent and the items it claims. Its connection owns the record; the
// list of gauges (GaugeList) shows the records to the status document, a native gauge from its
// first request on, a browser gauge from its WebSocket's opening.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "server/item_claims.h"
#include "server/status_document.h"

namespace server {

struct GaugeRecord {
    GaugeRecord(uint64_t id, std::string peer, uint32_t address, bool browser)
        : id(id), peer(std::move(peer)), address(address), browser(browser) {}

    const uint64_t id;         // the connection's number, counted from 1 since the start
    const std::string peer;    // "ADDR:PORT"
    const uint32_t address;    // the peer's, host byte order: its log lines and writes go by it
    const bool browser;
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

private:
    struct Listed {
        const GaugeRecord* gauge;
        int64_t sinceMs;
    };
    mutable std::mutex mutex_;
    std::map<uint64_t, Listed> listed_;
};

}  // namespace server

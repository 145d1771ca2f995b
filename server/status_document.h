#pragma once
// The server's status document: what /status (an HTML page that refreshes itself every 2 s) and
// /status.json show of a running server. The caller gathers the facts at one moment (the
// gauges connected, the items asked for and their latest values); this file only writes them
// out, and keeps the document's layout in one place.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/source.h"

namespace server {

struct StatusFacts {
    struct Gauge {
        uint64_t id = 0;
        bool browser = false;
        std::string peer;          // "ADDR:PORT"
        double connectedSeconds = 0;  // at least 0.001: a rate is divided by it
        uint64_t requests = 0;
    };
    struct Asked {
        Item item;
        std::optional<int64_t> value;  // none while the source has no value for it
    };
    std::string sourceName;
    bool hasValues = false;  // the source's answer to the status request
    double uptimeSeconds = 0;
    std::vector<Gauge> gauges;
    std::vector<Asked> items;
};

// The status page (json false) or the JSON document (json true), each ending in a line feed.
std::string StatusDocument(const StatusFacts& facts, bool json);

}  // namespace server

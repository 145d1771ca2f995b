#pragma once
// The server's status document: what /status (a page for a person, also on a phone) and
// /status.json show of a running server. The caller gathers the facts at one moment (the
// source and its link, the gauges connected, the items and their latest values); this file
// writes them out, keeps the document's layout in one place, and chooses which items are
// listed.
//
// /status.json, for scripts:
//   version, uptime_seconds
//   source     name, state ("values" or "no values": the status request's answer), connected
//              (the simulator is there now), link (how the link stands, in words),
//              newest_value_age_seconds (null before the first value)
//   gauges     id, kind ("native" or "browser"), peer ("ADDR:PORT"), connected_seconds,
//              connected_since (UTC, "2027-01-01T16:43:48Z"), requests, requests_per_second,
//              user_agent (a browser's name for itself; null for a native gauge or none sent)
//   items      item ("offset,size,type"), value (null while there is none), name, reading and
//              unit (the item's value in its unit, for the items the simulators give; null for
//              any other), holders (the connections that ask for it now)
// The page shows the same and renews itself from /status.json every 2 s with a small script
// (without JavaScript it reloads itself every 5 s).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "server/source.h"

namespace server {

// The items a status lists at most.
constexpr size_t kMaxStatusItems = 256;

struct StatusFacts {
    struct Gauge {
        uint64_t id = 0;
        bool browser = false;
        std::string peer;             // "ADDR:PORT"
        double connectedSeconds = 0;  // at least 0.001: a rate is divided by it
        int64_t connectedSince = 0;   // seconds since 1970-01-01 UTC
        uint64_t requests = 0;
        std::string userAgent;        // printable ASCII; "" for none
    };
    struct Asked {
        Item item;
        std::optional<int64_t> value;  // none while the source has no value for it
        int holders = 0;
    };
    std::string sourceName;
    bool hasValues = false;  // the source's answer to the status request
    bool connected = false;  // the source's simulator is there
    std::string link;        // how the link stands, in words
    std::optional<double> newestValueAgeSeconds;
    double uptimeSeconds = 0;
    std::vector<Gauge> gauges;
    std::vector<Asked> items;
};

// The status page (json false) or the JSON document (json true), each ending in a line feed.
std::string StatusDocument(const StatusFacts& facts, bool json);

// Which items a status lists, at most `limit`, and how many connections hold each: first the
// items that connections hold now (`held`: each connection's items in the order it claimed
// them), the items the simulators give before any other, then one item of each connection in
// turn, so that no connection can push another's items out by asking for many; then the
// items asked for before (`asked`) that nobody holds now. In the order listed: the
// simulators' items first, then by item.
std::vector<StatusFacts::Asked> ListedItems(const std::vector<std::vector<Item>>& held,
                                            const std::set<Item>& asked,
                                            size_t limit = kMaxStatusItems);

// A browser's name for itself as the status shows it: printable ASCII only (the header's bytes
// are the peer's), at most kMaxUserAgent characters.
constexpr size_t kMaxUserAgent = 200;
std::string StatusUserAgent(const std::string& sent);

}  // namespace server

#pragma once
// Writes of the query protocol: a gauge asks the server to set an item in the simulator (the
// altimeter's knob).
//
//   request   "offset,size,type=value" and a zero byte: an item request, "=", and a decimal
//             whole number (an optional minus sign, digits); nothing else, no spaces. The reply
//             is one number as for every request: the value passed on, or 0 when refused.
//   peers     only peers in the --allow-writes networks may write; without the option the
//             gauges on the server's own machine (127.0.0.0/8), and with "none" nobody (a LAN
//             peer must not change the simulator unless the user says so)
//   items     only the items of the write table, each within its range of values
//   rate      each peer address has kWriteBurst writes, refilled at kWritesPerSecond; a write
//             beyond that is refused
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "server/options.h"
#include "server/source.h"

namespace server {

constexpr double kWritesPerSecond = 20.0;
constexpr double kWriteBurst = 40.0;
// The peer addresses whose write rate is tracked at once; an address idle for a full refill
// time is forgotten first.
constexpr size_t kMaxWritePeers = 4096;

struct WriteRequest {
    Item item;
    int64_t value = 0;
};

// One item that gauges may write, with the values it takes.
struct WritableItem {
    Item item;
    int64_t lowest;
    int64_t highest;
    const char* name;
};

// Whether the text has a write's "=" at all: such a request is never read as an item request.
bool IsWriteForm(std::string_view text);
// Parses a write request (without its zero byte); none when it is not exactly of the form.
std::optional<WriteRequest> ParseWriteRequest(std::string_view text);

// The write table: today the altimeter's pressure setting (816,2,6, millibars x 16, within the
// gauge knob's range).
std::span<const WritableItem> WriteTable();
// The row of the item, or none: an item outside the table is never written.
const WritableItem* FindWritable(const Item& item);

// Per-peer token buckets. Thread-safe.
class WriteRateLimit {
public:
    using Clock = std::chrono::steady_clock;
    // Takes one write of the peer at `now`; false when the peer has none left.
    bool Take(uint32_t peer, Clock::time_point now = Clock::now());

private:
    struct Bucket {
        double tokens;
        Clock::time_point at;
    };
    std::mutex mutex_;
    std::map<uint32_t, Bucket> buckets_;
};

// Why a write was refused, for the log and the tests.
enum class WriteVerdict {
    kAccepted,
    kMalformed,      // not exactly of the form: a bad request
    kNotAllowed,     // the peer is not in --allow-writes
    kNotWritable,    // the item is not in the write table
    kOutOfRange,     // the value is outside the item's range
    kRateLimited,    // the peer wrote too often
};

struct WriteDecision {
    WriteVerdict verdict = WriteVerdict::kMalformed;
    WriteRequest request;  // when the form was exact
};

// Everything the server checks before a write reaches the source, in this order: the form, the
// peer, the item, the value, the rate (only a write that passed the rest uses up the peer's
// rate).
WriteDecision DecideWrite(std::string_view text, uint32_t peer,
                          const std::vector<AllowRule>& allowWrites, WriteRateLimit& rate,
                          WriteRateLimit::Clock::time_point now = WriteRateLimit::Clock::now());

// Words for the log: "the peer is not in --allow-writes", ...
const char* WriteVerdictText(WriteVerdict verdict);

// --allow-writes: a peer may write only when a rule matches its address; with no rules, nobody may.
bool MayWrite(const std::vector<AllowRule>& allowWrites, uint32_t peer);

}  // namespace server

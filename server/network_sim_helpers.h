#pragma once
// Helpers of the sources of simulators on the network (flightgear, xplane; not the simulator
// link of the sim source): the --sim address, the log that reports a state once when it begins
// (not on every poll), and the latest value of each item with its age.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "server/sim_items.h"

namespace server {

using SimClock = std::chrono::steady_clock;

// How long a first answer may wait for a value that a network simulator has not sent yet: a
// refresh round and the way there and back, with room for a loaded machine.
constexpr int kNetFirstValueWaitMs = 500;
// Takes one line of the server's log (without time stamp or newline).
using SimLog = std::function<void(const std::string&)>;

struct SimAddress {
    std::string host;
    uint16_t port = 0;
};

// "HOST:PORT" or "HOST" (the default port then); none for an empty host, a port that is not a
// whole number from 1 to 65535, or a second colon.
std::optional<SimAddress> ParseSimAddress(std::string_view text, uint16_t defaultPort);

// The host's IPv4 address in network byte order (dotted or a name); none when unknown.
std::optional<uint32_t> ResolveSimHost(const std::string& host);

// Writes a line only when it differs from the line written last for the same topic, so that
// a simulator that stays away is reported once, and again only after it was back.
class OnceLog {
public:
    explicit OnceLog(SimLog log) : log_(std::move(log)) {}
    // Logs text unless it was the last state logged; true when it logged.
    bool State(const std::string& text);
    // Logs text once until Reset (junk from one connection, say).
    void Once(const std::string& text);
    void Reset() { onceDone_ = false; }
    void Write(const std::string& text) { if (log_) log_(text); }

private:
    SimLog log_;
    std::string lastState_;
    bool onceDone_ = false;
};

// The latest value of every row of SimItems, stamped with the time it came; a value older than
// the hold counts as none. Which rows gauges want. Thread-safe.
class SimValues {
public:
    static constexpr size_t kRows = kSimItemCount;

    explicit SimValues(SimClock::duration hold) : hold_(hold) {}
    void Want(size_t row);
    bool Wanted(size_t row) const;
    void Set(size_t row, int64_t value, SimClock::time_point at = SimClock::now());
    std::optional<int64_t> Get(size_t row, SimClock::time_point now = SimClock::now()) const;
    // Whether any row has a value now.
    bool HasAny(SimClock::time_point now = SimClock::now()) const;
    // When the newest value came (held or not); none while no row has one.
    std::optional<SimClock::time_point> Newest() const;
    // Every row has none (the simulator said its values are not real yet).
    void Forget();
    // The row of an item in SimItems, or none.
    static std::optional<size_t> RowOf(const Item& item);

private:
    struct Slot {
        bool wanted = false;
        bool has = false;
        int64_t value = 0;
        SimClock::time_point at{};
    };
    mutable std::mutex mutex_;
    std::array<Slot, kRows> slots_{};
    SimClock::duration hold_;
};

// A printable excerpt of bytes a simulator sent, for the log: at most 40 characters, other
// bytes as \xNN.
std::string Excerpt(std::string_view bytes);

}  // namespace server

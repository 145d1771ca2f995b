#pragma once
// Source "flightgear": FlightGear's property server, the line-based text interface that
// FlightGear opens with --props=socket,bi,HZ,,PORT,tcp (or --telnet=PORT, its 5 Hz form).
//
// One TCP connection, in the property server's interactive mode, where every answer names its
// property: "get PATH" is answered "PATH = 'VALUE' (TYPE)". After connecting the source
// subscribes to the property of every wanted item that FlightGear can watch ("subscribe
// PATH"), so that the property server sends "PATH=VALUE" in each of its cycles in which the
// value changed; tied properties (sim_items.h), which FlightGear refuses with an alert on its
// console, are read by the rounds alone. Rounds: up to 30 a second, the next only once the last
// was answered, one write holds "get" for /sim/fdm-initialized and for every wanted item.
// Until FlightGear's flight model runs (/sim/fdm-initialized not "true") it reports made-up
// values (0 ft, 1013 hPa): the items then have none. A line that is none of the property
// server's forms is junk: ignored, logged once per connection.
//
// A FlightGear that stalls keeps its connection: a round without an answer within 2 s is
// logged once and asked again every 2 s on the same connection, whose answers and pushes
// resume the moment FlightGear runs again. Only a failed connection ends it: a line longer
// than LineReader::kMaxLine, a connection closed or reset, a failed send or connect; the
// source logs it once, closes, and connects again after 1 s, for as long as it runs. Values
// are held as network_source.h says. See sim_items.h for the items.
//
// A write (the pressure setting from a gauge's knob) goes out as "set PATH VALUE" of the item's
// property (setting-hpa, which FlightGear's altimeter follows; setting-inhg follows it), within
// one wait slice, while connected and the flight model runs; the property server's answer
// names the property and is taken as its value.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/sockets.h"
#include "server/flightgear_protocol.h"
#include "server/network_source.h"
#include "server/sources.h"

namespace server {

class FlightGearSource final : public NetworkSource {
public:
    static constexpr uint16_t kDefaultPort = 5401;
    // The property that says whether the flight model runs.
    static constexpr const char* kRunningProperty = "/sim/fdm-initialized";

    struct Settings : Common {
        int roundsPerSecond = 30;
        // A round unanswered this long is asked again (the connection stays).
        std::chrono::milliseconds replyTimeout{2000};
        std::chrono::milliseconds retryPause{1000};
        std::chrono::milliseconds connectTimeout{2000};
    };

    explicit FlightGearSource(Settings settings);
    ~FlightGearSource() override;

    std::optional<int64_t> Write(const Item& item, int64_t value) override;
    // Connected while the connection to the property server is up, whether its flight model
    // runs or not.
    SourceLink Link() override;

private:
    enum class Outcome { kLost, kStopped };
    void Open() override;
    void Run() override;
    bool Connect();
    void Disconnect();
    bool SendAll(const std::string& bytes);
    // The "set" lines of the writes waiting, emptied.
    std::string TakeWrites();
    // Serves one connection until it is lost or the source stops.
    Outcome Serve();
    // Sends the subscriptions of rows wanted since the last call; false when the send failed.
    bool SubscribeNew();
    // Takes one line in: an answer, a push, or what is ignored.
    void Take(const flightgear::LineReader::Line& line);
    std::string RetryText() const;

    Settings settings_;
    plat::SocketHandle socket_ = plat::kInvalidSocket;
    flightgear::LineReader reader_;
    bool subscribed_[SimValues::kRows] = {};
    // The paths of the round in flight that are not answered yet (0: no round in flight).
    int unanswered_ = 0;
    bool answered_[SimValues::kRows + 1] = {};
    // Whether the flight model runs, as far as the last answer said.
    bool running_ = false;
    // What Write may know from another thread: a connection with a running flight model, and
    // the writes waiting for the source's thread.
    std::atomic<bool> writable_{false};
    std::mutex writesMutex_;
    std::string writes_;
};

// The source of the server's table: --sim (127.0.0.1 and the default port when not given),
// --hold, the server's log. Throws OptionError on a --sim that is not an address.
std::unique_ptr<Source> MakeFlightGearSource(const SourceSettings& settings);

}  // namespace server

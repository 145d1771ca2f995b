#pragma once
// Source "flightgear": FlightGear's property server, the line-based text interface that
// FlightGear opens with --telnet=PORT (or --props=PORT).
//
// One TCP connection. The source switches it to data mode ("data"), in which the reply to
// "get <path>" is the property's bare value on one line, and then asks for the property of
// every wanted item in turn ("get <path>", one request in flight at a time), 30 rounds a
// second. A reply that is not a number is junk: it is ignored, logged once per connection,
// and the source reads until the connection has been quiet for a moment, so that a later
// reply is not taken for the answer to another request. No reply within 2 s, a closed
// connection or a failed connect: the source logs it once, closes, and connects again after
// 1 s, for as long as it runs. A value is answered for 2 s after it came; after that (the
// simulator stalled or went away) the item has none. See sim_items.h for the items.
#include <atomic>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/sockets.h"
#include "server/flightgear_protocol.h"
#include "server/sim_link.h"
#include "server/source.h"
#include "server/sources.h"

namespace server {


class FlightGearSource final : public Source {
public:
    struct Settings {
        std::string sim;  // "HOST:PORT", or "HOST" for port 5401
        int roundsPerSecond = 30;
        std::chrono::milliseconds staleAfter{2000};
        std::chrono::milliseconds replyTimeout{2000};
        std::chrono::milliseconds retryPause{1000};
        std::chrono::milliseconds connectTimeout{2000};
        // How long the input must stay quiet after "data" or after junk before the next request.
        std::chrono::milliseconds quietTime{100};
        SimLog log;
    };
    static constexpr uint16_t kDefaultPort = 5401;

    explicit FlightGearSource(Settings settings);
    ~FlightGearSource() override;

    const char* Name() const override { return "flightgear"; }
    void Start() override;
    void Stop() override;
    void Want(const Item& item) override;
    std::optional<int64_t> Latest(const Item& item) override;
    // While connected to the property server: the wait for the next round's reply.
    int FirstValueWaitMs(const Item& item) override;

private:
    enum class Read { kLine, kTimeout, kClosed, kStopped };
    void Run();
    bool Connect();
    void Disconnect();
    bool SendAll(const std::string& bytes);
    Read ReadLine(flightgear::LineReader::Line& line, SimClock::time_point deadline);
    // Reads and drops everything until nothing has come for quietTime (at most a few seconds).
    bool DrainUntilQuiet();
    // Waits until the time or until Stop; false when stopped.
    bool PauseUntil(SimClock::time_point until);
    std::string Where() const;

    Settings settings_;
    SimAddress address_;
    uint32_t host_ = 0;
    SimValues values_;
    OnceLog log_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> connected_{false};
    std::mutex pauseMutex_;
    std::condition_variable pauseWake_;
    plat::SocketHandle socket_ = plat::kInvalidSocket;
    flightgear::LineReader reader_;
};

// The source of the server's table: --sim from the settings (127.0.0.1 and the default port
// when not given), the server's log. Throws std::runtime_error on a --sim that is not an
// address.
std::unique_ptr<Source> MakeFlightGearSource(const SourceSettings& settings);

}  // namespace server

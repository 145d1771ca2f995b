#pragma once
// Source "xplane": X-Plane's UDP data interface.
//
// The source sends X-Plane one RREF request per wanted item (the bytes "RREF" and a zero, a
// 32-bit frequency, a 32-bit index of our choosing and the dataref's path in a 400-byte
// field, little-endian), asking for 30 values a second, and X-Plane sends RREF replies to the
// port the requests came from: a 5-byte header, then pairs of a 32-bit index and a 32-bit
// float. The index is the item's row in sim_items.h. When no reply has come for 2 s (X-Plane
// is not running yet, or was restarted and forgot the subscription) the source logs it once
// and subscribes again, every 1 s until replies come. Datagrams from another address, that
// are not RREF replies, that carry an index not asked for or a value that is not usable are
// ignored and logged once (until replies flow again). A value is answered for 2 s after it
// came. On Stop the source unsubscribes: the same requests with frequency 0.
#include <atomic>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/sockets.h"
#include "server/xplane_protocol.h"
#include "server/sim_link.h"
#include "server/source.h"
#include "server/sources.h"

namespace server {


class XPlaneSource final : public Source {
public:
    struct Settings {
        std::string sim;  // "HOST:PORT", or "HOST" for port 49000
        int frequency = 30;  // values per second asked of X-Plane
        std::chrono::milliseconds staleAfter{2000};
        std::chrono::milliseconds silenceBeforeResubscribe{2000};
        std::chrono::milliseconds retryPause{1000};
        SimLog log;
    };
    static constexpr uint16_t kDefaultPort = 49000;

    explicit XPlaneSource(Settings settings);
    ~XPlaneSource() override;

    const char* Name() const override { return "xplane"; }
    void Start() override;
    void Stop() override;
    void Want(const Item& item) override;
    std::optional<int64_t> Latest(const Item& item) override;
    // Unless X-Plane has been silent (it may be there: its first reply follows the
    // subscription): the wait for it.
    int FirstValueWaitMs(const Item& item) override;

    // The local port that X-Plane sends to (after Start), for the log and the tests.
    uint16_t LocalPort() const { return localPort_; }

private:
    void Run();
    void Subscribe(int32_t frequency, bool onlyNew);
    void Receive(std::span<const uint8_t> datagram, const plat::SockAddrIn& from);
    std::string Where() const;

    Settings settings_;
    SimAddress address_;
    plat::SockAddrIn peer_;
    SimValues values_;
    OnceLog log_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> silent_{false};
    plat::SocketHandle socket_ = plat::kInvalidSocket;
    uint16_t localPort_ = 0;
    bool subscribed_[SimValues::kRows] = {};
    SimClock::time_point lastReply_{};
    SimClock::time_point lastSubscribe_{};
};

// The source of the server's table: --sim from the settings (127.0.0.1 and the default port
// when not given), the server's log. Throws std::runtime_error on a --sim that is not an
// address.
std::unique_ptr<Source> MakeXPlaneSource(const SourceSettings& settings);

}  // namespace server

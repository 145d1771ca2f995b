#pragma once
// Source "xplane": X-Plane's UDP data interface.
//
// The source sends X-Plane one RREF request per wanted item (the bytes "RREF" and a zero, a
// 32-bit frequency, a 32-bit index of our choosing and the dataref's path in a 400-byte
// field, little-endian), asking for 30 values a second, and X-Plane sends RREF replies to the
// port the requests came from (--reply-port, 49010 unless told; a fixed port, so that a
// firewall can let it in): a 5-byte header, then pairs of a 32-bit index and a 32-bit float.
// The index is the item's row in sim_items.h. When no reply has come for 2 s (X-Plane is not
// running yet, or was restarted and forgot the subscription) the source logs it once and
// subscribes again, every 1 s until replies come. Datagrams from another address, that are
// not RREF replies, that carry an index not asked for or a value that is not usable are
// ignored and logged once (until replies flow again). Values are held as network_source.h
// says. On Stop the source unsubscribes: the same requests with frequency 0.
//
// A write (the pressure setting from a gauge's knob) goes to X-Plane at once as a DREF datagram
// ("DREF" and a zero, the value as a 32-bit float, the dataref's path in a 500-byte field),
// while X-Plane sends values; the RREF replies then carry the value X-Plane holds.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/sockets.h"
#include "server/network_source.h"
#include "server/sources.h"
#include "server/xplane_protocol.h"

namespace server {

class XPlaneSource final : public NetworkSource {
public:
    static constexpr uint16_t kDefaultPort = 49000;
    static constexpr uint16_t kDefaultReplyPort = 49010;

    struct Settings : Common {
        uint16_t replyPort = kDefaultReplyPort;  // 0: a port the system picks
        int frequency = 30;  // values per second asked of X-Plane
        std::chrono::milliseconds silenceBeforeResubscribe{2000};
        std::chrono::milliseconds retryPause{1000};
    };

    explicit XPlaneSource(Settings settings);
    ~XPlaneSource() override;

    // The local port that X-Plane sends to (after Start), for the log and the tests.
    uint16_t LocalPort() const { return localPort_; }

    std::optional<int64_t> Write(const Item& item, int64_t value) override;
    // Connected while X-Plane's values arrive: its last one came within
    // silenceBeforeResubscribe. X-Plane is asked only once a gauge asks for an item.
    SourceLink Link() override;

private:
    void Open() override;
    void Run() override;
    void Close() override;
    void Subscribe(int32_t frequency, bool onlyNew);
    void Receive(std::span<const uint8_t> datagram, const plat::SockAddrIn& from);

    Settings settings_;
    plat::SockAddrIn peer_;
    plat::SocketHandle socket_ = plat::kInvalidSocket;
    uint16_t localPort_ = 0;
    bool subscribed_[SimValues::kRows] = {};
    SimClock::time_point lastReply_{};
    SimClock::time_point lastSubscribe_{};
};

// The source of the server's table: --sim (127.0.0.1 and the default port when not given),
// --reply-port, --hold, the server's log. Throws OptionError on a setting that is not
// usable.
std::unique_ptr<Source> MakeXPlaneSource(const SourceSettings& settings);

}  // namespace server

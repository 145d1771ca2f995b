// libFuzzer target for X-Plane's RREF datagrams:
// - any datagram goes through the reply parser and the item conversion without a fault; the
//   parser takes exactly the datagrams of the header "RREF" and one byte followed by whole
//   pairs, and gives every pair's index and value as the bytes hold them (little-endian);
// - the request built from a frequency, an index and a path (all taken from the input) holds
//   "RREF" and a zero, the frequency, the index, and the path cut to 399 bytes in a 400-byte
//   field of zeros, in that order;
// - the datagram (one RREF reply in eight), sent by X-Plane to an xplane source that wants the
//   altitude only (over a socket layer of this target's own), sets the altitude from the last
//   usable pair of index 0 and nothing else: pairs of a negative index, of an index beyond the
//   items, or of the pressure setting, which was never asked for, change nothing. The source's
//   requests are the altitude's subscription and, on Stop, its end.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sockets.h"
#include "server/item.h"
#include "server/sim_items.h"
#include "server/xplane_source.h"
#include "server/xplane_protocol.h"

namespace {

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void CheckReply(const uint8_t* data, size_t size) {
    namespace xp = server::xplane;
    const auto values = xp::ParseRrefReply(std::span<const uint8_t>(data, size));
    const bool isReply = size >= 5 && std::memcmp(data, "RREF", 4) == 0 && (size - 5) % 8 == 0;
    if (values.has_value() != isReply) std::abort();
    if (!values) return;
    if (values->size() != (size - 5) / 8) std::abort();
    for (size_t i = 0; i < values->size(); ++i) {
        const uint8_t* pair = data + 5 + 8 * i;
        const xp::RrefValue& got = (*values)[i];
        const uint32_t valueBits = Le32(pair + 4);
        uint32_t gotBits = 0;
        std::memcpy(&gotBits, &got.value, sizeof gotBits);
        if (static_cast<uint32_t>(got.index) != Le32(pair) || gotBits != valueBits) std::abort();
        for (const server::SimItem& row : server::SimItems()) {
            const auto item = server::SimItemValue(row, row.xplaneScale, got.value);
            if (item && (*item < row.minimum || *item > row.maximum)) std::abort();
        }
    }
}

void CheckRequest(const uint8_t* data, size_t size) {
    namespace xp = server::xplane;
    uint8_t head[8] = {};
    if (size > 0) std::memcpy(head, data, size < 8 ? size : 8);
    const int32_t frequency = static_cast<int32_t>(Le32(head));
    const int32_t index = static_cast<int32_t>(Le32(head + 4));
    const std::string_view path =
        size > 8 ? std::string_view(reinterpret_cast<const char*>(data) + 8, size - 8)
                 : std::string_view();
    const std::string request = xp::RrefRequest(frequency, index, path);
    if (request.size() != xp::kRequestSize) std::abort();
    const auto* bytes = reinterpret_cast<const uint8_t*>(request.data());
    if (std::memcmp(bytes, "RREF\0", 5) != 0) std::abort();
    if (Le32(bytes + 5) != static_cast<uint32_t>(frequency)) std::abort();
    if (Le32(bytes + 9) != static_cast<uint32_t>(index)) std::abort();
    const size_t kept = path.size() < 399 ? path.size() : 399;
    if (request.compare(13, kept, path.substr(0, kept)) != 0) std::abort();
    for (size_t i = 13 + kept; i < request.size(); ++i)
        if (request[i] != '\0') std::abort();
}

// X-Plane at 127.0.0.1:49000 as the source's socket sees it: the datagrams queued here arrive
// from it, and what the source sends is kept. Once the queue is empty, a wait for a datagram
// says so (WaitDrained) and lasts until Release, after which every wait ends at once, so that
// the source, seeing nothing, notices a Stop.
class XPlaneSocketLayer final : public plat::SocketLayer {
public:
    static constexpr plat::SocketHandle kHandle = 9;
    static constexpr uint32_t kXPlane = 0x0100007F;  // 127.0.0.1, network byte order

    XPlaneSocketLayer() { plat::SetSocketLayer(this); }
    ~XPlaneSocketLayer() override { plat::SetSocketLayer(nullptr); }

    void Queue(std::vector<uint8_t> datagram) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(datagram));
        drained_ = false;
    }
    // Waits until the source has taken every queued datagram and come back for more, which it
    // does only once it has handled the last one.
    bool WaitDrained() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return drained_; });
    }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<std::string> Sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }

    int SendTo(plat::SocketHandle, const void* data, int length,
               const plat::SockAddrIn& to) override {
        std::lock_guard lock(mutex_);
        if (to.address != kXPlane || to.port != plat::HostToNet16(49000)) std::abort();
        sent_.emplace_back(static_cast<const char*>(data), static_cast<size_t>(length));
        return length;
    }
    int Select(plat::SocketHandle, bool forWriting, const plat::TimeVal*) override {
        if (forWriting) return 1;
        std::unique_lock lock(mutex_);
        if (!queue_.empty()) return 1;
        drained_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        return 0;
    }
    int RecvFrom(plat::SocketHandle, void* buffer, int length, plat::SockAddrIn& from) override {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) std::abort();  // only after a Select that found one
        const std::vector<uint8_t> datagram = std::move(queue_.front());
        queue_.pop_front();
        from.address = kXPlane;
        from.port = plat::HostToNet16(49000);
        const size_t n = std::min(datagram.size(), static_cast<size_t>(length));
        if (n > 0) std::memcpy(buffer, datagram.data(), n);
        if (datagram.size() > static_cast<size_t>(length)) {
            lastError_ = plat::kWsaEMsgSize;
            return plat::kSocketError;
        }
        return static_cast<int>(n);
    }

    int Startup(uint16_t) override { return 0; }
    int LastError() override { return lastError_; }
    plat::SocketHandle Socket(int, int, int) override { return kHandle; }
    int Bind(plat::SocketHandle, const plat::SockAddrIn&) override { return 0; }
    int GetSockName(plat::SocketHandle, plat::SockAddrIn& address) override {
        address.address = 0;
        address.port = plat::HostToNet16(40000);
        return 0;
    }
    int CloseSocket(plat::SocketHandle) override { return 0; }
    uint32_t InetAddr(const char* text) override {
        return std::string_view(text) == "127.0.0.1" ? kXPlane : plat::kInAddrNone;
    }
    std::string InetNtoa(uint32_t) override { return "127.0.0.1"; }
    bool GetHostByName(const char*, uint32_t&) override { return false; }
    // Nothing else is used by the source.
    int Connect(plat::SocketHandle, const plat::SockAddrIn&) override { std::abort(); }
    int Shutdown(plat::SocketHandle, int) override { std::abort(); }
    int IoctlReadable(plat::SocketHandle, uint32_t&) override { std::abort(); }
    int Send(plat::SocketHandle, const void*, int, int) override { std::abort(); }
    int Recv(plat::SocketHandle, void*, int, int) override { std::abort(); }
    int GetPeerName(plat::SocketHandle, plat::SockAddrIn&) override { std::abort(); }
    int Listen(plat::SocketHandle, int) override { std::abort(); }
    plat::SocketHandle Accept(plat::SocketHandle) override { std::abort(); }
    int SetNoDelay(plat::SocketHandle, bool) override { std::abort(); }
    plat::SocketHandle AcceptPeer(plat::SocketHandle, plat::SockAddrIn&) override { std::abort(); }
    int SetNonBlocking(plat::SocketHandle, bool) override { std::abort(); }
    int SetListenerAddressUse(plat::SocketHandle) override { std::abort(); }
    int Poll(plat::PollEntry*, size_t, int) override { std::abort(); }
    bool GetServByName(const char*, uint16_t&) override { std::abort(); }
    void Sleep(uint32_t) override { std::abort(); }
    int ConnectWithin(plat::SocketHandle, const plat::SockAddrIn&, uint32_t) override {
        std::abort();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<uint8_t>> queue_;
    std::vector<std::string> sent_;
    bool drained_ = false;
    bool released_ = false;
    int lastError_ = 0;
};

void CheckSource(const uint8_t* data, size_t size) {
    namespace xp = server::xplane;
    const server::Item altitude = *server::ParseRequest("13092,4,1");
    const server::Item pressure = *server::ParseRequest("816,2,6");
    const server::SimItem& altitudeRow = server::SimItems()[0];

    // Datagrams that are no RREF reply the parser's property covers; the source drops them
    // before it looks at any index. A source started for each input costs a thread and its
    // hand-overs: one reply in eight, chosen by the input's hash, goes to one.
    const auto values = xp::ParseRrefReply(std::span<const uint8_t>(data, size));
    if (!values || values->empty()) return;
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
    if ((hash >> 29) != 0) return;
    // What the datagram must leave: the altitude from its last usable pair of index 0.
    std::optional<int64_t> expected;
    if (values)
        for (const xp::RrefValue& pair : *values)
            if (pair.index == 0)
                if (const auto v =
                        server::SimItemValue(altitudeRow, altitudeRow.xplaneScale, pair.value))
                    expected = server::ItemValue(*v, altitude);

    XPlaneSocketLayer sockets;
    server::XPlaneSource::Settings settings;
    settings.sim = "127.0.0.1:49000";
    settings.replyPort = 0;
    settings.hold = std::chrono::hours(1);
    settings.silenceBeforeResubscribe = std::chrono::hours(1);
    sockets.Queue(std::vector<uint8_t>(data, data + size));
    server::XPlaneSource source(std::move(settings));
    source.Want(altitude);
    source.Start();
    if (!sockets.WaitDrained()) std::abort();
    if (source.Latest(altitude) != expected) std::abort();
    if (source.Latest(pressure).has_value()) std::abort();  // never subscribed
    sockets.Release();
    source.Stop();

    // The subscription to the altitude (and, the pressure having been wanted meanwhile, perhaps
    // to it too), then their end.
    const std::vector<std::string> sent = sockets.Sent();
    if (sent.empty()) std::abort();
    const std::string subscribe = xp::RrefRequest(30, 0, altitudeRow.xplaneDataref);
    const std::string unsubscribe = xp::RrefRequest(0, 0, altitudeRow.xplaneDataref);
    if (sent.front() != subscribe) std::abort();
    if (std::find(sent.begin(), sent.end(), unsubscribe) == sent.end()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CheckReply(data, size);
    CheckRequest(data, size);
    CheckSource(data, size);
    return 0;
}

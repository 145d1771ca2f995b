#include "server/xplane_source.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cstdlib>
#include <stdexcept>

#include "server/item.h"
#include "server/log.h"

namespace server {


XPlaneSource::XPlaneSource(Settings settings)
    : NetworkSource("xplane", kDefaultPort, settings), settings_(std::move(settings)) {}

XPlaneSource::~XPlaneSource() { Stop(); }

void XPlaneSource::Open() {
    peer_.port = plat::HostToNet16(Address().port);
    peer_.address = Host();
    if (settings_.frequency < 1) settings_.frequency = 1;
    reachable_ = true;  // until it is known silent: its first reply follows the subscription

    plat::SocketLayer& s = plat::Sockets();
    socket_ = s.Socket(plat::kAfInet, plat::kSockDgram, plat::kIpProtoUdp);
    if (socket_ == plat::kInvalidSocket)
        throw std::runtime_error("xplane: cannot make a UDP socket (" +
                                 plat::SocketErrorText(s.LastError()) + ")");
    plat::SockAddrIn local;  // every interface
    local.port = plat::HostToNet16(settings_.replyPort);
    plat::SockAddrIn bound;
    if (s.Bind(socket_, local) != 0 || s.GetSockName(socket_, bound) != 0) {
        const int error = s.LastError();
        s.CloseSocket(socket_);
        socket_ = plat::kInvalidSocket;
        throw std::runtime_error("xplane: cannot bind UDP port " +
                                 std::to_string(settings_.replyPort) + " for X-Plane's replies (" +
                                 plat::SocketErrorText(error) + "); choose another with --reply-port");
    }
    localPort_ = plat::NetToHost16(bound.port);
    log_.Write("xplane: subscribing to X-Plane at " + Where() + ", " +
               std::to_string(settings_.frequency) + " values a second, replies to UDP port " +
               std::to_string(localPort_) + "; values held for " +
               std::to_string(Hold().count()) + " ms");
}

void XPlaneSource::Close() {
    if (socket_ == plat::kInvalidSocket) return;
    Subscribe(0, false);
    plat::Sockets().CloseSocket(socket_);
    socket_ = plat::kInvalidSocket;
}

// frequency 0 is the unsubscription: it goes for every row subscribed so far. onlyNew sends
// only the rows wanted since the last subscription.
void XPlaneSource::Subscribe(int32_t frequency, bool onlyNew) {
    for (size_t row = 0; row < SimValues::kRows; ++row) {
        const bool wanted = values_.Wanted(row);
        if (frequency == 0 ? !subscribed_[row] : !wanted || (onlyNew && subscribed_[row]))
            continue;
        const std::string request = xplane::RrefRequest(frequency, static_cast<int32_t>(row),
                                                        SimItems()[row].xplaneDataref);
        plat::Sockets().SendTo(socket_, request.data(), static_cast<int>(request.size()), peer_);
        subscribed_[row] = frequency != 0;
    }
}

void XPlaneSource::Receive(std::span<const uint8_t> datagram, const plat::SockAddrIn& from) {
    if (from.address != peer_.address || from.port != peer_.port) {
        log_.Once("xplane: ignoring a datagram from " + plat::Sockets().InetNtoa(from.address) +
                  ":" + std::to_string(plat::NetToHost16(from.port)) + ", which is not " +
                  Where() + " (logged once)");
        return;
    }
    const auto values = xplane::ParseRrefReply(datagram);
    if (!values) {
        log_.Once("xplane: ignoring a datagram from " + Where() + " that is not an RREF reply: \"" +
                  Excerpt(std::string_view(reinterpret_cast<const char*>(datagram.data()),
                                           datagram.size())) +
                  "\" (" + std::to_string(datagram.size()) + " bytes; logged once)");
        return;
    }
    const auto now = SimClock::now();
    bool any = false;
    for (const xplane::RrefValue& pair : *values) {
        const auto row = static_cast<size_t>(pair.index);
        std::optional<int64_t> value;
        if (pair.index >= 0 && row < SimValues::kRows && subscribed_[row])
            value = SimItemValue(SimItems()[row], SimItems()[row].xplaneScale, pair.value);
        if (!value) {
            log_.Once("xplane: ignoring index " + std::to_string(pair.index) + " value " +
                      std::to_string(pair.value) + " from " + Where() +
                      ", which was not asked for or is not usable (logged once)");
            continue;
        }
        values_.Set(row, *value, now);
        any = true;
    }
    if (any) {
        lastReply_ = now;
        reachable_ = true;
        // Junk is reported once per spell of values.
        if (log_.State("xplane: receiving values from " + Where())) log_.Reset();
    }
}

std::optional<int64_t> XPlaneSource::Write(const Item& item, int64_t value) {
    const std::optional<size_t> row = SimValues::RowOf(item);
    // A datagram to an X-Plane that sends nothing would go nowhere that anyone can tell.
    if (!row || socket_ == plat::kInvalidSocket || !HasValues()) return std::nullopt;
    const SimItem& sim = SimItems()[*row];
    const std::string request = xplane::DrefRequest(
        static_cast<float>(static_cast<double>(value) / sim.xplaneScale), sim.xplaneDataref);
    // One datagram from any thread: the socket is the source's, sends do not wait on X-Plane.
    if (plat::Sockets().SendTo(socket_, request.data(), static_cast<int>(request.size()), peer_) !=
        static_cast<int>(request.size()))
        return std::nullopt;
    return value;
}

SourceLink XPlaneSource::Link() {
    SourceLink link;
    link.newestValue = values_.Newest();
    const auto now = SimClock::now();
    link.connected = link.newestValue && now - *link.newestValue <= settings_.silenceBeforeResubscribe;
    bool anyWanted = false;
    for (size_t row = 0; row < SimValues::kRows; ++row) anyWanted |= values_.Wanted(row);
    if (link.connected)
        link.text = "receiving values from X-Plane at " + Where();
    else if (!anyWanted)
        link.text = "X-Plane at " + Where() + " is asked once a gauge asks for an item";
    else if (link.newestValue)
        link.text = "no values from X-Plane at " + Where() + " for " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                       now - *link.newestValue).count()) +
                    " s; asking again every " + std::to_string(settings_.retryPause.count()) + " ms";
    else
        link.text = "no values from X-Plane at " + Where() + " yet";
    return link;
}

void XPlaneSource::Run() {
    plat::SocketLayer& s = plat::Sockets();
    lastReply_ = SimClock::now();
    bool everSubscribed = false;
    while (!Stopping()) {
        const auto now = SimClock::now();
        bool anyWanted = false;
        for (size_t row = 0; row < SimValues::kRows; ++row) anyWanted |= values_.Wanted(row);
        if (anyWanted) {
            const bool silent = now - lastReply_ > settings_.silenceBeforeResubscribe;
            reachable_ = !silent;
            if (!everSubscribed || (silent && now - lastSubscribe_ >= settings_.retryPause)) {
                if (everSubscribed) {
                    log_.State("xplane: no values from " + Where() + " for " +
                               std::to_string(settings_.silenceBeforeResubscribe.count()) +
                               " ms; subscribing again every " +
                               std::to_string(settings_.retryPause.count()) +
                               " ms (the last values are held, then 0)");
                }
                Subscribe(settings_.frequency, false);
                lastSubscribe_ = now;
                if (!everSubscribed) lastReply_ = now;  // the silence counts from here
                everSubscribed = true;
            } else {
                Subscribe(settings_.frequency, true);  // an item wanted since
            }
        }
        plat::TimeVal tv{0, 50000};  // a slice, so that Stop and new wants are seen soon
        const int ready = s.Select(socket_, false, &tv);
        if (ready <= 0) continue;
        uint8_t buffer[2048];
        plat::SockAddrIn from;
        const int n = s.RecvFrom(socket_, buffer, sizeof buffer, from);
        if (n < 0) {
            if (s.LastError() == plat::kWsaEMsgSize)
                log_.Once("xplane: ignoring a datagram longer than " +
                          std::to_string(sizeof buffer) + " bytes (logged once)");
            // kWsaEConnReset on Windows: a request found no X-Plane; the silence handles it.
            continue;
        }
        Receive(std::span<const uint8_t>(buffer, static_cast<size_t>(n)), from);
    }
}

std::unique_ptr<Source> MakeXPlaneSource(const SourceSettings& settings) {
    XPlaneSource::Settings s;
    static_cast<NetworkSource::Common&>(s) =
        CommonSettings("xplane", settings, "127.0.0.1:49000", XPlaneSource::kDefaultPort);
    if (settings.Has("reply-port")) {
        const std::string text = settings.Get("reply-port");
        char* end = nullptr;
        const long port = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || port < 0 || port > 65535)
            throw OptionError("xplane: --reply-port wants a port from 0 to 65535, not '" +
                                     text + "'");
        s.replyPort = static_cast<uint16_t>(port);
    }
    return std::make_unique<XPlaneSource>(std::move(s));
}

}  // namespace server

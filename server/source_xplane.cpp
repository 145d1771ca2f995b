/*
 * Subscribes to X-Plane datarefs over UDP and keeps the latest value of each. Start opens and
 * binds the socket, then launches a worker thread. Run turns the rows that callers marked through
 * Want and Latest into requests with Subscribe, waits for datagrams in short slices and passes
 * them to Receive, which stores usable values in values_ for Latest to read. lastReply_ links the
 * two: Receive moves it forward, and Run subscribes anew when it is too old. Stop joins the thread
 * before it uses the socket itself, so socket_ and subscribed_ need no lock.
 */
#include "server/source_xplane.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "server/item.h"
#include "server/log.h"

namespace server {


XPlaneSource::XPlaneSource(Settings settings)
    : settings_(std::move(settings)), values_(settings_.staleAfter), log_(settings_.log) {}

XPlaneSource::~XPlaneSource() {
    if (thread_.joinable()) Stop();
}

std::string XPlaneSource::Where() const {
    return address_.host + ":" + std::to_string(address_.port);
}

// Opening and binding happen here, not in the thread, so that a failure reaches the caller as an
// exception. Whether X-Plane is running is not checked: UDP has no connection, and Run notices the
// silence.
void XPlaneSource::Start() {
    const std::optional<SimAddress> address = ParseSimAddress(settings_.sim, kDefaultPort);
    if (!address)
        throw std::runtime_error("xplane: --sim wants HOST or HOST:PORT (X-Plane's UDP port, "
                                 "49000 by default), not '" + settings_.sim + "'");
    address_ = *address;
    const std::optional<uint32_t> host = ResolveSimHost(address_.host);
    if (!host) throw std::runtime_error("xplane: unknown host '" + address_.host + "'");
    peer_.port = plat::HostToNet16(address_.port);
    peer_.address = *host;
    if (settings_.frequency < 1) settings_.frequency = 1;

    plat::SocketLayer& s = plat::Sockets();
    socket_ = s.Socket(plat::kAfInet, plat::kSockDgram, plat::kIpProtoUdp);
    if (socket_ == plat::kInvalidSocket)
        throw std::runtime_error("xplane: cannot make a UDP socket (error " +
                                 std::to_string(s.LastError()) + ")");
    plat::SockAddrIn any;  // every interface, a port the system picks
    plat::SockAddrIn bound;
    if (s.Bind(socket_, any) != 0 || s.GetSockName(socket_, bound) != 0) {
        // Read before CloseSocket, which can overwrite it. socket_ then goes back to invalid so
        // that Stop does not use a closed handle.
        const int error = s.LastError();
        s.CloseSocket(socket_);
        socket_ = plat::kInvalidSocket;
        throw std::runtime_error("xplane: cannot bind a UDP socket (error " +
                                 std::to_string(error) + ")");
    }
    localPort_ = plat::NetToHost16(bound.port);
    log_.Write("xplane: subscribing to X-Plane at " + Where() + ", " +
               std::to_string(settings_.frequency) + " values a second, replies to port " +
               std::to_string(localPort_));
    thread_ = std::thread([this] { Run(); });
}

// The order matters: the worker must have ended before subscribed_ is walked here, and the
// unsubscription needs the socket still open. Select waits at most 50 ms, so the flag is seen
// without a wake-up. A second call finds no thread and no socket and does nothing more.
void XPlaneSource::Stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (socket_ != plat::kInvalidSocket) {
        Subscribe(0, false);
        plat::Sockets().CloseSocket(socket_);
        socket_ = plat::kInvalidSocket;
    }
}

int XPlaneSource::FirstValueWaitMs(const Item& item) {
    return !silent_ && SimValues::RowOf(item) ? kNetFirstValueWaitMs : 0;
}

void XPlaneSource::Want(const Item& item) {
    if (const auto row = SimValues::RowOf(item)) values_.Want(*row);
}

std::optional<int64_t> XPlaneSource::Latest(const Item& item) {
    const auto row = SimValues::RowOf(item);
    if (!row) return std::nullopt;
    values_.Want(*row);
    const std::optional<int64_t> value = values_.Get(*row);
    if (!value) return std::nullopt;
    // What a simulator holding the value at the item's place answers with the item's type.
    return ItemValue(*value, item);
}

// frequency 0 is the unsubscription: it goes for every row subscribed so far. onlyNew sends
// only the rows wanted since the last subscription.
void XPlaneSource::Subscribe(int32_t frequency, bool onlyNew) {
    for (size_t row = 0; row < SimValues::kRows; ++row) {
        const bool wanted = values_.Wanted(row);
        // With frequency 0 this skips rows not subscribed; otherwise it skips rows not wanted and,
        // with onlyNew, those already asked for. A row both wanted and subscribed is thus sent
        // again by a full call but not by an onlyNew one.
        if (frequency == 0 ? !subscribed_[row] : !wanted || (onlyNew && subscribed_[row]))
            continue;
        const std::string request = xplane::RrefRequest(frequency, static_cast<int32_t>(row),
                                                        SimItems()[row].xplaneDataref);
        plat::Sockets().SendTo(socket_, request.data(), static_cast<int>(request.size()), peer_);
        // Receive accepts an index only while its row is marked here.
        subscribed_[row] = frequency != 0;
    }
}

void XPlaneSource::Receive(std::span<const uint8_t> datagram, const plat::SockAddrIn& from) {
    // Both sides are in network byte order, so they are compared as they are.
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
        // A negative index such as -1 turns into a huge row number here; row is used as an array
        // index only after both bounds have been checked below.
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
    // Only a datagram with at least one usable value ends the silence, so junk does not hold back
    // a new subscription.
    if (any) {
        lastReply_ = now;
        silent_ = false;
        // Junk is reported once per spell of values.
        if (log_.State("xplane: receiving values from " + Where())) log_.Reset();
    }
}

void XPlaneSource::Run() {
    plat::SocketLayer& s = plat::Sockets();
    lastReply_ = SimClock::now();
    bool everSubscribed = false;
    while (!stopping_) {
        const auto now = SimClock::now();
        bool anyWanted = false;
        for (size_t row = 0; row < SimValues::kRows; ++row) anyWanted |= values_.Wanted(row);
        if (anyWanted) {
            const bool silent = now - lastReply_ > settings_.silenceBeforeResubscribe;
            silent_ = silent;
            // With the defaults and a last reply at 10.0 s, silence starts just after 12.0 s; the
            // whole set is then sent at once if the last full subscription is 1 s old or more, and
            // again every 1 s until values come.
            if (!everSubscribed || (silent && now - lastSubscribe_ >= settings_.retryPause)) {
                if (everSubscribed) {
                    log_.State("xplane: no values from " + Where() + " for " +
                               std::to_string(settings_.silenceBeforeResubscribe.count()) +
                               " ms; answering 0 and subscribing again every " +
                               std::to_string(settings_.retryPause.count()) + " ms");
                }
                // All wanted rows go out again, since a restarted X-Plane knows none of them.
                Subscribe(settings_.frequency, false);
                lastSubscribe_ = now;
                if (!everSubscribed) lastReply_ = now;  // the silence counts from here
                everSubscribed = true;
            } else {
                // Reached on ordinary passes; it sends nothing unless a row was newly marked.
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
    s.sim = settings.Get("sim", "127.0.0.1:49000");
    if (!ParseSimAddress(s.sim, XPlaneSource::kDefaultPort))
        throw std::runtime_error("xplane: --sim wants HOST:PORT, not '" + s.sim + "'");
    s.log = [](const std::string& line) { Log(line); };
    return std::make_unique<XPlaneSource>(std::move(s));
}

}  // namespace server

/*
 * Keeps one TCP connection to FlightGear's property server and polls it for the items that callers
 * want. Start checks the address and launches a worker thread; from then on only that thread uses
 * the socket and the line reader. Callers mark rows of values_ through Want and Latest, Run asks
 * for each marked row in turn and stores the converted reply, and Latest reads it back. A failure
 * inside the thread closes the connection and leads to a new Connect after a pause. Stop sets
 * stopping_, which Run checks, and joins the thread.
 */
#include "server/source_flightgear.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "server/item.h"
#include "server/log.h"

namespace server {


// settings_ is declared before values_ and log_ and so is built first; both read from it, because
// the settings parameter has been moved from by then. Keep that order of members.
FlightGearSource::FlightGearSource(Settings settings)
    : settings_(std::move(settings)), values_(settings_.staleAfter), log_(settings_.log) {}

FlightGearSource::~FlightGearSource() {
    if (thread_.joinable()) Stop();
}

std::string FlightGearSource::Where() const {
    return address_.host + ":" + std::to_string(address_.port);
}

// Address errors are thrown here to the caller, before the thread exists; a server that is not up
// yet is no error, as Run keeps trying to connect. address_ and host_ are not changed once the
// thread runs, so it reads them without a lock.
void FlightGearSource::Start() {
    const std::optional<SimAddress> address = ParseSimAddress(settings_.sim, kDefaultPort);
    if (!address)
        throw std::runtime_error("flightgear: --sim wants HOST:PORT (the port of FlightGear's "
                                 "--telnet), not '" + settings_.sim + "'");
    address_ = *address;
    const std::optional<uint32_t> host = ResolveSimHost(address_.host);
    if (!host) throw std::runtime_error("flightgear: unknown host '" + address_.host + "'");
    host_ = *host;
    // Run divides by this number to get the length of a round, so zero or less becomes 1.
    if (settings_.roundsPerSecond < 1) settings_.roundsPerSecond = 1;
    log_.Write("flightgear: reading FlightGear's property server at " + Where() + ", " +
               std::to_string(settings_.roundsPerSecond) + " rounds a second");
    thread_ = std::thread([this] { Run(); });
}

void FlightGearSource::Stop() {
    {
        // Setting the flag under pauseMutex_ keeps it from falling between PauseUntil's check and
        // its sleep, where the wake-up would be lost and the join would last until the pause ran
        // out. The flag is not cleared again, so a stopped source cannot be started anew.
        std::lock_guard lock(pauseMutex_);
        stopping_ = true;
    }
    pauseWake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

int FlightGearSource::FirstValueWaitMs(const Item& item) {
    return connected_ && SimValues::RowOf(item) ? kNetFirstValueWaitMs : 0;
}

void FlightGearSource::Want(const Item& item) {
    if (const auto row = SimValues::RowOf(item)) values_.Want(*row);
}

// Reading an item also marks its row, so a caller that skipped Want still gets the row polled from
// then on. Empty means that the item has no row here or that values_ has no current value for it.
std::optional<int64_t> FlightGearSource::Latest(const Item& item) {
    const auto row = SimValues::RowOf(item);
    if (!row) return std::nullopt;
    values_.Want(*row);
    const std::optional<int64_t> value = values_.Get(*row);
    if (!value) return std::nullopt;
    // What a simulator holding the value at the item's place answers with the item's type.
    return ItemValue(*value, item);
}

bool FlightGearSource::PauseUntil(SimClock::time_point until) {
    std::unique_lock lock(pauseMutex_);
    pauseWake_.wait_until(lock, until, [this] { return stopping_.load(); });
    return !stopping_;
}

bool FlightGearSource::Connect() {
    plat::SocketLayer& s = plat::Sockets();
    socket_ = s.Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
    if (socket_ == plat::kInvalidSocket) {
        log_.State("flightgear: cannot make a socket (error " + std::to_string(s.LastError()) +
                   "); answering 0 and trying again every " +
                   std::to_string(settings_.retryPause.count()) + " ms");
        return false;
    }
    plat::SockAddrIn to;
    to.port = plat::HostToNet16(address_.port);
    to.address = host_;
    if (s.ConnectWithin(socket_, to, static_cast<uint32_t>(settings_.connectTimeout.count())) != 0) {
        const int error = s.LastError();
        Disconnect();
        log_.State("flightgear: no property server at " + Where() + " (error " +
                   std::to_string(error) + "); answering 0 and trying again every " +
                   std::to_string(settings_.retryPause.count()) + " ms");
        return false;
    }
    s.SetNoDelay(socket_, true);
    reader_.Clear();
    log_.Reset();
    // Whatever the server sends in answer to "data" is dropped before the first request; left in
    // the stream, it would be taken for the first property's value.
    if (!SendAll("data\r\n") || !DrainUntilQuiet()) {
        Disconnect();
        log_.State("flightgear: the property server at " + Where() +
                   " closed the connection at once; trying again every " +
                   std::to_string(settings_.retryPause.count()) + " ms");
        return false;
    }
    connected_ = true;
    return true;
}

void FlightGearSource::Disconnect() {
    connected_ = false;
    if (socket_ == plat::kInvalidSocket) return;
    plat::Sockets().CloseSocket(socket_);
    socket_ = plat::kInvalidSocket;
}

bool FlightGearSource::SendAll(const std::string& bytes) {
    size_t sent = 0;
    // Send may take only part of the bytes, so the loop goes on from the first unsent one;
    // counting 0 as failure keeps it from spinning.
    while (sent < bytes.size()) {
        const int n = plat::Sockets().Send(socket_, bytes.data() + sent,
                                           static_cast<int>(bytes.size() - sent), 0);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

FlightGearSource::Read FlightGearSource::ReadLine(flightgear::LineReader::Line& line,
                                                  SimClock::time_point deadline) {
    plat::SocketLayer& s = plat::Sockets();
    for (;;) {
        // One Recv can bring several lines, so buffered ones are handed out before the stop flag,
        // the deadline or the socket is looked at.
        if (auto next = reader_.Next()) {
            line = std::move(*next);
            return Read::kLine;
        }
        if (stopping_) return Read::kStopped;
        const auto now = SimClock::now();
        if (now >= deadline) return Read::kTimeout;
        // Waits in slices, so that Stop is seen within one.
        const auto slice = std::min<SimClock::duration>(deadline - now, std::chrono::milliseconds(100));
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(slice).count();
        plat::TimeVal tv{static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000)};
        const int ready = s.Select(socket_, false, &tv);
        if (ready < 0) return Read::kClosed;
        if (ready == 0) continue;
        char buffer[1024];
        const int n = s.Recv(socket_, buffer, sizeof buffer, 0);
        if (n <= 0) return Read::kClosed;
        reader_.Add(std::string_view(buffer, static_cast<size_t>(n)));
    }
}

bool FlightGearSource::DrainUntilQuiet() {
    const auto giveUp = SimClock::now() + std::chrono::seconds(3);
    for (;;) {
        reader_.Clear();
        // Each arrival starts the quiet time anew, up to the limit of 3 s: with 100 ms, bytes at 0
        // and 60 ms make the wait end at 160 ms.
        const auto quietEnd = std::min(SimClock::now() + settings_.quietTime, giveUp);
        // Any byte counts as noise, a line or not: look at the socket directly.
        plat::SocketLayer& s = plat::Sockets();
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                            quietEnd - SimClock::now()).count();
        plat::TimeVal tv{static_cast<int32_t>(std::max<long long>(us, 0) / 1000000),
                         static_cast<int32_t>(std::max<long long>(us, 0) % 1000000)};
        const int ready = s.Select(socket_, false, &tv);
        if (ready < 0 || stopping_) return false;
        if (ready == 0) return true;
        char buffer[1024];
        if (s.Recv(socket_, buffer, sizeof buffer, 0) <= 0) return false;
        if (SimClock::now() >= giveUp) return true;  // a peer that never stops talking
    }
}

void FlightGearSource::Run() {
    const auto period = std::chrono::duration_cast<SimClock::duration>(
        std::chrono::duration<double>(1.0 / settings_.roundsPerSecond));
    const std::string retry =
        "; answering 0 and trying again every " + std::to_string(settings_.retryPause.count()) +
        " ms";
    while (!stopping_) {
        if (socket_ == plat::kInvalidSocket && !Connect()) {
            if (!PauseUntil(SimClock::now() + settings_.retryPause)) break;
            continue;
        }
        const auto roundStart = SimClock::now();
        bool lost = false;
        for (size_t row = 0; row < SimValues::kRows && !lost && !stopping_; ++row) {
            if (!values_.Wanted(row)) continue;
            const SimItem& item = SimItems()[row];
            // A reply does not name its property, so it belongs to the row just asked for only
            // while one request is open at a time.
            if (!SendAll(flightgear::GetRequest(item.flightgearProperty))) {
                log_.State("flightgear: the connection to " + Where() + " failed" + retry);
                lost = true;
                break;
            }
            flightgear::LineReader::Line line;
            switch (ReadLine(line, SimClock::now() + settings_.replyTimeout)) {
            case Read::kStopped:
                lost = true;
                break;
            case Read::kTimeout:
                log_.State("flightgear: no reply from " + Where() + " within " +
                           std::to_string(settings_.replyTimeout.count()) + " ms" + retry);
                // The connection is given up because a late reply would be read as the value of
                // the next row.
                lost = true;
                break;
            case Read::kClosed:
                log_.State("flightgear: " + Where() + " closed the connection" + retry);
                lost = true;
                break;
            case Read::kLine: {
                const std::optional<double> number =
                    line.tooLong ? std::nullopt : flightgear::ParseValue(line.text);
                const std::optional<int64_t> value =
                    number ? SimItemValue(item, item.flightgearScale, *number) : std::nullopt;
                if (value) {
                    values_.Set(row, *value);
                    log_.State("flightgear: receiving values from " + Where());
                } else {
                    log_.Once("flightgear: ignoring a reply from " + Where() + " for " +
                              item.flightgearProperty + " that is not a usable value: \"" +
                              (line.tooLong ? std::string("(a line too long)")
                                            : Excerpt(line.text)) +
                              "\" (logged once per connection)");
                    // Nothing is stored for the row. An answer of several lines must be dropped to
                    // its end, or its next line would pass for the next row's reply.
                    if (!DrainUntilQuiet()) {
                        log_.State("flightgear: " + Where() + " closed the connection" + retry);
                        lost = true;
                    }
                }
                break;
            }
            }
        }
        if (lost) {
            Disconnect();
            // After a stop this returns false at once, so kStopped takes the same way out as a
            // failure.
            if (!PauseUntil(SimClock::now() + settings_.retryPause)) break;
            continue;
        }
        // Rounds are paced from their start: at 30 a second the period is about 33 ms, so a round
        // of 10 ms is followed by a wait of about 23 ms. A round longer than the period is
        // followed at once by the next, with no catching up.
        if (!PauseUntil(roundStart + period)) break;
    }
    Disconnect();
}

std::unique_ptr<Source> MakeFlightGearSource(const SourceSettings& settings) {
    FlightGearSource::Settings s;
    s.sim = settings.Get("sim", "127.0.0.1:5401");
    if (!ParseSimAddress(s.sim, FlightGearSource::kDefaultPort))
        throw std::runtime_error("flightgear: --sim wants HOST:PORT, not '" + s.sim + "'");
    s.log = [](const std::string& line) { Log(line); };
    return std::make_unique<FlightGearSource>(std::move(s));
}

}  // namespace server

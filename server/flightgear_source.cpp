#include "server/flightgear_source.h"

#include <algorithm>

#include "server/item.h"
#include "server/log.h"

namespace server {

namespace {

using Kind = flightgear::PropertyLine::Kind;

// The running property's answer: "true" once the flight model runs. A property server without
// the property (answered '') cannot tell, and its values count.
bool SaysRunning(const std::string& value) {
    // An empty answer counts as running, so a server without the property still delivers values;
    // "false" or "0" withholds them.
    return value == "true" || value == "1" || value.empty();
}

// The number of an item's property: a decimal number, and for a switch item also FlightGear's
// bool forms and the empty value of a property that the aircraft does not have (off).
std::optional<double> PropertyNumber(const SimItem& item, const std::string& value) {
    if (item.switchBit != 0) {
        if (value.empty() || value == "false") return 0.0;
        if (value == "true") return 1.0;
    }
    return flightgear::ParseValue(value);
}

}  // namespace

// The base is built before settings_, so it still sees the full settings; the move comes after.
FlightGearSource::FlightGearSource(Settings settings)
    : NetworkSource("flightgear", kDefaultPort, settings), settings_(std::move(settings)) {}

// Stop is called here because Run uses socket_, reader_ and the other members of this class, which
// are gone by the time the base destructor runs.
FlightGearSource::~FlightGearSource() { Stop(); }

void FlightGearSource::Open() {
    // Serve divides 1.0 by this number, so zero or a negative rate becomes one round a second.
    if (settings_.roundsPerSecond < 1) settings_.roundsPerSecond = 1;
    log_.Write("flightgear: reading FlightGear's property server at " + Where() + ", " +
               std::to_string(settings_.roundsPerSecond) +
               " rounds a second and its pushes; values held for " +
               std::to_string(Hold().count()) + " ms");
}

std::string FlightGearSource::RetryText() const {
    return "; trying again every " + std::to_string(settings_.retryPause.count()) +
           " ms (the last values are held, then 0)";
}

// On failure socket_ is invalid again, which is how Run knows that it has to connect anew. On
// success everything remembered about the previous connection has been reset.
bool FlightGearSource::Connect() {
    plat::SocketLayer& s = plat::Sockets();
    socket_ = s.Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
    if (socket_ == plat::kInvalidSocket) {
        log_.State("flightgear: cannot make a socket (" + plat::SocketErrorText(s.LastError()) +
                   ")" + RetryText());
        return false;
    }
    plat::SockAddrIn to;
    to.port = plat::HostToNet16(Address().port);
    to.address = Host();
    if (s.ConnectWithin(socket_, to, static_cast<uint32_t>(settings_.connectTimeout.count())) != 0) {
        // Read before Disconnect, since closing the socket may replace the last error.
        const int error = s.LastError();
        Disconnect();
        log_.State("flightgear: no property server at " + Where() + " (" +
                   plat::SocketErrorText(error) + ")" + RetryText());
        return false;
    }
    // Rounds and writes are small; without this the system could hold them back to join them with
    // later data.
    s.SetNoDelay(socket_, true);
    // A half line left from the old connection would otherwise be joined to the first line of the
    // new one.
    reader_.Clear();
    log_.Reset();
    // Subscriptions ended with the old connection, so SubscribeNew must send them all again.
    std::fill(std::begin(subscribed_), std::end(subscribed_), false);
    unanswered_ = 0;
    running_ = false;
    reachable_ = true;
    return true;
}

SourceLink FlightGearSource::Link() {
    SourceLink link;
    link.connected = reachable_;
    link.newestValue = values_.Newest();
    if (!link.connected)
        link.text = "no connection to FlightGear's property server at " + Where() +
                    "; trying again every " + std::to_string(settings_.retryPause.count()) + " ms";
    else if (writable_)
        link.text = "connected to FlightGear at " + Where() + "; its flight model runs";
    else
        link.text = "connected to FlightGear at " + Where() + "; its flight model is not running yet";
    return link;
}

// Returns the value once its line is queued, not once the server has taken it. Nothing is queued
// for an item without a row, or while there is no connection with a running flight model.
std::optional<int64_t> FlightGearSource::Write(const Item& item, int64_t value) {
    const std::optional<size_t> row = SimValues::RowOf(item);
    if (!row || !writable_.load()) return std::nullopt;
    const SimItem& sim = SimItems()[*row];
    std::lock_guard<std::mutex> lock(writesMutex_);
    // A few lines at most: the server's rate per peer bounds them, and the thread takes them
    // within one wait slice.
    if (writes_.size() > 4096) return std::nullopt;
    // The scale is divided out again to get the property's own unit: with a scale of 100, a value
    // of 101325 is sent as 1013.25.
    writes_ += flightgear::SetRequest(sim.flightgearProperty,
                                      static_cast<double>(value) / sim.flightgearScale);
    return value;
}

// Swapping under the lock keeps it short: the sending, which may block, happens after Write can
// get in again.
std::string FlightGearSource::TakeWrites() {
    std::lock_guard<std::mutex> lock(writesMutex_);
    std::string lines;
    lines.swap(writes_);
    return lines;
}

// May be called with no socket open, as Run does at its end; the flags and the queue are cleared
// even then.
void FlightGearSource::Disconnect() {
    reachable_ = false;
    writable_ = false;
    TakeWrites();  // for a connection that is gone
    if (socket_ == plat::kInvalidSocket) return;
    plat::Sockets().CloseSocket(socket_);
    socket_ = plat::kInvalidSocket;
}

// Send may accept only part of the bytes, so the loop goes on from where it stopped. After false a
// line may be half sent, so the connection cannot be used further; Serve gives it up in each such
// case.
bool FlightGearSource::SendAll(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const int n = plat::Sockets().Send(socket_, bytes.data() + sent,
                                           static_cast<int>(bytes.size() - sent), 0);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool FlightGearSource::SubscribeNew() {
    std::string requests;
    for (size_t row = 0; row < SimValues::kRows; ++row) {
        // A tied property would only be refused, with an alert on FlightGear's console: the
        // rounds read it.
        if (subscribed_[row] || !values_.Wanted(row) || SimItems()[row].flightgearTied) continue;
        requests += flightgear::SubscribeRequest(SimItems()[row].flightgearProperty);
        subscribed_[row] = true;
    }
    return requests.empty() || SendAll(requests);
}

void FlightGearSource::Take(const flightgear::LineReader::Line& line) {
    const flightgear::PropertyLine p = flightgear::ParsePropertyLine(line.text);
    if (p.kind == Kind::kBlank || p.kind == Kind::kEcho || p.kind == Kind::kError) return;
    if (p.kind == Kind::kJunk) {
        log_.Once("flightgear: ignoring a line from " + Where() +
                  " that is none of the property server's answers: \"" + Excerpt(line.text) +
                  "\" (logged once per connection)");
        return;
    }
    // The row of the path; kRows stands for the running property.
    size_t row = SimValues::kRows;
    if (p.path != kRunningProperty) {
        row = 0;
        while (row < SimValues::kRows && p.path != SimItems()[row].flightgearProperty) ++row;
        if (row == SimValues::kRows) return;  // a property we did not ask for
    }
    if (p.kind == Kind::kReply && unanswered_ > 0 && !answered_[row]) {
        answered_[row] = true;
        --unanswered_;
    }
    if (row == SimValues::kRows) {
        running_ = SaysRunning(p.value);
        writable_ = running_;
        if (!running_) {
            values_.Forget();
            log_.State("flightgear: the flight model at " + Where() +
                       " is not running yet; its values are withheld");
        }
        return;
    }
    if (!running_) return;
    const SimItem& item = SimItems()[row];
    const std::optional<double> number = PropertyNumber(item, p.value);
    const std::optional<int64_t> value =
        number ? SimItemValue(item, item.flightgearScale, *number) : std::nullopt;
    if (!value) {
        log_.Once("flightgear: ignoring a value from " + Where() + " for " +
                  item.flightgearProperty + " that is not usable: \"" + Excerpt(p.value) +
                  "\" (logged once per connection)");
        return;
    }
    values_.Set(row, *value);
    log_.State("flightgear: receiving values from " + Where());
}

FlightGearSource::Outcome FlightGearSource::Serve() {
    plat::SocketLayer& s = plat::Sockets();
    const auto period = std::chrono::duration_cast<SimClock::duration>(
        std::chrono::duration<double>(1.0 / settings_.roundsPerSecond));
    auto nextRound = SimClock::now();
    auto roundSent = nextRound;
    for (;;) {
        if (Stopping()) return Outcome::kStopped;
        if (!SubscribeNew()) {
            log_.State("flightgear: the connection to " + Where() + " failed" + RetryText());
            return Outcome::kLost;
        }
        const std::string writes = TakeWrites();
        if (!writes.empty() && !SendAll(writes)) {
            log_.State("flightgear: the connection to " + Where() + " failed" + RetryText());
            return Outcome::kLost;
        }
        auto now = SimClock::now();
        // A round unanswered for replyTimeout is asked again, on the same connection: a
        // FlightGear that stalls (a long frame, a scenery load, a debugger) keeps its
        // connection open and answers what waits in it once it runs again, and a fresh
        // connection would only wait in its listen queue behind the old one. Asking again
        // covers a property server that dropped the round; once a timeout, so that a long
        // stall queues a few lines, not thousands.
        const bool overdue = unanswered_ > 0 && now - roundSent >= settings_.replyTimeout;
        if (overdue)
            log_.State("flightgear: no reply from " + Where() + " for " +
                       std::to_string(settings_.replyTimeout.count()) +
                       " ms; waiting on the same connection (the last values are held, then 0)");
        if ((unanswered_ == 0 && now >= nextRound) || overdue) {
            // One write for the whole round: the property server answers it in one cycle.
            std::string round = flightgear::GetRequest(kRunningProperty);
            std::fill(std::begin(answered_), std::end(answered_), true);
            answered_[SimValues::kRows] = false;
            unanswered_ = 1;
            for (size_t row = 0; row < SimValues::kRows; ++row) {
                if (!values_.Wanted(row)) continue;
                round += flightgear::GetRequest(SimItems()[row].flightgearProperty);
                answered_[row] = false;
                ++unanswered_;
            }
            if (!SendAll(round)) {
                log_.State("flightgear: the connection to " + Where() + " failed" + RetryText());
                return Outcome::kLost;
            }
            roundSent = now;
            nextRound = now + period;
        }
        // Waits for input until the next round is due (or the round in flight times out), in
        // slices, so that Stop and new wants are seen soon.
        const auto until = unanswered_ > 0 ? roundSent + settings_.replyTimeout : nextRound;
        const auto slice = std::clamp<SimClock::duration>(until - now, SimClock::duration::zero(),
                                                          std::chrono::milliseconds(50));
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(slice).count();
        plat::TimeVal tv{static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000)};
        const int ready = s.Select(socket_, false, &tv);
        if (ready < 0) {
            log_.State("flightgear: the connection to " + Where() + " failed" + RetryText());
            return Outcome::kLost;
        }
        if (ready == 0) continue;
        char buffer[4096];
        const int n = s.Recv(socket_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            log_.State("flightgear: " + Where() + " closed the connection" + RetryText());
            return Outcome::kLost;
        }
        reader_.Add(std::string_view(buffer, static_cast<size_t>(n)));
        while (auto line = reader_.Next()) {
            if (line->tooLong) {
                // Nothing the property server sends is that long: not a property server, or
                // one gone wrong. Reading on would cost the processor for nothing.
                log_.State("flightgear: " + Where() + " sent a line of more than " +
                           std::to_string(flightgear::LineReader::kMaxLine) +
                           " bytes; closing" + RetryText());
                return Outcome::kLost;
            }
            Take(*line);
        }
    }
}

void FlightGearSource::Run() {
    while (!Stopping()) {
        if (socket_ == plat::kInvalidSocket && !Connect()) {
            // PauseUntil answering false ends the loop; the wait also keeps a refused connection
            // from being retried without rest.
            if (!PauseUntil(SimClock::now() + settings_.retryPause)) break;
            continue;
        }
        const Outcome outcome = Serve();
        Disconnect();
        if (outcome == Outcome::kStopped) break;
        if (!PauseUntil(SimClock::now() + settings_.retryPause)) break;
    }
    Disconnect();
}

std::unique_ptr<Source> MakeFlightGearSource(const SourceSettings& settings) {
    FlightGearSource::Settings s;
    // Only the common part is assigned; the round rate and the timeouts keep the defaults of
    // Settings.
    static_cast<NetworkSource::Common&>(s) = CommonSettings(
        "flightgear", settings, "127.0.0.1:5401", FlightGearSource::kDefaultPort);
    return std::make_unique<FlightGearSource>(std::move(s));
}

}  // namespace server

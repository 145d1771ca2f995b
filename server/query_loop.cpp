/*
 * Serves many connections on one thread. A round of Run takes in the sockets that Adopt left,
 * polls, reads and answers requests, sends what has come due, ends idle connections and then
 * closes those marked closing. An answer goes from ReadFrom through Answer and the reply path into
 * output, which Flush sends, or into the delayed queue, which SendDue empties in order. Other
 * threads reach the loop through the locked incoming list, the wake-up socket, the stopping flag
 * and the atomic load, so connections_ needs no lock.
 */
#include "server/query_loop.h"

#include <algorithm>

#include "platform/process.h"
#include "server/http.h"
#include "server/log.h"
#include "server/server.h"
#include "server/socket_helpers.h"

namespace server {

namespace {

constexpr size_t kReadChunk = 4096;
constexpr int kIdleCheckMs = 1000;    // how often a loop looks for idle connections
constexpr int kFirstValuePollMs = 5;  // how often a waiting first answer looks for its value

// What the first bytes of a connection speak. An HTTP request line starts with its method,
// capital letters and a blank; a query request starts with a digit or a minus sign, and
// anything else (a bad request) is answered as one too.
enum class Opening { kUndecided, kQuery, kHttp };

// Decides as soon as the bytes allow it: "GET" is undecided, "GET " is HTTP, "GET,123" is a query,
// and so are nine capitals in a row. A digit or a minus sign in front settles it at the first
// byte.
Opening Protocol(const std::string& input) {
    constexpr size_t kLongestMethod = 8;
    size_t letters = 0;
    while (letters < input.size() && input[letters] >= 'A' && input[letters] <= 'Z') ++letters;
    if (letters > kLongestMethod) return Opening::kQuery;
    if (letters == input.size()) return letters == 0 ? Opening::kQuery : Opening::kUndecided;
    return letters > 0 && input[letters] == ' ' ? Opening::kHttp : Opening::kQuery;
}

}  // namespace

// The thread must be joined before the sockets are closed under it. The stopping flag is shared,
// so destroying one loop tells the accept loop and the other query loops to stop too. Run leaves
// connections_ empty, but incoming_ may still hold sockets adopted after its last look.
QueryLoop::~QueryLoop() {
    shared_.stopping.store(true);
    Wake();
    Join();
    for (auto& connection : connections_) CloseSocket(connection->socket);
    for (auto& waiting : incoming_) CloseSocket(waiting.socket);
    CloseSocket(wakeSend_);
    CloseSocket(wakeReceive_);
}

bool QueryLoop::Start() {
    if (!MakeWakePair(wakeSend_, wakeReceive_)) return false;
    thread_ = std::thread([this] {
        const double before = plat::ThreadCpuSeconds();
        Run();
        // Written as the thread ends and not atomic, so a reader has to Join first.
        cpuSeconds = plat::ThreadCpuSeconds() - before;
    });
    return true;
}

void QueryLoop::Adopt(uint64_t id, plat::SocketHandle socket, const std::string& peer,
                      uint32_t address) {
    {
        std::lock_guard<std::mutex> lock(incomingMutex_);
        incoming_.push_back({id, socket, peer, address});
    }
    Wake();
}

void QueryLoop::Wake() {
    if (wakeSend_ == plat::kInvalidSocket) return;
    const char byte = 1;
    plat::Sockets().Send(wakeSend_, &byte, 1, 0);
}

void QueryLoop::Join() {
    if (thread_.joinable()) thread_.join();
}

void QueryLoop::Run() {
    plat::SocketLayer& sockets = plat::Sockets();
    std::vector<plat::PollEntry> entries;
    while (!shared_.stopping.load()) {
        TakeIncoming();
        entries.clear();
        // Entry 0 is the wake-up socket and entry i + 1 belongs to connections_[i], so
        // connections_ must keep its order and size until the entries have been gone through.
        entries.push_back({wakeReceive_, true, false});
        // Writability is asked for only while output waits: a socket with room to send would
        // otherwise end the wait at once, round after round.
        for (const auto& connection : connections_)
            entries.push_back({connection->socket, true, !connection->output.empty()});
        const int ready = sockets.Poll(entries.data(), entries.size(), PollTimeout());
        if (ready < 0) {
            if (sockets.LastError() == plat::kWsaEIntr) continue;
            Logf("waiting for the clients failed (%s); ending",
                 plat::SocketErrorText(sockets.LastError()).c_str());
            shared_.stopping.store(true);
            break;
        }
        if (shared_.stopping.load()) break;
        if (entries[0].readable || entries[0].failed) Drain(wakeReceive_);
        for (size_t i = 0; i + 1 < entries.size(); ++i) {
            QueryConnection& connection = *connections_[i];
            const plat::PollEntry& entry = entries[i + 1];
            if (entry.readable || entry.failed) ReadFrom(connection);
            if (!connection.closing && entry.writable) Flush(connection);
        }
        SendDue();
        EndIdle();
        bool closed = false;
        // Connections are closed at the end of the round, not where they are marked, so the
        // indexes and references above stay valid. The erase knows the closed ones by their
        // invalid socket.
        for (auto& connection : connections_)
            if (connection->closing) Close(*connection), closed = true;
        if (closed) {
            std::erase_if(connections_,
                          [](const auto& c) { return c->socket == plat::kInvalidSocket; });
            load_.store(connections_.size());
        }
    }
    TakeIncoming();
    for (auto& connection : connections_) {
        connection->why = "the server stops";
        Close(*connection);
    }
    connections_.clear();
    load_.store(0);
}

void QueryLoop::TakeIncoming() {
    std::lock_guard<std::mutex> lock(incomingMutex_);
    const int64_t now = NowMs();
    for (Incoming& waiting : incoming_) {
        auto connection = std::make_unique<QueryConnection>(waiting.id, waiting.socket,
                                                            waiting.peer, waiting.address);
        connection->lastRequestMs = now;
        connections_.push_back(std::move(connection));
        ++shared_.clientCount;
    }
    incoming_.clear();
    load_.store(connections_.size());
}

// Gives the time to the nearest deadline, or -1 for none, which waits until a socket is ready.
// Only the front of a delayed queue counts, since later replies cannot pass it; an awaiting one is
// looked at again after 5 ms at the latest. A wait of 7 ms is polled as 8, so that the loop does
// not wake just short of the deadline.
int QueryLoop::PollTimeout() const {
    const int64_t now = NowMs();
    int64_t earliest = -1;
    const auto consider = [&earliest](int64_t at) {
        if (earliest < 0 || at < earliest) earliest = at;
    };
    for (const auto& connection : connections_) {
        if (connection->delayed.empty()) continue;
        const DelayedReply& front = connection->delayed.front();
        consider(front.awaiting ? std::min(front.dueMs, now + kFirstValuePollMs) : front.dueMs);
    }
    if (shared_.options.idleSeconds > 0 && !connections_.empty()) consider(nextIdleCheckMs_);
    for (const auto& connection : connections_)
        if (connection->fresh && connection->firstByteMs > 0)
            consider(connection->firstByteMs + kRequestSeconds * int64_t{1000});
    if (earliest < 0) return -1;
    const int64_t wait = earliest - now;
    return wait <= 0 ? 0 : static_cast<int>(wait) + 1;
}

// Ends the connections that have sent no request for the idle limit, and those whose first
// bytes may be an HTTP request line that has not come whole in the time an HTTP request has
// (a method dripped byte by byte).
void QueryLoop::EndIdle() {
    const int idleSeconds = shared_.options.idleSeconds;
    const int64_t now = NowMs();
    // This limit holds even when idleSeconds is 0 and the idle check below is off. firstByteMs is
    // set once, so further bytes do not extend the time.
    for (auto& connection : connections_)
        if (connection->fresh && connection->firstByteMs > 0 && !connection->closing &&
            now - connection->firstByteMs >= kRequestSeconds * int64_t{1000})
            connection->End("a request line not told in " + std::to_string(kRequestSeconds) +
                            " s");
    if (idleSeconds <= 0 || now < nextIdleCheckMs_) return;
    nextIdleCheckMs_ = now + kIdleCheckMs;
    for (auto& connection : connections_)
        if (!connection->closing && now - connection->lastRequestMs >= idleSeconds * int64_t{1000})
            connection->End("no request for " + std::to_string(idleSeconds) + " s");
}

void QueryLoop::ReadFrom(QueryConnection& connection) {
    char buffer[kReadChunk];
    const int n = plat::Sockets().Recv(connection.socket, buffer, static_cast<int>(sizeof buffer), 0);
    // Zero bytes mean that the peer ended its side; an error other than would-block counts as gone
    // too. The reason stays empty, so Close logs a disconnect.
    if (n == 0 || (n < 0 && !WouldBlock())) {
        connection.closing = true;  // the peer has gone
        return;
    }
    if (n < 0) return;
    connection.input.append(buffer, static_cast<size_t>(n));
    if (connection.fresh && shared_.http) {
        if (connection.firstByteMs == 0) connection.firstByteMs = NowMs();
        switch (Protocol(connection.input)) {
            case Opening::kUndecided: return;
            case Opening::kQuery: connection.fresh = false; break;
            case Opening::kHttp:
                // The connection still counts for its peer while the HTTP side has it.
                shared_.http->Adopt(connection.socket, std::move(connection.input),
                                    connection.gauge.id, connection.gauge.peer,
                                    shared_.peers.RemoveLater(connection.gauge.address),
                                    NowMs() - connection.firstByteMs);
                // The socket belongs to the HTTP side from here on: the invalid handle keeps this
                // loop from closing it, and handedOver makes Close drop only the record.
                connection.input.clear();
                connection.socket = plat::kInvalidSocket;
                connection.handedOver = true;
                connection.closing = true;
                return;
        }
    }
    // One read may bring several requests or part of one. With 12, a zero byte and 34 in input, 12
    // is answered, start becomes 3, and the erase leaves 34 for the next read to complete.
    size_t start = 0;
    for (;;) {
        const size_t zero = connection.input.find('\0', start);
        if (zero == std::string::npos) break;
        Answer(connection, std::string_view(connection.input).substr(start, zero - start));
        start = zero + 1;
        if (connection.closing) return;
    }
    connection.input.erase(0, start);
    if (connection.input.size() > kMaxRequestLength) {
        connection.End("a request of more than " + std::to_string(kMaxRequestLength) +
                       " bytes without its zero byte");
        return;
    }
    Flush(connection);
}

void QueryLoop::Answer(QueryConnection& connection, std::string_view request) {
    ++connection.gauge.requests;
    if (!connection.listed) {
        shared_.gauges.Add(connection.gauge, NowMs());
        connection.listed = true;
    }
    uint64_t number = 0;
    connection.lastRequestMs = NowMs();
    int firstWaitMs = 0;
    const int64_t value =
        shared_.answers.ValueFor(connection.gauge, request, seen_, &number, &firstWaitMs);
    shared_.replies.Reply(connection, request, value, firstWaitMs, number);
}

void QueryLoop::SendDue() {
    const int64_t now = NowMs();
    for (auto& pointer : connections_) {
        QueryConnection& connection = *pointer;
        bool added = false;
        // Replies leave strictly from the front: one that is not due holds back the later ones, so
        // the gauge can match replies to requests by their order.
        while (!connection.closing && !connection.delayed.empty()) {
            DelayedReply& front = connection.delayed.front();
            if (front.awaiting) {
                const std::optional<int64_t> latest = shared_.source.Latest(*front.awaiting);
                // A value ends the wait early; without one the reply becomes 0 once dueMs is
                // reached.
                if (!latest && front.dueMs > now) break;
                front.bytes = std::to_string(latest.value_or(0));
                front.bytes.push_back('\0');
                if (shared_.options.verbose)
                    Logf("client %llu asks \"%d,%d,%d\": %s",
                         static_cast<unsigned long long>(connection.gauge.id),
                         front.awaiting->offset, front.awaiting->size, front.awaiting->type,
                         std::to_string(latest.value_or(0)).c_str());
                // Takes back what Queue added, not the size of the bytes just written: for 0 and
                // its zero byte that is 24, not 2.
                connection.delayedBytes -= kAwaitingBytes;
            } else {
                if (front.dueMs > now) break;
                connection.delayedBytes -= front.bytes.size();
            }
            DelayedReply due = std::move(front);
            connection.delayed.pop_front();
            if (!due.endWhy.empty()) {
                connection.End(due.endWhy);
                break;
            }
            connection.output += due.bytes;
            added = true;
        }
        if (added && !connection.closing) Flush(connection);
    }
}

// Sends until the socket takes no more; after a partial send the rest is tried again. What remains
// goes out when Run's poll finds the socket writable. The bound on unread replies is checked after
// sending, so the output it counts is what the socket did not take.
void QueryLoop::Flush(QueryConnection& connection) {
    while (!connection.output.empty()) {
        const int n = plat::Sockets().Send(connection.socket, connection.output.data(),
                                           static_cast<int>(connection.output.size()), 0);
        if (n > 0) {
            connection.output.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && WouldBlock()) break;
        connection.closing = true;  // the peer has gone
        return;
    }
    connection.EndIfUnread();
}

// Gives back what the connection holds: its place in the gauge list, its item claims, its place in
// the peer's count and one in clientCount. For a connection handed over, the claims and the peer's
// count are not touched here, since RemoveLater leaves the latter to the HTTP side.
void QueryLoop::Close(QueryConnection& connection) {
    GaugeRecord& gauge = connection.gauge;
    if (connection.listed) {
        shared_.gauges.Remove(gauge);
        connection.listed = false;
    }
    if (connection.handedOver) {
        connection.handedOver = false;
        --shared_.clientCount;
        return;
    }
    if (connection.socket == plat::kInvalidSocket) return;
    const unsigned long long id = gauge.id;
    const std::string requests = std::to_string(gauge.requests.load());
    if (connection.why.empty())
        LogPeerf(gauge.address, "client %llu (%s) disconnected after %s requests", id,
                 gauge.peer.c_str(), requests.c_str());
    else if (shared_.stopping.load())  // the server's doing, not the peer's: always said
        Logf("client %llu (%s) closed after %s requests: %s", id, gauge.peer.c_str(),
             requests.c_str(), connection.why.c_str());
    else
        LogPeerf(gauge.address, "client %llu (%s) closed after %s requests: %s", id,
                 gauge.peer.c_str(), requests.c_str(), connection.why.c_str());
    plat::Sockets().Shutdown(connection.socket, plat::kSdBoth);
    CloseSocket(connection.socket);
    shared_.answers.Release(gauge);
    shared_.peers.Remove(gauge.address);
    --shared_.clientCount;
}

}  // namespace server

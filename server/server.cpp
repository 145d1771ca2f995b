#include "server/server.h"

#include <chrono>
#include <cstring>

#include "server/item.h"
#include "server/log.h"

namespace server {

namespace {

constexpr size_t kMaxReportedItems = 256;
constexpr size_t kReadChunk = 4096;
constexpr int kMaxAcceptsPerRound = 16;

plat::SocketLayer& S() { return plat::Sockets(); }

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t HostOrder(uint32_t networkOrder) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&networkOrder);
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | b[3];
}

uint32_t NetworkOrder(uint32_t hostOrder) {
    uint32_t out = 0;
    uint8_t* b = reinterpret_cast<uint8_t*>(&out);
    b[0] = static_cast<uint8_t>(hostOrder >> 24);
    b[1] = static_cast<uint8_t>(hostOrder >> 16);
    b[2] = static_cast<uint8_t>(hostOrder >> 8);
    b[3] = static_cast<uint8_t>(hostOrder);
    return out;
}

std::string PeerText(const plat::SockAddrIn& address) {
    return Ipv4Text(HostOrder(address.address)) + ":" +
           std::to_string(plat::NetToHost16(address.port));
}

void CloseSocket(plat::SocketHandle& socket) {
    if (socket == plat::kInvalidSocket) return;
    S().CloseSocket(socket);
    socket = plat::kInvalidSocket;
}

// An error of a call on a non-blocking socket that only means "not now".
bool WouldBlock() {
    const int error = S().LastError();
    return error == plat::kWsaEWouldBlock || error == plat::kWsaEIntr;
}

}  // namespace

Server::Server(Source& source, const ServerOptions& options)
    : source_(source), options_(options) {}

Server::~Server() {
    for (auto& client : clients_) CloseSocket(client->socket);
    CloseSocket(listener_);
    CloseSocket(wakeSend_);
    CloseSocket(wakeReceive_);
}

// A connected pair of sockets on 127.0.0.1: Stop sends a byte on one, which ends the wait of
// the poll loop on the other. Sockets, because the loop's wait takes only sockets on Windows.
bool Server::MakeWakePair(std::string& error) {
    plat::SocketHandle listener = S().Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
    if (listener == plat::kInvalidSocket) {
        error = "no socket for the wake-up pair";
        return false;
    }
    plat::SockAddrIn address;
    address.address = NetworkOrder(0x7F000001);
    plat::SockAddrIn sender;
    bool ok = S().Bind(listener, address) == 0 && S().Listen(listener, 1) == 0 &&
              S().GetSockName(listener, address) == 0;
    if (ok) {
        wakeSend_ = S().Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
        ok = wakeSend_ != plat::kInvalidSocket && S().Connect(wakeSend_, address) == 0 &&
             S().GetSockName(wakeSend_, sender) == 0;
    }
    // Only our own connection: another local program could connect to the port meanwhile.
    for (int tries = 0; ok && tries < 8 && wakeReceive_ == plat::kInvalidSocket; ++tries) {
        plat::SockAddrIn peer;
        plat::SocketHandle accepted = S().AcceptPeer(listener, peer);
        if (accepted == plat::kInvalidSocket) {
            ok = false;
        } else if (peer.port == sender.port && peer.address == sender.address) {
            wakeReceive_ = accepted;
        } else {
            CloseSocket(accepted);
        }
    }
    CloseSocket(listener);
    if (!ok || wakeReceive_ == plat::kInvalidSocket) {
        error = "no wake-up pair on 127.0.0.1";
        return false;
    }
    S().SetNonBlocking(wakeReceive_, true);
    S().SetNonBlocking(wakeSend_, true);
    return true;
}

bool Server::Listen(std::string& error) {
    if (!MakeWakePair(error)) return false;
    listener_ = S().Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
    if (listener_ == plat::kInvalidSocket) {
        error = "no socket (error " + std::to_string(S().LastError()) + ")";
        return false;
    }
    S().SetListenerAddressUse(listener_);
    plat::SockAddrIn address;
    address.address = NetworkOrder(options_.listenAddress);
    address.port = plat::HostToNet16(static_cast<uint16_t>(options_.port));
    const std::string where = Ipv4Text(options_.listenAddress) + ":" + std::to_string(options_.port);
    if (S().Bind(listener_, address) != 0) {
        error = "cannot listen on " + where + " (error " + std::to_string(S().LastError()) +
                "; is another server on that port?)";
        return false;
    }
    if (S().Listen(listener_, 64) != 0 || S().GetSockName(listener_, address) != 0 ||
        S().SetNonBlocking(listener_, true) != 0) {
        error = "cannot listen on " + where + " (error " + std::to_string(S().LastError()) + ")";
        return false;
    }
    port_ = plat::NetToHost16(address.port);
    return true;
}

std::string Server::ListenText() const {
    return Ipv4Text(options_.listenAddress) + ":" + std::to_string(port_);
}

void Server::Stop() {
    stopping_.store(true);
    if (wakeSend_ != plat::kInvalidSocket) {
        const char byte = 1;
        S().Send(wakeSend_, &byte, 1, 0);
    }
}

int Server::PollTimeout() const {
    int64_t earliest = -1;
    for (const auto& client : clients_)
        if (!client->delayed.empty() &&
            (earliest < 0 || client->delayed.front().dueMs < earliest))
            earliest = client->delayed.front().dueMs;
    if (acceptPausedUntilMs_ != 0 && (earliest < 0 || acceptPausedUntilMs_ < earliest))
        earliest = acceptPausedUntilMs_;
    if (earliest < 0) return -1;
    const int64_t wait = earliest - NowMs();
    return wait <= 0 ? 0 : static_cast<int>(wait) + 1;
}

void Server::Run() {
    std::vector<plat::PollEntry> entries;
    while (!stopping_.load()) {
        const bool accepting = acceptPausedUntilMs_ == 0 || NowMs() >= acceptPausedUntilMs_;
        if (accepting) acceptPausedUntilMs_ = 0;
        entries.clear();
        entries.push_back({wakeReceive_, true, false});
        entries.push_back({listener_, accepting, false});
        for (const auto& client : clients_)
            entries.push_back({client->socket, true, !client->output.empty()});
        const int ready = S().Poll(entries.data(), entries.size(), PollTimeout());
        if (ready < 0) {
            if (S().LastError() == plat::kWsaEIntr) continue;
            Logf("waiting for the clients failed (error %d); ending", S().LastError());
            break;
        }
        if (stopping_.load()) break;
        if (entries[0].readable || entries[0].failed) {
            char drain[64];
            while (S().Recv(wakeReceive_, drain, sizeof drain, 0) > 0) {
            }
        }
        // The client list only grows in AcceptWaiting, after the entries of this round.
        const size_t polled = clients_.size();
        for (size_t i = 0; i < polled; ++i) {
            Client& client = *clients_[i];
            const plat::PollEntry& entry = entries[i + 2];
            if (entry.readable || entry.failed) ReadFrom(client);
            if (!client.closing && entry.writable) Flush(client);
        }
        if (entries[1].readable || entries[1].failed) AcceptWaiting();
        SendDue();
        for (auto& client : clients_)
            if (client->closing) CloseClient(*client);
        std::erase_if(clients_, [](const auto& client) { return client->socket == plat::kInvalidSocket; });
    }
    for (auto& client : clients_) {
        client->why = "the server stops";
        CloseClient(*client);
    }
    clients_.clear();
    CloseSocket(listener_);
}

void Server::AcceptWaiting() {
    for (int n = 0; n < kMaxAcceptsPerRound; ++n) {
        plat::SockAddrIn peer;
        plat::SocketHandle socket = S().AcceptPeer(listener_, peer);
        if (socket == plat::kInvalidSocket) {
            if (WouldBlock()) return;
            const int error = S().LastError();
            // Out of descriptors or memory: the waiting connection stays, so the listener stays
            // readable. Pause accepting instead of spinning on it.
            Logf("accepting a connection failed (error %d); accepting again in %d ms", error,
                 kAcceptPauseMs);
            acceptPausedUntilMs_ = NowMs() + kAcceptPauseMs;
            return;
        }
        const std::string peerText = PeerText(peer);
        if (!IsAllowed(options_.allow, HostOrder(peer.address))) {
            ++stats_.refused;
            Logf("refused %s: not in --allow", peerText.c_str());
            S().CloseSocket(socket);
            continue;
        }
        S().SetNonBlocking(socket, true);
        // One small reply per request: it goes out at once, not after the peer's acknowledgement.
        S().SetNoDelay(socket, true);
        auto client = std::make_unique<Client>();
        client->id = nextClientId_++;
        client->socket = socket;
        client->peer = peerText;
        ++stats_.connections;
        Logf("client %llu connected from %s", static_cast<unsigned long long>(client->id),
             peerText.c_str());
        clients_.push_back(std::move(client));
    }
}

void Server::ReadFrom(Client& client) {
    char buffer[kReadChunk];
    const int n = S().Recv(client.socket, buffer, static_cast<int>(sizeof buffer), 0);
    if (n == 0) {
        client.closing = true;
        return;
    }
    if (n < 0) {
        if (WouldBlock()) return;
        client.closing = true;
        client.why = "";
        return;
    }
    client.input.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
        const size_t zero = client.input.find('\0', start);
        if (zero == std::string::npos) break;
        Answer(client, client.input.substr(start, zero - start));
        start = zero + 1;
        if (client.closing) return;
    }
    client.input.erase(0, start);
    if (client.input.size() > kMaxRequestLength) {
        End(client, "a request of more than " + std::to_string(kMaxRequestLength) +
                        " bytes without its zero byte");
        return;
    }
    Flush(client);
}

void Server::Answer(Client& client, const std::string& request) {
    ++stats_.requests;
    ++client.requests;
    const unsigned long long id = client.id;
    int64_t value = 0;
    const std::optional<Item> item = ParseRequest(request);
    if (!item) {
        ++stats_.badRequests;
        Logf("client %llu: bad request \"%s\", answered 0", id, Printable(request).c_str());
    } else if (!IsServedItem(*item)) {
        if (reportedItems_.size() < kMaxReportedItems && reportedItems_.insert(*item).second)
            Logf("client %llu: item \"%s\" has a size or type that is not served; it is 0", id,
                 Printable(request).c_str());
    } else {
        source_.Want(*item);
        value = source_.Latest(*item).value_or(0);
    }
    if (options_.verbose)
        Logf("client %llu asks \"%s\": %s", id, Printable(request).c_str(),
             std::to_string(value).c_str());

    const Faults& faults = options_.faults;
    const bool faulty = static_cast<long>(stats_.requests) > faults.faultAfter;
    std::string reply = std::to_string(value);
    if (faulty && faults.badReply) reply = *faults.badReply;
    reply.push_back('\0');
    if (faulty && faults.doubleReply) reply.append("0\0", 2);
    const bool close = faulty && faults.closeInsteadOfAnswering;
    const int delay = faulty ? faults.delayMs : 0;
    if (delay > 0 || !client.delayed.empty()) {
        client.delayed.push_back({NowMs() + delay, reply, close});
        return;
    }
    if (close) {
        End(client, "--close");
        return;
    }
    client.output += reply;
}

void Server::SendDue() {
    const int64_t now = NowMs();
    for (auto& pointer : clients_) {
        Client& client = *pointer;
        bool added = false;
        while (!client.closing && !client.delayed.empty() && client.delayed.front().dueMs <= now) {
            Delayed due = std::move(client.delayed.front());
            client.delayed.pop_front();
            if (due.close) {
                End(client, "--close");
                break;
            }
            client.output += due.bytes;
            added = true;
        }
        if (added && !client.closing) Flush(client);
    }
}

void Server::Flush(Client& client) {
    while (!client.output.empty()) {
        const int n = S().Send(client.socket, client.output.data(),
                               static_cast<int>(client.output.size()), 0);
        if (n > 0) {
            client.output.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && WouldBlock()) break;
        client.closing = true;  // the peer has gone
        return;
    }
    if (client.output.size() > kMaxPendingOutput)
        End(client, "it does not read its replies (more than " +
                        std::to_string(kMaxPendingOutput) + " bytes waiting)");
}

void Server::End(Client& client, const std::string& why) {
    client.closing = true;
    client.why = why;
}

void Server::CloseClient(Client& client) {
    if (client.socket == plat::kInvalidSocket) return;
    const unsigned long long id = client.id;
    const std::string requests = std::to_string(client.requests);
    if (client.why.empty())
        Logf("client %llu (%s) disconnected after %s requests", id, client.peer.c_str(),
             requests.c_str());
    else
        Logf("client %llu (%s) closed after %s requests: %s", id, client.peer.c_str(),
             requests.c_str(), client.why.c_str());
    S().Shutdown(client.socket, plat::kSdBoth);
    CloseSocket(client.socket);
}

}  // namespace server

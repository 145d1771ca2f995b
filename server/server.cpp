#include "server/server.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <cstring>
#include <deque>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "platform/process.h"
#include "server/http.h"
#include "server/item.h"
#include "server/log.h"
#include "server/status_board.h"
#include "server/status_document.h"
#include "server/writes.h"

namespace server {

namespace {

constexpr size_t kMaxReportedItems = 256;
constexpr size_t kReadChunk = 4096;
constexpr int kMaxAcceptsPerRound = 16;
constexpr int kIdleCheckMs = 1000;       // how often a loop looks for idle clients
constexpr int kFirstValuePollMs = 5;     // how often a waiting first answer looks for its value
constexpr size_t kAwaitingBytes = 24;    // what a waiting first answer counts as, at most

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

std::string ErrorText(int error) { return plat::SocketErrorText(error); }

// An error of a call on a non-blocking socket that only means "not now".
bool WouldBlock() {
    const int error = S().LastError();
    return error == plat::kWsaEWouldBlock || error == plat::kWsaEIntr;
}

// A connected pair of sockets on 127.0.0.1: a byte sent on one ends the wait of a poll loop on
// the other. Sockets, because the wait of WinSock takes only sockets.
bool MakeWakePair(plat::SocketHandle& sendEnd, plat::SocketHandle& receiveEnd) {
    plat::SocketHandle listener = S().Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
    if (listener == plat::kInvalidSocket) return false;
    plat::SockAddrIn address;
    address.address = NetworkOrder(0x7F000001);
    plat::SockAddrIn sender;
    bool ok = S().Bind(listener, address) == 0 && S().Listen(listener, 1) == 0 &&
              S().GetSockName(listener, address) == 0;
    if (ok) {
        sendEnd = S().Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
        ok = sendEnd != plat::kInvalidSocket && S().Connect(sendEnd, address) == 0 &&
             S().GetSockName(sendEnd, sender) == 0;
    }
    // Only our own connection: another local program could connect to the port meanwhile.
    for (int tries = 0; ok && tries < 8 && receiveEnd == plat::kInvalidSocket; ++tries) {
        plat::SockAddrIn peer;
        plat::SocketHandle accepted = S().AcceptPeer(listener, peer);
        if (accepted == plat::kInvalidSocket) {
            ok = false;
        } else if (peer.port == sender.port && peer.address == sender.address) {
            receiveEnd = accepted;
        } else {
            CloseSocket(accepted);
        }
    }
    CloseSocket(listener);
    if (!ok || receiveEnd == plat::kInvalidSocket) {
        CloseSocket(sendEnd);
        CloseSocket(receiveEnd);
        return false;
    }
    S().SetNonBlocking(receiveEnd, true);
    S().SetNonBlocking(sendEnd, true);
    S().SetNoDelay(sendEnd, true);
    return true;
}

void Drain(plat::SocketHandle socket) {
    char drain[64];
    while (S().Recv(socket, drain, sizeof drain, 0) > 0) {
    }
}

}  // namespace

struct Server::Shared {
    Source& source;
    const ServerOptions& options;
    std::atomic<bool>& stopping;
    std::atomic<size_t>& clientCount;
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> badRequests{0};
    std::mutex reportedMutex;
    std::set<Item> reportedItems;  // unserved items already logged
    std::mutex peersMutex;
    std::unordered_map<uint32_t, int> connectionsPerPeer;  // by address, host byte order

    void PeerGone(uint32_t address) {
        std::lock_guard<std::mutex> lock(peersMutex);
        const auto it = connectionsPerPeer.find(address);
        if (it != connectionsPerPeer.end() && --it->second <= 0) connectionsPerPeer.erase(it);
    }
    WriteRateLimit writeRate;
    std::mutex refusedMutex;
    std::set<uint32_t> refusedPeers;  // peer addresses whose refused write was logged
    const int64_t startedMs = NowMs();
    // Where the loops hand the connections that speak HTTP.
    HttpService* http = nullptr;

    // The gauges connected now, native and browser, for the status.
    struct Gauge {
        bool browser = false;
        std::string peer;
        int64_t sinceMs = 0;
        std::chrono::system_clock::time_point since;  // the same moment on the wall clock
        std::string userAgent;  // a browser's name for itself, printable, bounded
        std::shared_ptr<std::atomic<uint64_t>> requests;
    };
    std::mutex gaugesMutex;
    std::map<uint64_t, Gauge> gauges;
    // Every served item a gauge asked for.
    std::mutex askedMutex;
    std::set<Item> asked;
    // The items each connection holds now, by connection, in the order it claimed them: the
    // status lists these before any other.
    std::mutex heldMutex;
    std::map<uint64_t, std::vector<Item>> heldBy;
    // Builds the status documents off the loops.
    std::unique_ptr<StatusBoard> board;

    std::shared_ptr<std::atomic<uint64_t>> AddGauge(uint64_t id, bool browser, const std::string& peer,
                                                    const std::string& userAgent = "") {
        auto counter = std::make_shared<std::atomic<uint64_t>>(0);
        std::lock_guard<std::mutex> lock(gaugesMutex);
        gauges[id] = Gauge{browser, peer, NowMs(), std::chrono::system_clock::now(),
                           StatusUserAgent(userAgent), counter};
        return counter;
    }
    void RemoveGauge(uint64_t id) {
        std::lock_guard<std::mutex> lock(gaugesMutex);
        gauges.erase(id);
    }

    // What the server keeps for one gauge, native or browser: the items it holds at the source,
    // and the address its lines are limited by.
    struct Holder {
        uint64_t id = 0;
        uint32_t address = 0;  // the peer's, host byte order
        std::set<Item> held;
        bool tooManyLogged = false;
    };

    // A write request of the peer (address in host byte order): checked (server/writes.h), then
    // handed to the source. The answer is the value passed on, or 0. Every accepted write is
    // logged, and a peer's first refused one.
    int64_t AnswerWrite(uint64_t id, uint32_t address, const std::string& peer,
                        std::string_view request) {
        const unsigned long long client = id;
        const WriteDecision decision = DecideWrite(request, address, options.allowWrites, writeRate);
        if (decision.verdict == WriteVerdict::kMalformed) {
            ++badRequests;
            LogPeerf(address, "client %llu: bad request \"%s\", answered 0", client,
                     Printable(std::string(request)).c_str());
            return 0;
        }
        const Item& item = decision.request.item;
        std::string why = WriteVerdictText(decision.verdict);
        if (decision.verdict == WriteVerdict::kAccepted) {
            const std::optional<int64_t> passed = source.Write(item, decision.request.value);
            if (passed) {
                Logf("client %llu (%s) sets %d,%d,%d to %lld", client, peer.c_str(),
                     static_cast<int>(item.offset), static_cast<int>(item.size),
                     static_cast<int>(item.type), static_cast<long long>(*passed));
                return *passed;
            }
            why = std::string("the source '") + source.Name() + "' cannot write it now";
        }
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(refusedMutex);
            first = refusedPeers.size() < kMaxWritePeers && refusedPeers.insert(address).second;
        }
        if (first)
            LogPeerf(address, "client %llu (%s): write \"%s\" refused: %s; later refusals of this peer are "
                 "not logged", client, peer.c_str(), Printable(std::string(request)).c_str(),
                 why.c_str());
        return 0;
    }

    // The value that answers one request of the gauge (0 for a request that names no served
    // item), counted and logged the same for every kind of gauge. firstWaitMs (when given):
    // how long the answer may wait for the item's first value, for an item new to the gauge
    // that has none yet; the caller then asks Latest again.
    int64_t ValueFor(Holder& gauge, const std::string& peer, std::string_view request,
                     std::set<Item>& seen, uint64_t* number = nullptr, int* firstWaitMs = nullptr) {
        const uint64_t count = ++requests;
        if (number) *number = count;
        if (firstWaitMs) *firstWaitMs = 0;
        const unsigned long long client = gauge.id;
        int64_t value = 0;
        int waitMs = 0;
        const bool write = IsWriteForm(request);
        const std::optional<Item> item = write ? std::nullopt : ParseRequest(request);
        if (request == kStatusRequest) {
            value = source.HasValues() ? kStatusValues : kStatusNoValues;
        } else if (write) {
            value = AnswerWrite(gauge.id, gauge.address, peer, request);
        } else if (!item) {
            ++badRequests;
            LogPeerf(gauge.address, "client %llu: bad request \"%s\", answered 0", client,
                     Printable(std::string(request)).c_str());
        } else if (!IsServedItem(*item)) {
            bool first = false;
            {
                std::lock_guard<std::mutex> lock(reportedMutex);
                first = reportedItems.size() < kMaxReportedItems &&
                        reportedItems.insert(*item).second;
            }
            if (first)
                LogPeerf(gauge.address, "client %llu: item \"%s\" %s; it is 0", client,
                         Printable(std::string(request)).c_str(), UnservedWhy(*item));
        } else if (Claim(gauge, *item, waitMs)) {
            // The shared list is locked only for an item this caller has not seen yet.
            if (seen.insert(*item).second) {
                std::lock_guard<std::mutex> lock(askedMutex);
                if (asked.size() < kMaxReportedItems) asked.insert(*item);
            }
            source.Want(*item);
            const std::optional<int64_t> latest = source.Latest(*item);
            value = latest.value_or(0);
            if (!latest && firstWaitMs) *firstWaitMs = waitMs;
        }
        if (options.verbose && !(firstWaitMs && *firstWaitMs > 0))
            Logf("client %llu asks \"%s\": %s", client, Printable(std::string(request)).c_str(),
                 std::to_string(value).c_str());
        return value;
    }

    static const char* UnservedWhy(const Item& item) {
        if (item.offset < 0) return "has a negative offset, which is not served";
        if (item.size != 1 && item.size != 2 && item.size != 4 && item.size != 8)
            return "has a size that is not served";
        return "has a type that is not served";
    }

    // Claims the item at the source for the gauge when it is new to it; false when the gauge
    // already holds as many items as it may (its further items are 0). waitMs: how long its
    // first answer may wait for the item's first value.
    bool Claim(Holder& gauge, const Item& item, int& waitMs) {
        waitMs = 0;
        if (gauge.held.count(item)) return true;
        if (gauge.held.size() >= kMaxClientItems) {
            if (!gauge.tooManyLogged)
                LogPeerf(gauge.address,
                         "client %llu asks for more than %d items; its further items are 0",
                         static_cast<unsigned long long>(gauge.id),
                         static_cast<int>(kMaxClientItems));
            gauge.tooManyLogged = true;
            return false;
        }
        gauge.held.insert(item);
        {
            std::lock_guard<std::mutex> lock(heldMutex);
            heldBy[gauge.id].push_back(item);
        }
        source.Claim(item);
        waitMs = source.FirstValueWaitMs(item);
        return true;
    }

    // The gauge is gone: the source may give its items' places to others.
    void Release(Holder& gauge) {
        if (gauge.held.empty()) return;
        {
            std::lock_guard<std::mutex> lock(heldMutex);
            heldBy.erase(gauge.id);
        }
        for (const Item& item : gauge.held) source.Release(item);
        gauge.held.clear();
    }

    std::string Status(bool json);
};

std::string Server::Shared::Status(bool json) {
    const int64_t now = NowMs();
    StatusFacts facts;
    {
        std::lock_guard<std::mutex> lock(gaugesMutex);
        for (const auto& [id, gauge] : gauges) {
            const auto since = std::chrono::duration_cast<std::chrono::seconds>(
                gauge.since.time_since_epoch());
            facts.gauges.push_back(
                {id, gauge.browser, gauge.peer,
                 std::max(0.001, static_cast<double>(now - gauge.sinceMs) / 1000.0),
                 static_cast<int64_t>(since.count()), gauge.requests->load(), gauge.userAgent});
        }
    }
    // Copied under the locks, chosen outside them: the loops claim items meanwhile.
    std::vector<std::vector<Item>> held;
    {
        std::lock_guard<std::mutex> lock(heldMutex);
        held.reserve(heldBy.size());
        for (const auto& [id, items] : heldBy) held.push_back(items);
    }
    std::set<Item> askedBefore;
    {
        std::lock_guard<std::mutex> lock(askedMutex);
        askedBefore = asked;
    }
    facts.items = ListedItems(held, askedBefore);
    for (StatusFacts::Asked& item : facts.items) item.value = source.Latest(item.item);
    facts.uptimeSeconds = static_cast<double>(now - startedMs) / 1000.0;
    facts.sourceName = source.Name();
    facts.hasValues = source.HasValues();
    const SourceLink link = source.Link();
    facts.connected = link.connected;
    facts.link = link.text;
    if (link.newestValue)
        facts.newestValueAgeSeconds =
            std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                        *link.newestValue)
                              .count());
    return StatusDocument(facts, json);
}

// One poll loop on a thread of its own, serving the clients the acceptor gives it.
class Server::Loop {
public:
    explicit Loop(Shared& shared) : shared_(shared) {}
    ~Loop() {
        shared_.stopping.store(true);
        Wake();
        Join();
        for (auto& client : clients_) CloseSocket(client->socket);
        for (auto& waiting : incoming_) CloseSocket(waiting.socket);
        CloseSocket(wakeSend_);
        CloseSocket(wakeReceive_);
    }

    bool Start() {
        if (!MakeWakePair(wakeSend_, wakeReceive_)) return false;
        thread_ = std::thread([this] {
            const double before = plat::ThreadCpuSeconds();
            Run();
            cpuSeconds = plat::ThreadCpuSeconds() - before;
        });
        return true;
    }

    void Adopt(uint64_t id, plat::SocketHandle socket, const std::string& peer, uint32_t address) {
        {
            std::lock_guard<std::mutex> lock(incomingMutex_);
            incoming_.push_back({id, socket, peer, address});
        }
        Wake();
    }

    void Wake() {
        if (wakeSend_ == plat::kInvalidSocket) return;
        const char byte = 1;
        S().Send(wakeSend_, &byte, 1, 0);
    }

    void Join() {
        if (thread_.joinable()) thread_.join();
    }

    size_t Load() const { return load_.load(); }
    double cpuSeconds = 0;

private:
    // A reply that waits: for its time (--delay-ms), or for the first value of its item.
    struct Delayed {
        int64_t dueMs;
        std::string bytes;
        bool close;
        std::optional<Item> awaiting;  // the reply is this item's value once it has one, or
                                       // 0 at dueMs
    };
    struct Client {
        uint64_t id;
        plat::SocketHandle socket;
        std::string peer;
        uint32_t address;  // the peer's, host byte order
        std::string input;
        std::string output;
        std::deque<Delayed> delayed;
        size_t delayedBytes = 0;
        Shared::Holder holder;  // its items at the source
        int64_t lastRequestMs = 0;
        uint64_t requests = 0;
        bool closing = false;
        bool fresh = true;        // its protocol is not told yet
        bool handedOver = false;  // it spoke HTTP: the HTTP side has the socket now
        std::shared_ptr<std::atomic<uint64_t>> counted;  // in the status once it asked
        std::string why;  // why the server ends it; empty when the peer went
    };
    struct Incoming {
        uint64_t id;
        plat::SocketHandle socket;
        std::string peer;
        uint32_t address;
    };

    void Run() {
        std::vector<plat::PollEntry> entries;
        while (!shared_.stopping.load()) {
            TakeIncoming();
            entries.clear();
            entries.push_back({wakeReceive_, true, false});
            for (const auto& client : clients_)
                entries.push_back({client->socket, true, !client->output.empty()});
            const int ready = S().Poll(entries.data(), entries.size(), PollTimeout());
            if (ready < 0) {
                if (S().LastError() == plat::kWsaEIntr) continue;
                Logf("waiting for the clients failed (%s); ending",
                     ErrorText(S().LastError()).c_str());
                shared_.stopping.store(true);
                break;
            }
            if (shared_.stopping.load()) break;
            if (entries[0].readable || entries[0].failed) Drain(wakeReceive_);
            for (size_t i = 0; i + 1 < entries.size(); ++i) {
                Client& client = *clients_[i];
                const plat::PollEntry& entry = entries[i + 1];
                if (entry.readable || entry.failed) ReadFrom(client);
                if (!client.closing && entry.writable) Flush(client);
            }
            SendDue();
            EndIdle();
            bool closed = false;
            for (auto& client : clients_)
                if (client->closing) CloseClient(*client), closed = true;
            if (closed) {
                std::erase_if(clients_, [](const auto& c) { return c->socket == plat::kInvalidSocket; });
                load_.store(clients_.size());
            }
        }
        TakeIncoming();
        for (auto& client : clients_) {
            client->why = "the server stops";
            CloseClient(*client);
        }
        clients_.clear();
        load_.store(0);
    }

    void TakeIncoming() {
        std::lock_guard<std::mutex> lock(incomingMutex_);
        const int64_t now = NowMs();
        for (Incoming& waiting : incoming_) {
            auto client = std::make_unique<Client>();
            client->id = waiting.id;
            client->socket = waiting.socket;
            client->holder.id = waiting.id;
            client->holder.address = waiting.address;
            client->peer = waiting.peer;
            client->address = waiting.address;
            client->lastRequestMs = now;
            clients_.push_back(std::move(client));
            ++shared_.clientCount;
        }
        incoming_.clear();
        load_.store(clients_.size());
    }

    int PollTimeout() const {
        const int64_t now = NowMs();
        int64_t earliest = -1;
        const auto consider = [&earliest](int64_t at) {
            if (earliest < 0 || at < earliest) earliest = at;
        };
        for (const auto& client : clients_) {
            if (client->delayed.empty()) continue;
            const Delayed& front = client->delayed.front();
            consider(front.awaiting ? std::min(front.dueMs, now + kFirstValuePollMs)
                                    : front.dueMs);
        }
        if (shared_.options.idleSeconds > 0 && !clients_.empty()) consider(nextIdleCheckMs_);
        if (earliest < 0) return -1;
        const int64_t wait = earliest - now;
        return wait <= 0 ? 0 : static_cast<int>(wait) + 1;
    }

    // Ends the clients that have sent no request for the idle limit.
    void EndIdle() {
        const int idleSeconds = shared_.options.idleSeconds;
        const int64_t now = NowMs();
        if (idleSeconds <= 0 || now < nextIdleCheckMs_) return;
        nextIdleCheckMs_ = now + kIdleCheckMs;
        for (auto& client : clients_)
            if (!client->closing && now - client->lastRequestMs >= idleSeconds * int64_t{1000})
                End(*client, "no request for " + std::to_string(idleSeconds) + " s");
    }

    void ReadFrom(Client& client) {
        char buffer[kReadChunk];
        const int n = S().Recv(client.socket, buffer, static_cast<int>(sizeof buffer), 0);
        if (n == 0 || (n < 0 && !WouldBlock())) {
            client.closing = true;  // the peer has gone
            return;
        }
        if (n < 0) return;
        client.input.append(buffer, static_cast<size_t>(n));
        if (client.fresh && shared_.http) {
            switch (Protocol(client.input)) {
                case Opening::kUndecided: return;
                case Opening::kQuery: client.fresh = false; break;
                case Opening::kHttp:
                {
                    // The connection still counts for its peer while the HTTP side has it.
                    Shared* shared = &shared_;
                    const uint32_t address = client.address;
                    std::shared_ptr<void> counted(nullptr, [shared, address](void*) {
                        shared->PeerGone(address);
                    });
                    shared_.http->Adopt(client.socket, std::move(client.input), client.id,
                                        client.peer, std::move(counted));
                }
                    client.input.clear();
                    client.socket = plat::kInvalidSocket;
                    client.handedOver = true;
                    client.closing = true;
                    return;
            }
        }
        size_t start = 0;
        for (;;) {
            const size_t zero = client.input.find('\0', start);
            if (zero == std::string::npos) break;
            Answer(client, std::string_view(client.input).substr(start, zero - start));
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

    // What the first bytes of a connection speak. An HTTP request line starts with its method,
    // capital letters and a blank; a query request starts with a digit or a minus sign, and
    // anything else (a bad request) is answered as one too.
    enum class Opening { kUndecided, kQuery, kHttp };
    static Opening Protocol(const std::string& input) {
        constexpr size_t kLongestMethod = 8;
        size_t letters = 0;
        while (letters < input.size() && input[letters] >= 'A' && input[letters] <= 'Z') ++letters;
        if (letters > kLongestMethod) return Opening::kQuery;
        if (letters == input.size()) return letters == 0 ? Opening::kQuery : Opening::kUndecided;
        return letters > 0 && input[letters] == ' ' ? Opening::kHttp : Opening::kQuery;
    }

    void Answer(Client& client, std::string_view request) {
        ++client.requests;
        if (!client.counted) client.counted = shared_.AddGauge(client.id, false, client.peer);
        ++*client.counted;
        uint64_t count = 0;
        client.lastRequestMs = NowMs();
        int firstWaitMs = 0;
        const int64_t value =
            shared_.ValueFor(client.holder, client.peer, request, seen_, &count, &firstWaitMs);

        const Faults& faults = shared_.options.faults;
        const bool faulty = count > static_cast<uint64_t>(faults.faultAfter);
        const bool anyFault = faulty && (faults.badReply || faults.doubleReply ||
                                         faults.closeInsteadOfAnswering || faults.delayMs > 0);
        if (!anyFault && firstWaitMs > 0) {
            Queue(client, {NowMs() + firstWaitMs, std::string(), false, ParseRequest(request)});
            return;
        }
        const std::string number = std::to_string(value);
        if (!anyFault && client.delayed.empty()) {
            client.output.append(number.c_str(), number.size() + 1);  // with its zero
            return;
        }
        std::string reply = faulty && faults.badReply ? *faults.badReply : number;
        reply.push_back('\0');
        if (faulty && faults.doubleReply) reply.append("0\0", 2);
        const bool close = faulty && faults.closeInsteadOfAnswering;
        const int delay = faulty ? faults.delayMs : 0;
        if (delay > 0 || !client.delayed.empty()) {
            Queue(client, {NowMs() + delay, reply, close, std::nullopt});
            return;
        }
        if (close) {
            End(client, "--close");
            return;
        }
        client.output += reply;
    }

    // Queues a reply behind the earlier ones; a client whose queue passes the bound of unsent
    // replies is ended as one that does not read them.
    void Queue(Client& client, Delayed reply) {
        client.delayedBytes += reply.awaiting ? kAwaitingBytes : reply.bytes.size();
        client.delayed.push_back(std::move(reply));
        if (client.output.size() + client.delayedBytes > kMaxPendingOutput) EndUnread(client);
    }

    static void EndUnread(Client& client) {
        End(client, "it does not read its replies (more than " +
                        std::to_string(kMaxPendingOutput) + " bytes waiting)");
    }

    void SendDue() {
        const int64_t now = NowMs();
        for (auto& pointer : clients_) {
            Client& client = *pointer;
            bool added = false;
            while (!client.closing && !client.delayed.empty()) {
                Delayed& front = client.delayed.front();
                if (front.awaiting) {
                    const std::optional<int64_t> latest = shared_.source.Latest(*front.awaiting);
                    if (!latest && front.dueMs > now) break;
                    front.bytes = std::to_string(latest.value_or(0));
                    front.bytes.push_back('\0');
                    if (shared_.options.verbose)
                        Logf("client %llu asks \"%d,%d,%d\": %s",
                             static_cast<unsigned long long>(client.id), front.awaiting->offset,
                             front.awaiting->size, front.awaiting->type,
                             std::to_string(latest.value_or(0)).c_str());
                    client.delayedBytes -= kAwaitingBytes;
                } else {
                    if (front.dueMs > now) break;
                    client.delayedBytes -= front.bytes.size();
                }
                Delayed due = std::move(front);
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

    void Flush(Client& client) {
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
        if (client.output.size() + client.delayedBytes > kMaxPendingOutput) EndUnread(client);
    }

    static void End(Client& client, const std::string& why) {
        client.closing = true;
        client.why = why;
    }

    void CloseClient(Client& client) {
        if (client.counted) {
            shared_.RemoveGauge(client.id);
            client.counted.reset();
        }
        if (client.handedOver) {
            client.handedOver = false;
            --shared_.clientCount;
            return;
        }
        if (client.socket == plat::kInvalidSocket) return;
        const unsigned long long id = client.id;
        const std::string requests = std::to_string(client.requests);
        if (client.why.empty())
            LogPeerf(client.address, "client %llu (%s) disconnected after %s requests", id,
                     client.peer.c_str(), requests.c_str());
        else if (shared_.stopping.load())  // the server's doing, not the peer's: always said
            Logf("client %llu (%s) closed after %s requests: %s", id, client.peer.c_str(),
                 requests.c_str(), client.why.c_str());
        else
            LogPeerf(client.address, "client %llu (%s) closed after %s requests: %s", id,
                     client.peer.c_str(), requests.c_str(), client.why.c_str());
        S().Shutdown(client.socket, plat::kSdBoth);
        CloseSocket(client.socket);
        shared_.Release(client.holder);
        shared_.PeerGone(client.address);
        --shared_.clientCount;
    }

    Shared& shared_;
    plat::SocketHandle wakeSend_ = plat::kInvalidSocket;
    plat::SocketHandle wakeReceive_ = plat::kInvalidSocket;
    std::thread thread_;
    int64_t nextIdleCheckMs_ = 0;
    std::vector<std::unique_ptr<Client>> clients_;
    std::atomic<size_t> load_{0};
    std::set<Item> seen_;  // the items this loop has put in the status's list
    std::mutex incomingMutex_;
    std::vector<Incoming> incoming_;
};

Server::Server(Source& source, const ServerOptions& options)
    : source_(source),
      options_(options),
      shared_(new Shared{source_, options_, stopping_, clientCount_}) {
    webRoot_ = FindWebRoot(options_.webRoot, "");
    // A browser gauge: counted and listed like a native one while its WebSocket is open.
    class Browser final : public BrowserGauge {
    public:
        Browser(Shared& shared, uint64_t id, const std::string& peer, const std::string& userAgent)
            : shared_(shared), id_(id), peer_(peer),
              // "ADDR:PORT": the address decides whether its knob may write.
              address_(ParseIpv4(peer.substr(0, peer.find(':'))).value_or(0)),
              counter_(shared.AddGauge(id, true, peer, userAgent)) {
            holder_.id = id;
            holder_.address = address_;
            ++shared_.clientCount;
            LogPeerf(holder_.address, "client %llu (%s) is a browser gauge",
                     static_cast<unsigned long long>(id_), peer_.c_str());
        }
        ~Browser() override {
            shared_.Release(holder_);
            shared_.RemoveGauge(id_);
            --shared_.clientCount;
            LogPeerf(holder_.address, "browser gauge %llu (%s) disconnected",
                     static_cast<unsigned long long>(id_), peer_.c_str());
        }
        std::string Answer(std::string_view request) override {
            ++*counter_;
            return std::to_string(shared_.ValueFor(holder_, peer_, request, seen_));
        }

    private:
        Shared& shared_;
        Shared::Holder holder_;
        const uint64_t id_;
        const std::string peer_;
        const uint32_t address_;
        const std::shared_ptr<std::atomic<uint64_t>> counter_;
        std::set<Item> seen_;
    };
    HttpHooks hooks;
    Shared& shared = *shared_;
    hooks.gauge = [&shared](uint64_t id, const std::string& peer,
                            const std::string& userAgent) -> std::unique_ptr<BrowserGauge> {
        return std::make_unique<Browser>(shared, id, peer, userAgent);
    };
    shared.board = std::make_unique<StatusBoard>([&shared](bool json) { return shared.Status(json); });
    hooks.status = [&shared](bool json, StatusBoard::Done done) {
        shared.board->Request(json, std::move(done));
    };
    // The lines about the HTTP side's peers go under each peer's own limits.
    hooks.peerLog = [](uint32_t address, const std::string& line) { LogPeer(address, line); };
    hooks.log = [](const std::string& line) { Log(line); };
    HttpLimits limits;
    limits.idleSeconds = options_.idleSeconds;
    // As many threads for the browsers as poll loops for the native gauges.
    http_ = std::make_unique<HttpService>(webRoot_, std::move(hooks),
                                          options_.threads > 0 ? options_.threads : DefaultThreads(), limits);
    shared_->http = http_.get();
}

// Every exit path ends here: the loops are stopped and joined (their destructors), whether Run
// ran or not.
Server::~Server() {
    stopping_.store(true);
    shared_->board->Stop();
    if (http_) http_->Stop();
    loops_.clear();
    CloseSocket(listener_);
    CloseSocket(wakeSend_);
    CloseSocket(wakeReceive_);
}

namespace {

// What a user can do about a listener that cannot bind, where the error tells.
std::string BindHint(int error) {
    if (error == plat::kWsaEAddrInUse)
        return ": another program (another cockpit-server?) listens on that port; --port "
               "chooses another";
    if (error == plat::kWsaEAddrNotAvail)
        return ": that is not an address of this machine; --listen takes one of its own "
               "interfaces' addresses, or 0.0.0.0 (the default) for every interface";
    return "";
}

}  // namespace

bool Server::Listen(std::string& error) {
    if (!MakeWakePair(wakeSend_, wakeReceive_)) {
        error = "no wake-up pair on 127.0.0.1";
        return false;
    }
    listener_ = S().Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
    if (listener_ == plat::kInvalidSocket) {
        error = "no socket (" + ErrorText(S().LastError()) + ")";
        return false;
    }
    S().SetListenerAddressUse(listener_);
    plat::SockAddrIn address;
    address.address = NetworkOrder(options_.listenAddress);
    address.port = plat::HostToNet16(static_cast<uint16_t>(options_.port));
    const std::string where = Ipv4Text(options_.listenAddress) + ":" + std::to_string(options_.port);
    if (S().Bind(listener_, address) != 0) {
        const int why = S().LastError();
        error = "cannot listen on " + where + " (" + ErrorText(why) + ")" + BindHint(why);
        return false;
    }
    if (S().Listen(listener_, plat::kListenBacklogMax) != 0 ||
        S().GetSockName(listener_, address) != 0 || S().SetNonBlocking(listener_, true) != 0) {
        error = "cannot listen on " + where + " (" + ErrorText(S().LastError()) + ")";
        return false;
    }
    port_ = plat::NetToHost16(address.port);
    shared_->board->Start();
    http_->Start();
    const int threads = options_.threads > 0 ? options_.threads : DefaultThreads();
    for (int i = 0; i < threads; ++i) {
        loops_.push_back(std::make_unique<Loop>(*shared_));
        if (!loops_.back()->Start()) {
            error = "no wake-up pair on 127.0.0.1 for a poll loop";
            stopping_.store(true);
            for (auto& loop : loops_) loop->Wake(), loop->Join();
            return false;
        }
    }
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

ServerStats Server::Stats() const {
    ServerStats stats;
    stats.connections = connections_;
    stats.refused = refused_;
    stats.requests = shared_->requests.load();
    stats.badRequests = shared_->badRequests.load();
    stats.cpuSeconds = acceptCpuSeconds_;
    for (const auto& loop : loops_) stats.cpuSeconds += loop->cpuSeconds;
    return stats;
}

void Server::Run() {
    const double before = plat::ThreadCpuSeconds();
    while (!stopping_.load()) {
        const bool accepting = acceptPausedUntilMs_ == 0 || NowMs() >= acceptPausedUntilMs_;
        if (accepting) acceptPausedUntilMs_ = 0;
        plat::PollEntry entries[2] = {{wakeReceive_, true, false}, {listener_, accepting, false}};
        int timeout = -1;
        if (!accepting) timeout = static_cast<int>(acceptPausedUntilMs_ - NowMs()) + 1;
        const int ready = S().Poll(entries, 2, timeout);
        if (ready < 0) {
            if (S().LastError() == plat::kWsaEIntr) continue;
            Logf("waiting for connections failed (%s); ending", ErrorText(S().LastError()).c_str());
            break;
        }
        if (stopping_.load()) break;
        if (entries[0].readable || entries[0].failed) Drain(wakeReceive_);
        if (entries[1].readable || entries[1].failed) AcceptWaiting();
    }
    stopping_.store(true);
    for (auto& loop : loops_) loop->Wake();
    for (auto& loop : loops_) loop->Join();
    shared_->board->Stop();
    http_->Stop();
    CloseSocket(listener_);
    acceptCpuSeconds_ = plat::ThreadCpuSeconds() - before;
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
            Logf("accepting a connection failed (%s); accepting again in %d ms",
                 ErrorText(error).c_str(), kAcceptPauseMs);
            acceptPausedUntilMs_ = NowMs() + kAcceptPauseMs;
            return;
        }
        const std::string peerText = PeerText(peer);
        const uint32_t address = HostOrder(peer.address);
        if (!IsAllowed(options_.allow, address)) {
            ++refused_;
            LogPeerf(address, "refused %s: not in --allow", peerText.c_str());
            S().CloseSocket(socket);
            continue;
        }
        if (!CountPeer(address)) {
            ++refused_;
            LogPeerf(address, "refused %s: already %d connections from that address "
                     "(--peer-limit)", peerText.c_str(), options_.peerConnections);
            S().CloseSocket(socket);
            continue;
        }
        S().SetNonBlocking(socket, true);
        // One small reply per request: it goes out at once, not after the peer's acknowledgement.
        S().SetNoDelay(socket, true);
        const uint64_t id = ++connections_;
        LogPeerf(address, "client %llu connected from %s", static_cast<unsigned long long>(id),
                 peerText.c_str());
        // The loop with the fewest clients, the next in turn among equals.
        size_t best = nextLoop_ % loops_.size();
        for (size_t i = 0; i < loops_.size(); ++i) {
            const size_t candidate = (nextLoop_ + i) % loops_.size();
            if (loops_[candidate]->Load() < loops_[best]->Load()) best = candidate;
        }
        nextLoop_ = best + 1;
        loops_[best]->Adopt(id, socket, peerText, address);
    }
}

bool Server::CountPeer(uint32_t address) {
    std::lock_guard<std::mutex> lock(shared_->peersMutex);
    int& count = shared_->connectionsPerPeer[address];
    if (options_.peerConnections > 0 && count >= options_.peerConnections) {
        if (count == 0) shared_->connectionsPerPeer.erase(address);
        return false;
    }
    ++count;
    return true;
}

int DefaultThreads() {
    const unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? 1 : static_cast<int>(processors < 8 ? processors : 8);
}

}  // namespace server

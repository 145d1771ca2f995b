/*
 * Builds the parts the server's threads share, opens the listener and runs the accept loop, which
 * hands each admitted socket to one of the query loops. Listen must succeed before Run, and Run
 * blocks until Stop or a failed wait ends it. Stop only raises the shared stopping flag and wakes
 * the accept loop; Run itself then wakes and joins the query loops and stops the status board and
 * the HTTP side. The status is put together from the gauge list, the answers and the source while
 * the loops go on working.
 */
#include "server/server.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/process.h"
#include "server/browser_connection.h"
#include "server/fault_replies.h"
#include "server/gauges.h"
#include "server/http.h"
#include "server/log.h"
#include "server/peer_connections.h"
#include "server/query_answers.h"
#include "server/query_loop.h"
#include "server/socket_helpers.h"
#include "server/status_board.h"
#include "server/status_document.h"

namespace server {

namespace {

constexpr int kMaxAcceptsPerRound = 16;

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

// The order matters: the status hook uses board_, so the board is made before the HTTP service
// that gets the hooks, and loopShared_ comes last because it refers to the other parts. The hooks
// keep a pointer to this object, which must stay in place as long as they can be called.
Server::Server(Source& source, const ServerOptions& options)
    : source_(source),
      options_(options),
      startedMs_(NowMs()),
      peers_(std::make_unique<PeerConnections>(options_.peerConnections)),
      gauges_(std::make_unique<GaugeList>()),
      answers_(std::make_unique<QueryAnswers>(source_, options_)),
      // The faults of the test options wrap the reply path only when one is asked for.
      replies_(HasFaults(options_.faults) ? std::make_unique<FaultyReplies>(options_.faults)
                                          : std::make_unique<ReplyPath>()) {
    webRoot_ = FindWebRoot(options_.webRoot, "");
    HttpHooks hooks;
    hooks.gauge = [this](uint64_t id, const std::string& peer,
                         const std::string& userAgent) -> std::unique_ptr<BrowserGauge> {
        return std::make_unique<BrowserConnection>(*answers_, *gauges_, clientCount_, id, peer,
                                                   userAgent);
    };
    board_ = std::make_unique<StatusBoard>([this](bool json) { return Status(json); });
    hooks.status = [this](bool json, StatusBoard::Done done) {
        board_->Request(json, std::move(done));
    };
    // The lines about the HTTP side's peers go under each peer's own limits.
    hooks.peerLog = [](uint32_t address, const std::string& line) { LogPeer(address, line); };
    hooks.log = [](const std::string& line) { Log(line); };
    HttpLimits limits;
    limits.idleSeconds = options_.idleSeconds;
    // As many threads for the browsers as poll loops for the native gauges.
    http_ = std::make_unique<HttpService>(webRoot_, std::move(hooks),
                                          options_.threads > 0 ? options_.threads : DefaultThreads(),
                                          limits);
    loopShared_.reset(new LoopShared{source_, options_, stopping_, clientCount_, *answers_,
                                     *gauges_, *peers_, *replies_, http_.get()});
}

// Every exit path ends here: the loops are stopped and joined (their destructors), whether Run
// ran or not.
Server::~Server() {
    // After Run, the board and the HTTP side have been stopped once already, so their Stop must
    // bear a second call. The loops are cleared by hand, while the parts that loopShared_ refers
    // to still exist.
    stopping_.store(true);
    board_->Stop();
    if (http_) http_->Stop();
    loops_.clear();
    CloseSocket(listener_);
    CloseSocket(wakeSend_);
    CloseSocket(wakeReceive_);
}

bool Server::Listen(std::string& error) {
    plat::SocketLayer& sockets = plat::Sockets();
    if (!MakeWakePair(wakeSend_, wakeReceive_)) {
        error = "no wake-up pair on 127.0.0.1";
        return false;
    }
    listener_ = sockets.Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
    if (listener_ == plat::kInvalidSocket) {
        error = "no socket (" + plat::SocketErrorText(sockets.LastError()) + ")";
        return false;
    }
    sockets.SetListenerAddressUse(listener_);
    plat::SockAddrIn address;
    address.address = NetworkOrder(options_.listenAddress);
    address.port = plat::HostToNet16(static_cast<uint16_t>(options_.port));
    const std::string where = Ipv4Text(options_.listenAddress) + ":" + std::to_string(options_.port);
    if (sockets.Bind(listener_, address) != 0) {
        const int why = sockets.LastError();
        error = "cannot listen on " + where + " (" + plat::SocketErrorText(why) + ")" +
                BindHint(why);
        return false;
    }
    // The listener must not block, as AcceptWaiting goes on until nothing waits. GetSockName
    // overwrites address with the bound one, so with port 0 in the options port_ becomes the port
    // the system chose.
    if (sockets.Listen(listener_, plat::kListenBacklogMax) != 0 ||
        sockets.GetSockName(listener_, address) != 0 || sockets.SetNonBlocking(listener_, true) != 0) {
        error = "cannot listen on " + where + " (" + plat::SocketErrorText(sockets.LastError()) + ")";
        return false;
    }
    port_ = plat::NetToHost16(address.port);
    board_->Start();
    http_->Start();
    const int threads = options_.threads > 0 ? options_.threads : DefaultThreads();
    for (int i = 0; i < threads; ++i) {
        loops_.push_back(std::make_unique<QueryLoop>(*loopShared_));
        if (!loops_.back()->Start()) {
            error = "no wake-up pair on 127.0.0.1 for a poll loop";
            // The flag goes up before the wake-ups, since a woken loop looks at it to know whether
            // to end. Joining the loop that failed does nothing, as its thread was never started.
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
    // The byte ends a poll that has no time limit; the flag alone would go unseen until a
    // connection came.
    if (wakeSend_ != plat::kInvalidSocket) {
        const char byte = 1;
        plat::Sockets().Send(wakeSend_, &byte, 1, 0);
    }
}

// The processor times are whole only after Run has returned: a query loop's is written as its
// thread ends, and the accept loop's at the end of Run.
ServerStats Server::Stats() const {
    ServerStats stats;
    stats.connections = connections_;
    stats.refused = refused_;
    stats.requests = answers_->requests.load();
    stats.badRequests = answers_->badRequests.load();
    stats.cpuSeconds = acceptCpuSeconds_;
    for (const auto& loop : loops_) stats.cpuSeconds += loop->cpuSeconds;
    return stats;
}

void Server::Run() {
    plat::SocketLayer& sockets = plat::Sockets();
    const double before = plat::ThreadCpuSeconds();
    while (!stopping_.load()) {
        // 0 stands for no pause. During a pause the listener is polled without asking for reading,
        // while the wake-up socket can still end the wait for Stop.
        const bool accepting = acceptPausedUntilMs_ == 0 || NowMs() >= acceptPausedUntilMs_;
        if (accepting) acceptPausedUntilMs_ = 0;
        plat::PollEntry entries[2] = {{wakeReceive_, true, false}, {listener_, accepting, false}};
        int timeout = -1;
        if (!accepting) timeout = static_cast<int>(acceptPausedUntilMs_ - NowMs()) + 1;
        const int ready = sockets.Poll(entries, 2, timeout);
        if (ready < 0) {
            if (sockets.LastError() == plat::kWsaEIntr) continue;
            Logf("waiting for connections failed (%s); ending",
                 plat::SocketErrorText(sockets.LastError()).c_str());
            break;
        }
        if (stopping_.load()) break;
        if (entries[0].readable || entries[0].failed) Drain(wakeReceive_);
        if (entries[1].readable || entries[1].failed) AcceptWaiting();
    }
    stopping_.store(true);
    // All are woken before the first join, so they wind down side by side. The HTTP side stops
    // after them, because until they are joined they may still hand it connections.
    for (auto& loop : loops_) loop->Wake();
    for (auto& loop : loops_) loop->Join();
    board_->Stop();
    http_->Stop();
    CloseSocket(listener_);
    acceptCpuSeconds_ = plat::ThreadCpuSeconds() - before;
}

void Server::AcceptWaiting() {
    plat::SocketLayer& sockets = plat::Sockets();
    // After 16 in a row Run looks at the stopping flag and the wake-up socket again; connections
    // left over keep the listener readable, so the next poll returns at once.
    for (int n = 0; n < kMaxAcceptsPerRound; ++n) {
        plat::SockAddrIn peer;
        plat::SocketHandle socket = sockets.AcceptPeer(listener_, peer);
        if (socket == plat::kInvalidSocket) {
            if (WouldBlock()) return;
            const int error = sockets.LastError();
            // Out of descriptors or memory: the waiting connection stays, so the listener stays
            // readable. Pause accepting instead of spinning on it.
            Logf("accepting a connection failed (%s); accepting again in %d ms",
                 plat::SocketErrorText(error).c_str(), kAcceptPauseMs);
            acceptPausedUntilMs_ = NowMs() + kAcceptPauseMs;
            return;
        }
        const std::string peerText = PeerText(peer);
        const uint32_t address = HostOrder(peer.address);
        if (!IsAllowed(options_.allow, address)) {
            ++refused_;
            LogPeerf(address, "refused %s: not in --allow", peerText.c_str());
            sockets.CloseSocket(socket);
            continue;
        }
        // A successful Add takes a place in the peer's count that must be given back: the socket
        // goes to a loop, whose Close removes it or which leaves that to the HTTP side.
        if (!peers_->Add(address)) {
            ++refused_;
            LogPeerf(address, "refused %s: already %d connections from that address "
                     "(--peer-limit)", peerText.c_str(), options_.peerConnections);
            sockets.CloseSocket(socket);
            continue;
        }
        sockets.SetNonBlocking(socket, true);
        // One small reply per request: it goes out at once, not after the peer's acknowledgement.
        sockets.SetNoDelay(socket, true);
        const uint64_t id = ++connections_;
        LogPeerf(address, "client %llu connected from %s", static_cast<unsigned long long>(id),
                 peerText.c_str());
        // The loop with the fewest connections, the next in turn among equals.
        size_t best = nextLoop_ % loops_.size();
        // With loads 2, 1, 1 and the turn at loop 0, loop 1 wins: it is below 2, and loop 2 is not
        // below it. The turn then moves to loop 2. A load grows only when its loop takes the
        // socket in, so in a burst the loads may lag and the turn spreads the connections.
        for (size_t i = 0; i < loops_.size(); ++i) {
            const size_t candidate = (nextLoop_ + i) % loops_.size();
            if (loops_[candidate]->Load() < loops_[best]->Load()) best = candidate;
        }
        nextLoop_ = best + 1;
        loops_[best]->Adopt(id, socket, peerText, address);
    }
}

std::string Server::Status(bool json) {
    const int64_t now = NowMs();
    StatusFacts facts;
    facts.gauges = gauges_->Facts(now);
    // Copied under the locks, chosen outside them: the loops claim items meanwhile.
    const std::vector<std::vector<Item>> claimed = gauges_->ClaimedItems();
    facts.items = ListedItems(claimed, answers_->AskedItems());
    for (StatusFacts::Asked& item : facts.items) item.value = source_.Latest(item.item);
    facts.uptimeSeconds = static_cast<double>(now - startedMs_) / 1000.0;
    facts.sourceName = source_.Name();
    facts.hasValues = source_.HasValues();
    const SourceLink link = source_.Link();
    facts.connected = link.connected;
    facts.link = link.text;
    if (link.newestValue)
        facts.newestValueAgeSeconds =
            std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                        *link.newestValue)
                              .count());
    return StatusDocument(facts, json);
}

int DefaultThreads() {
    // The count is 0 when the system does not tell it, which gives one thread; 4 processors give 4
    // and 16 give 8. The query loops and the HTTP side each get this number.
    const unsigned processors = std::thread::hardware_concurrency();
    return processors == 0 ? 1 : static_cast<int>(processors < 8 ? processors : 8);
}

}  // namespace server

// The cockpit server's poll loop with real sockets on 127.0.0.1, and the sim source against an
// in-process simulator host.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_ipc_host.h"
#include "net/QxTcpIpcUdp_0.h"
#include "platform/ipc.h"
#include "platform/sockets.h"
#include "server/log.h"
#include "server/options.h"
#include "server/server.h"
#include "server/sim_source.h"
#include "server/sources.h"
#include "server/writes.h"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

plat::SocketLayer& Net() { return plat::RealSockets(); }

uint32_t Loopback(uint8_t last) {
    const uint8_t bytes[4] = {127, 0, 0, last};
    uint32_t address;
    std::memcpy(&address, bytes, 4);
    return address;
}

// Captures the server's log for the lifetime of the object: only its own lines. What earlier
// tests left pending (a summary of lines left out) is written before the capture starts, and
// what this one leaves pending goes into it before it ends.
class LogCapture {
public:
    LogCapture() {
        FlushLog(10000);
        SetLogSink([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        });
    }
    ~LogCapture() {
        FlushLog(10000);
        SetLogSink({});
    }

    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

    int Count(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const std::string& line : lines_) n += line.find(part) != std::string::npos;
        return n;
    }
    bool WaitFor(const std::string& part, int count = 1, int timeoutMs = 10000) {
        const auto end = Clock::now() + milliseconds(timeoutMs);
        while (Count(part) < count) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(milliseconds(10));
        }
        return true;
    }
    std::string All() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const std::string& line : lines_) all += line + "\n";
        return all;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The server of a command line, listening on 127.0.0.1 with a port of the system's choosing,
// running on a thread of its own.
class RunningServer {
public:
    explicit RunningServer(std::vector<std::string> args) {
        StartSocketLibrary();
        args.insert(args.end(), {"--listen", "127.0.0.1", "--port", "0"});
        options_ = ParseCommandLine(args);
        SetLogLimits(options_.logLimits);  // as the program does; new counts for each server
        source_ = FindSource(options_.source)->make(options_.sourceSettings);
        server_ = std::make_unique<Server>(*source_, options_);
        std::string error;
        if (!server_->Listen(error)) throw std::runtime_error(error);
        source_->Start();
        thread_ = std::thread([this] { server_->Run(); });
    }
    ~RunningServer() { Stop(); }

    void Stop() {
        if (!thread_.joinable()) return;
        server_->Stop();
        thread_.join();
        source_->Stop();
    }
    uint16_t Port() const { return server_->Port(); }
    Server& server() { return *server_; }

private:
    ServerOptions options_;
    std::unique_ptr<Source> source_;
    std::unique_ptr<Server> server_;
    std::thread thread_;
};

// A gauge's side of the protocol, on a blocking socket.
class Peer {
public:
    explicit Peer(uint16_t port, uint8_t fromLoopback = 1) {
        socket_ = Net().Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
        if (fromLoopback != 1) {
            plat::SockAddrIn from;
            from.address = Loopback(fromLoopback);
            if (Net().Bind(socket_, from) != 0) throw std::runtime_error("peer: no bind");
        }
        plat::SockAddrIn to;
        to.address = Loopback(1);
        to.port = plat::HostToNet16(port);
        if (Net().Connect(socket_, to) != 0) throw std::runtime_error("peer: no connection");
        Net().SetNoDelay(socket_, true);
    }
    ~Peer() { Close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void Close() {
        if (socket_ != plat::kInvalidSocket) Net().CloseSocket(socket_);
        socket_ = plat::kInvalidSocket;
    }

    bool Send(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const int n = Net().Send(socket_, bytes.data() + sent,
                                     static_cast<int>(bytes.size() - sent), 0);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Sends all of `bytes` on the socket, made non-blocking, waiting for room in steps of 50 ms
    // and giving up once `stop` is set: a peer that stops reading never holds the sender. False
    // when the send failed (the server closed the connection) or was given up.
    bool SendUnless(const std::string& bytes, const std::atomic<bool>& stop) {
        Net().SetNonBlocking(socket_, true);
        size_t sent = 0;
        while (sent < bytes.size()) {
            if (stop.load()) return false;
            const plat::TimeVal step{0, 50000};
            const int ready = Net().Select(socket_, true, &step);
            if (ready < 0) return false;
            if (ready == 0) continue;
            const int n = Net().Send(socket_, bytes.data() + sent,
                                     static_cast<int>(bytes.size() - sent), 0);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n == 0 || Net().LastError() != plat::kWsaEWouldBlock) return false;
        }
        return true;
    }

    // Reads until `replies` zero bytes have come, the server closed, or the time-out passed.
    std::string Read(int replies, int timeoutMs = 10000) {
        std::string bytes;
        const auto end = Clock::now() + milliseconds(timeoutMs);
        while (std::count(bytes.begin(), bytes.end(), '\0') < replies && Clock::now() < end) {
            const plat::TimeVal step{0, 50000};
            if (Net().Select(socket_, false, &step) <= 0) continue;
            char buffer[4096];
            const int n = Net().Recv(socket_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            bytes.append(buffer, static_cast<size_t>(n));
        }
        return bytes;
    }

    std::string Ask(const std::string& request) {
        if (!Send(request + std::string(1, '\0'))) return "<send failed>";
        return Read(1);
    }

    // Whether the server ends the connection within the time (reading and dropping what comes).
    bool ClosedByServer(int timeoutMs = 10000) {
        Read(1 << 30, timeoutMs);
        return closed_;
    }

private:
    plat::SocketHandle socket_ = plat::kInvalidSocket;
    bool closed_ = false;
};

const std::string kZero(1, '\0');

class ServerLoopThreads : public testing::TestWithParam<const char*> {};

// One poll loop for all clients, and clients shared out among several.
INSTANTIATE_TEST_SUITE_P(Threads, ServerLoopThreads, testing::Values("1", "3"));

TEST_P(ServerLoopThreads, ManyClientsAtOnceEachGetTheirAnswersInOrder) {
    LogCapture log;
    RunningServer server({"--altitude", "-250", "--pressure", "15968", "--threads", GetParam(),
                          "--log-per-peer", "0"});
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 32; ++i) peers.push_back(std::make_unique<Peer>(server.Port()));
    ASSERT_TRUE(log.WaitFor("connected from 127.0.0.1:", 32));
    for (int round = 0; round < 4; ++round)
        for (size_t i = 0; i < peers.size(); ++i) {
            const bool altitude = (i + round) % 2 == 0;
            EXPECT_EQ(peers[i]->Ask(altitude ? "13092,4,1" : "816,2,6"),
                      (altitude ? "-250" : "15968") + kZero);
        }
    // Several requests in one delivery, and one request in three: each answered, in order.
    Peer& first = *peers[0];
    ASSERT_TRUE(first.Send("13092,4,1" + kZero + "816,2,6" + kZero + "1,4,1" + kZero));
    EXPECT_EQ(first.Read(3), "-250" + kZero + "15968" + kZero + "0" + kZero);
    ASSERT_TRUE(first.Send("130"));
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(first.Send("92,4"));
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_TRUE(first.Send(",1" + kZero));
    EXPECT_EQ(first.Read(1), "-250" + kZero);
    EXPECT_EQ(log.Count("bad request"), 0);
}

TEST(ServerLoop, RequestsNotOfTheFormAreAnsweredZeroAndLogged) {
    LogCapture log;
    RunningServer server({"--altitude", "3500"});
    Peer peer(server.Port());
    for (const std::string& bad : {std::string("abc"), std::string(""), std::string("13092,4"),
                                   std::string(" 13092,4,1"), std::string("13092,4,1\n"),
                                   std::string("\xff\x01")}) {
        EXPECT_EQ(peer.Ask(bad), "0" + kZero) << bad;
    }
    EXPECT_EQ(log.Count("bad request"), 6) << log.All();
    EXPECT_EQ(log.Count("bad request \"\\xFF\\x01\", answered 0"), 1) << log.All();
    // Of the form, but not a size or type that is served: 0, logged once per item.
    EXPECT_EQ(peer.Ask("13092,3,1"), "0" + kZero);
    EXPECT_EQ(peer.Ask("13092,3,1"), "0" + kZero);
    EXPECT_EQ(peer.Ask("13092,4,9"), "0" + kZero);
    EXPECT_EQ(peer.Ask("-1,4,1"), "0" + kZero);
    EXPECT_EQ(log.Count("not served"), 3) << log.All();
    EXPECT_EQ(log.Count("\"13092,3,1\" has a size that is not served"), 1) << log.All();
    EXPECT_EQ(log.Count("\"13092,4,9\" has a type that is not served"), 1) << log.All();
    EXPECT_EQ(log.Count("\"-1,4,1\" has a negative offset"), 1) << log.All();
    EXPECT_EQ(peer.Ask("13092,4,1"), "3500" + kZero);  // the connection is as good as before
}

TEST(ServerLoop, ARequestLongerThanTheBoundEndsOnlyItsClient) {
    LogCapture log;
    RunningServer server({"--altitude", "3500"});
    Peer atBound(server.Port()), overBound(server.Port()), bystander(server.Port());
    ASSERT_TRUE(atBound.Send(std::string(kMaxRequestLength, '7')));
    ASSERT_TRUE(overBound.Send(std::string(kMaxRequestLength + 1, '7')));
    EXPECT_TRUE(overBound.ClosedByServer());
    EXPECT_TRUE(log.WaitFor("more than 256 bytes without its zero byte")) << log.All();
    // The request at the bound is still a request: its zero byte makes it one (not of the form).
    ASSERT_TRUE(atBound.Send(kZero));
    EXPECT_EQ(atBound.Read(1), "0" + kZero);
    EXPECT_EQ(bystander.Ask("13092,4,1"), "3500" + kZero);
}

TEST_P(ServerLoopThreads, AClientThatDoesNotReadIsDroppedWhileOthersAreServed) {
    LogCapture log;
    RunningServer server({"--altitude", "3500", "--threads", GetParam()});
    Peer reader(server.Port());
    std::atomic<bool> dropped{false};
    std::thread flood([&] {
        Peer flooder(server.Port());
        std::string burst;
        for (int i = 0; i < 1000; ++i) burst += "13092,4,1" + kZero;
        const auto end = Clock::now() + std::chrono::seconds(120);
        // Its sends fail once the server has closed the connection. They never wait past the
        // drop: under Wine 10 the server's close of a connection with megabytes unsent does not
        // always reach the peer, whose blocking send would then wait for ever.
        while (!dropped.load() && Clock::now() < end && flooder.SendUnless(burst, dropped)) {
        }
    });
    int answered = 0, wrong = 0;
    while (!log.WaitFor("does not read its replies", 1, 0) && answered < 2000000) {
        ++answered;
        wrong += reader.Ask("13092,4,1") != "3500" + kZero;
    }
    dropped = true;
    flood.join();
    EXPECT_TRUE(log.WaitFor("does not read its replies (more than 65536 bytes waiting)"))
        << log.All();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(answered, 0);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(reader.Ask("13092,4,1"), "3500" + kZero);
}

TEST(ServerLoop, WritesReachTheSourceOnlyFromAllowedPeersAndOnlyForTheTable) {
    LogCapture log;
    RunningServer server({"--pressure", "16208", "--allow-writes", "127.0.0.2"});
    Peer stranger(server.Port(), 1), gaugePc(server.Port(), 2);
    // A peer outside --allow-writes: 0, the value stays, and one line however often it tries.
    EXPECT_EQ(stranger.Ask("816,2,6=16224"), "0" + kZero);
    EXPECT_EQ(stranger.Ask("816,2,6=16240"), "0" + kZero);
    EXPECT_EQ(stranger.Ask("816,2,6"), "16208" + kZero);
    EXPECT_EQ(log.Count("refused: the peer is not in --allow-writes"), 1) << log.All();
    // An allowed peer: the value passed on, and read back from the source.
    EXPECT_EQ(gaugePc.Ask("816,2,6=16224"), "16224" + kZero);
    EXPECT_EQ(stranger.Ask("816,2,6"), "16224" + kZero);
    EXPECT_EQ(log.Count("(127.0.0.2:"), 1) << log.All();
    EXPECT_EQ(log.Count("sets 816,2,6 to 16224"), 1) << log.All();
    // Outside the table, outside the range, or not exactly the form: refused, nothing changes.
    EXPECT_EQ(gaugePc.Ask("13092,4,1=5000"), "0" + kZero);
    EXPECT_EQ(gaugePc.Ask("816,2,6=99"), "0" + kZero);
    EXPECT_EQ(gaugePc.Ask("816,2,6=16240 "), "0" + kZero);
    EXPECT_EQ(gaugePc.Ask("816,2,6"), "16224" + kZero);
    EXPECT_EQ(log.Count("refused: the item is not in the write table"), 1) << log.All();
    EXPECT_EQ(log.Count("bad request \"816,2,6=16240 \""), 1) << log.All();
    // The peer's rate: a burst, then refusals (not logged again: this peer had its line).
    int accepted = 0;
    for (int i = 0; i < 2 * static_cast<int>(kWriteBurst); ++i)
        accepted += gaugePc.Ask("816,2,6=" + std::to_string(16000 + i)) != "0" + kZero;
    EXPECT_GE(accepted, static_cast<int>(kWriteBurst) - 1);
    EXPECT_LT(accepted, 2 * static_cast<int>(kWriteBurst));
    EXPECT_EQ(log.Count("refused"), 2) << log.All();
    // Each accepted write is logged, up to the writes' own allowance (a peer's, at once).
    EXPECT_EQ(log.Count(" sets 816,2,6 to "), std::min(1 + accepted, LogLimits{}.peerPerMinute)) << log.All();
}

TEST(ServerLoop, WithAllowWritesNoneNobodyWrites) {
    LogCapture log;
    RunningServer server({"--pressure", "16208", "--allow-writes", "none"});
    Peer local(server.Port());
    EXPECT_EQ(local.Ask("816,2,6=16224"), "0" + kZero);
    EXPECT_EQ(local.Ask("816,2,6"), "16208" + kZero);
    EXPECT_EQ(log.Count("refused: the peer is not in --allow-writes"), 1) << log.All();
}

TEST(ServerLoop, AllowRefusesEveryOtherPeerAtTheAccept) {
    LogCapture log;
    RunningServer server({"--altitude", "3500", "--allow", "127.0.0.2"});
    Peer outsider(server.Port(), 1);
    EXPECT_TRUE(outsider.ClosedByServer());
    EXPECT_TRUE(log.WaitFor("refused 127.0.0.1:")) << log.All();
    Peer insider(server.Port(), 2);
    EXPECT_EQ(insider.Ask("13092,4,1"), "3500" + kZero);
    EXPECT_EQ(log.Count("connected from 127.0.0.2:"), 1) << log.All();
    EXPECT_EQ(log.Count("connected from 127.0.0.1:"), 0) << log.All();
}

TEST_P(ServerLoopThreads, ClientsThatVanishLeaveNothingBehind) {
    LogCapture log;
    RunningServer server({"--altitude", "3500", "--threads", GetParam(), "--log-per-peer", "0"});
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < 20; ++i) peers.push_back(std::make_unique<Peer>(server.Port()));
        for (size_t i = 0; i < peers.size(); ++i) {
            ASSERT_EQ(peers[i]->Ask("13092,4,1"), "3500" + kZero);
            if (i % 2) peers[i]->Send("13092,");  // half a request, then gone
        }
        peers.clear();
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (server.server().ClientCount() != 0 && Clock::now() < end)
            std::this_thread::sleep_for(milliseconds(10));
        ASSERT_EQ(server.server().ClientCount(), 0u) << log.All();
    }
    EXPECT_EQ(log.Count("disconnected after 1 requests"), 60) << log.All();
    Peer late(server.Port());
    EXPECT_EQ(late.Ask("13092,4,1"), "3500" + kZero);
}

TEST_P(ServerLoopThreads, StopClosesEveryClient) {
    LogCapture log;
    auto server = std::make_unique<RunningServer>(
        std::vector<std::string>{"--altitude", "1", "--threads", GetParam()});
    Peer a(server->Port()), b(server->Port()), c(server->Port());
    ASSERT_EQ(a.Ask("13092,4,1"), "1" + kZero);
    ASSERT_TRUE(log.WaitFor("connected from", 3));
    server->Stop();
    for (Peer* peer : {&a, &b, &c}) EXPECT_TRUE(peer->ClosedByServer(5000));
    EXPECT_EQ(log.Count("the server stops"), 3) << log.All();
}

TEST(ServerLoop, AClientWithoutRequestsForTheIdleLimitIsClosedAndAnAskingOneStays) {
    LogCapture log;
    RunningServer server({"--altitude", "3500", "--idle-limit", "1"});
    Peer idle(server.Port()), asking(server.Port());
    const auto end = Clock::now() + std::chrono::seconds(30);
    int answers = 0;
    while (!log.WaitFor("no request for 1 s", 1, 0) && Clock::now() < end) {
        ASSERT_EQ(asking.Ask("13092,4,1"), "3500" + kZero);
        ++answers;
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_TRUE(idle.ClosedByServer()) << log.All();
    EXPECT_GT(answers, 10);
    EXPECT_EQ(asking.Ask("13092,4,1"), "3500" + kZero);
    EXPECT_EQ(log.Count("no request for 1 s"), 1) << log.All();
}

TEST(ServerLoop, ConnectionsBeyondThePeerLimitAreRefusedForThatAddressOnly) {
    LogCapture log;
    RunningServer server({"--altitude", "3500", "--peer-limit", "2"});
    auto first = std::make_unique<Peer>(server.Port());
    Peer second(server.Port());
    EXPECT_EQ(first->Ask("13092,4,1"), "3500" + kZero);
    EXPECT_EQ(second.Ask("13092,4,1"), "3500" + kZero);
    Peer third(server.Port());
    EXPECT_TRUE(third.ClosedByServer());
    EXPECT_TRUE(log.WaitFor("already 2 connections from that address (--peer-limit)"))
        << log.All();
    Peer other(server.Port(), 2);
    EXPECT_EQ(other.Ask("13092,4,1"), "3500" + kZero);
    // A connection that ends gives its place back.
    first.reset();
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (server.server().ClientCount() != 2 && Clock::now() < end)
        std::this_thread::sleep_for(milliseconds(10));
    Peer again(server.Port());
    EXPECT_EQ(again.Ask("13092,4,1"), "3500" + kZero);
    EXPECT_EQ(server.server().Stats().refused, 1u);
}

TEST(ServerLoop, AClientAsksForAtMostItsShareOfItems) {
    LogCapture log;
    RunningServer server({"--altitude", "3500"});
    Peer greedy(server.Port()), gauge(server.Port());
    for (size_t i = 0; i < kMaxClientItems; ++i)
        ASSERT_EQ(greedy.Ask(std::to_string(20000 + 4 * i) + ",4,1"), "0" + kZero);
    // Its items so far are still served; a new one is 0 for it, and only for it.
    EXPECT_EQ(greedy.Ask("20000,4,1"), "0" + kZero);
    EXPECT_EQ(greedy.Ask("13092,4,1"), "0" + kZero);
    EXPECT_EQ(gauge.Ask("13092,4,1"), "3500" + kZero);
    EXPECT_EQ(log.Count("client 1 asks for more than 64 items"), 1) << log.All();
}

TEST(ServerLoop, RepliesHeldBackByTheDelayCountAgainstTheBoundOfUnsentReplies) {
    LogCapture log;
    RunningServer server({"--altitude", "3500", "--delay-ms", "600000"});
    Peer flooder(server.Port());
    std::string burst;
    for (int i = 0; i < 1000; ++i) burst += "13092,4,1" + kZero;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (!log.WaitFor("does not read its replies", 1, 0) && Clock::now() < end &&
           flooder.Send(burst)) {
    }
    EXPECT_TRUE(log.WaitFor("does not read its replies (more than 65536 bytes waiting)"))
        << log.All();
    EXPECT_TRUE(flooder.ClosedByServer());
}

TEST(ServerLog, LinesAboutPeersAreLimitedPerPeerAndInTotalAndCountedInOneLine) {
    LogCapture log;
    struct Case {
        LogLimits limits;
        int linesEach;
        int expectedA, expectedB;  // lines of the two peers that get through
    };
    const uint32_t a = 0x0A000001, b = 0x0A000002;
    const Case cases[] = {
        {{3, 0}, 10, 3, 3},     // each peer its own three
        {{0, 4}, 10, 4, 0},     // four in all, the first peer's
        {{3, 5}, 10, 3, 2},     // the total cuts the second peer short
        {{0, 0}, 10, 10, 10},   // no limits
    };
    for (const Case& c : cases) {
        SetLogLimits(c.limits);
        const int before = log.Count("");
        for (int i = 0; i < c.linesEach; ++i) LogPeer(a, "line from A");
        for (int i = 0; i < c.linesEach; ++i) LogPeer(b, "line from B");
        Log("the server's own line");  // never limited
        ASSERT_TRUE(FlushLog(10000));
        EXPECT_EQ(log.Count("line from A"), c.expectedA);
        EXPECT_EQ(log.Count("line from B"), c.expectedB);
        const int leftOut = 2 * c.linesEach - c.expectedA - c.expectedB;
        const int summaries = leftOut > 0 ? 1 : 0;
        EXPECT_EQ(log.Count("") - before, c.expectedA + c.expectedB + 1 + summaries) << log.All();
        if (leftOut > 0) {
            EXPECT_EQ(log.Count("left out " + std::to_string(leftOut) + " lines about peers"), 1)
                << log.All();
        }
        log.Clear();
    }
    SetLogLimits(LogLimits{});
}

// --- the sim source --------------------------------------------------------------------------

// The in-process host, safe to use from the source's thread and the test's at once; it can
// be taken away (no window, sends fail as to a destroyed window) and brought back.
class SharedHost final : public plat::IpcTransport {
public:
    SharedHost() {
        host_.windowClasses = {"FS98MAIN"};
        host_.afterPerform = [this](uint8_t* block) {
            int reads = 0;
            for (uint32_t at = 0; at + 4 <= 0x8000;) {
                uint32_t kind, size;
                std::memcpy(&kind, block + at, 4);
                if (kind != 1 && kind != 2) break;
                std::memcpy(&size, block + at + 8, 4);
                reads += kind == 1;
                at += (kind == 1 ? 16 : 12) + size;
            }
            readsPerExchange.push_back(reads);
        };
        plat::SetIpcTransport(this);
    }
    ~SharedHost() override { plat::SetIpcTransport(nullptr); }

    template <typename F>
    auto With(F f) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(host_);
    }
    void SetPresent(bool present) {
        std::lock_guard<std::mutex> lock(mutex_);
        present_ = present;
        // A new simulator: its identity as at its start (the client version written at every
        // open lands on the identity's upper half).
        if (present) host_.Put32(0x3308, 0xFADE0001);
    }
    int Finds() {
        std::lock_guard<std::mutex> lock(mutex_);
        return finds_;
    }
    std::vector<int> readsPerExchange;  // under the mutex

    // Every other call goes to the host under the lock.
    template <typename F>
    auto Locked(F f) -> decltype(f()) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f();
    }

    plat::IpcWindow FindHostWindow(const char* className) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++finds_;
        return present_ ? host_.FindHostWindow(className) : nullptr;
    }
    uint32_t RegisterMessage(const char* name) override {
        return Locked([&] { return host_.RegisterMessage(name); });
    }
    uint16_t AddGlobalAtom(const char* name) override {
        return Locked([&] { return host_.AddGlobalAtom(name); });
    }
    void DeleteGlobalAtom(uint16_t atom) override {
        Locked([&] { host_.DeleteGlobalAtom(atom); });
    }
    plat::IpcMapping CreateNamedMapping(const char* name, uint32_t size, bool& exists) override {
        return Locked([&] { return host_.CreateNamedMapping(name, size, exists); });
    }
    uint8_t* MapWholeView(plat::IpcMapping mapping) override {
        return Locked([&] { return host_.MapWholeView(mapping); });
    }
    void UnmapView(uint8_t* view) override { Locked([&] { host_.UnmapView(view); }); }
    void CloseMapping(plat::IpcMapping mapping) override {
        Locked([&] { host_.CloseMapping(mapping); });
    }
    bool SendMessageWithTimeout(plat::IpcWindow window, uint32_t message, uintptr_t wParam,
                                intptr_t lParam, uint32_t timeoutMs, uintptr_t& answer) override {
        std::lock_guard<std::mutex> lock(mutex_);
        host_.answer = present_ ? FakeIpcHost::Answer::Perform : FakeIpcHost::Answer::Gone;
        return host_.SendMessageWithTimeout(window, message, wParam, lParam, timeoutMs, answer);
    }
    uint32_t LastError() override { return Locked([&] { return host_.LastError(); }); }
    void Sleep(uint32_t) override {}
    uint32_t CurrentProcessId() override { return 0xABC; }

private:
    std::mutex mutex_;
    FakeIpcHost host_;
    bool present_ = true;
    int finds_ = 0;
};

// Polls the source until the item has the value (or none, for std::nullopt).
bool WaitLatest(Source& source, const Item& item, std::optional<int64_t> value,
                int timeoutMs = 10000) {
    const auto end = Clock::now() + milliseconds(timeoutMs);
    while (Clock::now() < end) {
        source.Want(item);
        if (source.Latest(item) == value) return true;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
}

TEST(SimSource, EveryItemWantedGoesToTheSimulatorInOneExchangePerRound) {
    LogCapture log;
    SharedHost host;
    host.With([](FakeIpcHost& h) {
        h.Put32(0x3324, static_cast<uint32_t>(-250));
        const uint16_t pressure = 16208;
        h.Put(0x0330, &pressure, 2);
        const int64_t big = -2;
        h.Put(0x1000, &big, 8);
        return 0;
    });
    auto source = MakeSimSource({});
    source->Start();
    const Item altitude{0x3324, 4, 1}, altitudeUnsigned{0x3324, 4, 6}, pressure{0x0330, 2, 6},
        wide{0x1000, 8, 1};
    EXPECT_EQ(source->Latest(altitude), std::nullopt);  // nothing read yet
    for (const Item& item : {altitude, altitudeUnsigned, pressure, wide}) source->Want(item);
    EXPECT_TRUE(WaitLatest(*source, altitude, -250));
    EXPECT_TRUE(WaitLatest(*source, altitudeUnsigned, 4294967046));
    EXPECT_TRUE(WaitLatest(*source, pressure, 16208));
    EXPECT_TRUE(WaitLatest(*source, wide, -2));
    // Values follow the simulator.
    host.With([](FakeIpcHost& h) { h.Put32(0x3324, 7200); return 0; });
    EXPECT_TRUE(WaitLatest(*source, altitude, 7200));
    source->Stop();

    const std::vector<int> reads = host.With([&](FakeIpcHost&) { return host.readsPerExchange; });
    ASSERT_GE(reads.size(), 3u);
    // The handshake reads two values; after it, one exchange per round holds every (offset,
    // size) once: the two types of the altitude share its read.
    EXPECT_EQ(reads[0], 2);
    for (size_t i = 1; i < reads.size(); ++i) EXPECT_LE(reads[i], 3) << i;
    EXPECT_EQ(reads.back(), 3);
    EXPECT_EQ(log.Count("sim: link open"), 1) << log.All();
}

TEST(SimSource, WithoutASimulatorItemsHaveNoValueAndTheLinkIsTriedAgainWithAPause) {
    LogCapture log;
    SharedHost host;
    host.With([](FakeIpcHost& h) { h.Put32(0x3324, 1200); return 0; });
    host.SetPresent(false);
    server::SourceSettings settings;
    settings.hold = milliseconds(500);  // the values of a lost link are held this long
    auto source = MakeSimSource(settings);
    const Item altitude{0x3324, 4, 1};
    const auto started = Clock::now();
    source->Start();
    source->Want(altitude);
    // Each attempt looks for both window classes. Three attempts, with the pause after each of
    // the first two: no spin, however slow or fast the machine.
    const auto end = started + milliseconds(30000);
    while (host.Finds() / 2 < 3 && Clock::now() < end) std::this_thread::sleep_for(milliseconds(5));
    ASSERT_GE(host.Finds() / 2, 3);
    EXPECT_GE(Clock::now() - started, milliseconds(2 * kSimRetryMs));
    EXPECT_EQ(source->Latest(altitude), std::nullopt);
    EXPECT_EQ(log.Count("sim: no link (code 2"), 1) << log.All();  // said once, not per attempt
    SourceLink link = source->Link();
    EXPECT_FALSE(link.connected);
    EXPECT_NE(link.text.find("no simulator window"), std::string::npos) << link.text;
    EXPECT_FALSE(link.newestValue);

    host.SetPresent(true);
    EXPECT_TRUE(WaitLatest(*source, altitude, 1200));
    link = source->Link();
    EXPECT_TRUE(link.connected);
    ASSERT_TRUE(link.newestValue);
    // The simulator goes away under an open link: no value once the hold is over, and the link
    // is opened anew once the simulator is back. Its newest value stays the one read last.
    host.SetPresent(false);
    EXPECT_TRUE(WaitLatest(*source, altitude, std::nullopt));
    EXPECT_TRUE(log.WaitFor("sim: link lost (code 12")) << log.All();
    const auto until = Clock::now() + milliseconds(10000);
    while (source->Link().connected && Clock::now() < until)
        std::this_thread::sleep_for(milliseconds(5));
    const SourceLink gone = source->Link();
    EXPECT_FALSE(gone.connected);
    EXPECT_EQ(gone.newestValue, link.newestValue);
    host.With([](FakeIpcHost& h) { h.Put32(0x3324, 3000); return 0; });
    host.SetPresent(true);
    EXPECT_TRUE(WaitLatest(*source, altitude, 3000));
    EXPECT_EQ(log.Count("sim: link open"), 2) << log.All();
    source->Stop();
}

TEST(SimSource, ItsLinkIsOpenWhileNoGaugeAsks) {
    LogCapture log;
    SharedHost host;
    auto source = MakeSimSource(server::SourceSettings{});
    source->Start();
    EXPECT_TRUE(log.WaitFor("sim: link open")) << log.All();
    const auto until = Clock::now() + milliseconds(10000);
    while (!source->Link().connected && Clock::now() < until)
        std::this_thread::sleep_for(milliseconds(5));
    const SourceLink link = source->Link();
    EXPECT_TRUE(link.connected);
    EXPECT_FALSE(source->HasValues());
    EXPECT_FALSE(link.newestValue);
    EXPECT_NE(link.text.find("no gauge asks"), std::string::npos) << link.text;
    source->Stop();
}

TEST(SimSource, AWriteGoesToTheSimulatorOnceAndIsReadBack) {
    LogCapture log;
    SharedHost host;
    host.With([](FakeIpcHost& h) {
        const uint16_t pressure = 16208;
        h.Put(0x0330, &pressure, 2);
        return 0;
    });
    host.SetPresent(false);
    server::SourceSettings settings;
    settings.hold = milliseconds(500);  // the values of a lost link are held this long
    auto source = MakeSimSource(settings);
    const Item pressure{0x0330, 2, 6};
    source->Start();
    // No link: nothing takes the write.
    EXPECT_EQ(source->Write(pressure, 16224), std::nullopt);
    host.SetPresent(true);
    ASSERT_TRUE(WaitLatest(*source, pressure, 16208));

    EXPECT_EQ(source->Write(pressure, 16224), 16224);
    EXPECT_TRUE(WaitLatest(*source, pressure, 16224));
    const auto writes = host.With([](FakeIpcHost& h) { return h.writes; });
    // The handshake's client version, then the setting, little-endian, once.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1].offset, 0x0330u);
    EXPECT_EQ(writes[1].bytes, (std::vector<uint8_t>{0x60, 0x3F}));

    // The simulator goes: the link closes and takes no writes until it is open again.
    host.SetPresent(false);
    EXPECT_TRUE(WaitLatest(*source, pressure, std::nullopt));
    EXPECT_EQ(source->Write(pressure, 16240), std::nullopt);
    source->Stop();
}

TEST(SimSource, ServesGaugesThroughTheServer) {
    LogCapture log;
    SharedHost host;
    host.With([](FakeIpcHost& h) {
        h.Put32(0x3324, static_cast<uint32_t>(-250));
        const uint16_t pressure = 15968;
        h.Put(0x0330, &pressure, 2);
        return 0;
    });
    RunningServer server({"--source", "sim"});
    Peer gauge(server.Port());
    // The first answers may be 0, until the source has read the items.
    const auto end = Clock::now() + std::chrono::seconds(10);
    std::string altitude, pressure;
    while (Clock::now() < end && (altitude != "-250" + kZero || pressure != "15968" + kZero)) {
        altitude = gauge.Ask("13092,4,1");
        pressure = gauge.Ask("816,2,6");
    }
    EXPECT_EQ(altitude, "-250" + kZero);
    EXPECT_EQ(pressure, "15968" + kZero);
    // With the link open, the first answer for an item not read so far waits for its value.
    host.With([](FakeIpcHost& h) {
        const int64_t wide = -77;
        h.Put(0x1000, &wide, 8);
        return 0;
    });
    for (const char* request : {"4096,8,1", "816,2,1"}) {
        Peer oneShot(server.Port());
        EXPECT_EQ(oneShot.Ask(request), std::string(request[0] == '4' ? "-77" : "15968") + kZero);
    }
}

TEST(SimSource, AFullTableOfHeldItemsStillReadsTheGaugesItemsAndReleasedPlacesAreTaken) {
    LogCapture log;
    SharedHost host;
    host.With([](FakeIpcHost& h) {
        h.Put32(0x3324, 4321);
        h.Put32(0x2000, 99);
        return 0;
    });
    auto source = MakeSimSource({});
    source->Start();
    std::vector<Item> held;
    for (size_t i = 0; i < kSimMaxItems; ++i) held.push_back(Item{0x4000 + static_cast<int32_t>(i) * 2, 2, 6});
    for (const Item& item : held) source->Claim(item);
    EXPECT_TRUE(WaitLatest(*source, held.back(), 0));
    const Item other{0x2000, 4, 1}, altitude{0x3324, 4, 1};
    source->Claim(other);
    EXPECT_TRUE(log.WaitFor("further items get 0")) << log.All();
    source->Claim(altitude);
    EXPECT_TRUE(WaitLatest(*source, altitude, 4321));
    EXPECT_EQ(source->Latest(other), std::nullopt);
    // One connection's items released: the next new item takes a place.
    source->Release(held[7]);
    source->Claim(other);
    EXPECT_TRUE(WaitLatest(*source, other, 99));
    source->Stop();
}

}  // namespace
}  // namespace server

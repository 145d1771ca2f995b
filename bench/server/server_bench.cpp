// server_bench: the cockpit server's answer time with many gauges at once.
//
// 1. For 1, 8 and 64 clients at once, each client a thread of its own doing a blocking
//    ping-pong of the gauge's own requests ("13092,4,1" and "816,2,6", each with its zero byte,
//    in turn): the median round trip against the cockpit server (the server's code on a thread
//    of its own, demo source with fixed values) and against a trivial echo server (a thread per
//    client, blocking recv, a fixed reply of the same bytes for every zero byte) as the limit.
//    The two kinds alternate in rounds so that both meet the same load of the machine. Printed:
//    both medians, their ratio, each against its own single-client figure (goal: the server's
//    8-client round trip at most 1.3 times its 1-client one), and the processor time per
//    request of the echo server's threads and of the server's.
// 2. With --sim (and a running sim-host; run.sh starts one): the server with the sim source and
//    8 clients; the link exchanges it makes per round and per request, and the reads in each.
//
// 3. With --versus SOURCE HOST:PORT (a running simulator or scripted peer; run.sh starts the
//    scripted FlightGear of tools/sim-peers): the server with that source ("flightgear" or
//    "xplane", --sim HOST:PORT) against the server with the demo source, both running side by
//    side, 1, 8 and 64 clients in alternating rounds: both medians and their ratio (goal: at
//    most 1.1; the source answers from its latest values and never waits on the simulator),
//    and each server thread's processor time per request.
//
// usage: server_bench [--sim | --versus SOURCE HOST:PORT] [rounds]
//                     [requests per client and round, for 1 client]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/QxTcpIpcUdp_0.h"
#include "platform/ipc.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "server/log.h"
#include "server/options.h"
#include "server/server.h"
#include "server/sim_source.h"
#include "server/sources.h"
#include "simdata/fpcuser.h"

namespace {

using Clock = std::chrono::steady_clock;

plat::SocketLayer& S() { return plat::RealSockets(); }

const char kReply[] = "16208";  // what both servers answer, with its zero byte

uint32_t Loopback() {
    const uint8_t bytes[4] = {127, 0, 0, 1};
    uint32_t address;
    std::memcpy(&address, bytes, 4);
    return address;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

plat::SocketHandle Connect(uint16_t port) {
    plat::SocketHandle s = S().Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
    plat::SockAddrIn to;
    to.address = Loopback();
    to.port = plat::HostToNet16(port);
    if (S().Connect(s, to) != 0) {
        std::fprintf(stderr, "server_bench: no connection to port %u\n", port);
        std::exit(1);
    }
    S().SetNoDelay(s, true);
    return s;
}

// One request and its reply; the round trip in microseconds, or -1 when it failed.
double Exchange(plat::SocketHandle s, bool altitude) {
    static const char kAltitude[] = "13092,4,1";
    static const char kPressure[] = "816,2,6";
    const char* request = altitude ? kAltitude : kPressure;
    const int length = static_cast<int>(std::strlen(request)) + 1;
    const auto start = Clock::now();
    if (S().Send(s, request, length, 0) != length) return -1;
    char buffer[64];
    int got = 0;
    while (got == 0 || buffer[got - 1] != '\0') {
        const int n = S().Recv(s, buffer + got, static_cast<int>(sizeof buffer) - got, 0);
        if (n <= 0) return -1;
        got += n;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// `clients` threads, each `count` exchanges after a short warm-up, all starting together.
std::vector<double> RunClients(uint16_t port, int clients, int count) {
    std::vector<plat::SocketHandle> sockets;
    for (int i = 0; i < clients; ++i) sockets.push_back(Connect(port));
    std::vector<std::vector<double>> times(static_cast<size_t>(clients));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            const plat::SocketHandle s = sockets[static_cast<size_t>(i)];
            for (int w = 0; w < 20; ++w) Exchange(s, w % 2 == 0);
            ++ready;
            while (!go.load()) std::this_thread::yield();
            auto& mine = times[static_cast<size_t>(i)];
            mine.reserve(static_cast<size_t>(count));
            for (int k = 0; k < count; ++k) {
                const double t = Exchange(s, k % 2 == 0);
                if (t < 0) {
                    std::fprintf(stderr, "server_bench: an exchange failed\n");
                    std::exit(1);
                }
                mine.push_back(t);
            }
        });
    while (ready.load() < clients) std::this_thread::yield();
    go = true;
    for (auto& t : threads) t.join();
    for (plat::SocketHandle s : sockets) S().CloseSocket(s);
    std::vector<double> all;
    for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
    return all;
}

// The limit: a thread per client, blocking recv, the fixed reply for every zero byte.
class EchoServer {
public:
    EchoServer() {
        listener_ = S().Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
        // As the cockpit server's listener: without it a bind can fail while earlier rounds'
        // connections linger.
        S().SetListenerAddressUse(listener_);
        plat::SockAddrIn address;
        address.address = Loopback();
        if (S().Bind(listener_, address) != 0 || S().Listen(listener_, 128) != 0 ||
            S().GetSockName(listener_, address) != 0) {
            std::fprintf(stderr, "server_bench: the echo server cannot listen\n");
            std::exit(1);
        }
        port_ = plat::NetToHost16(address.port);
        acceptor_ = std::thread([this] {
            for (;;) {
                const plat::SocketHandle s = S().Accept(listener_);
                if (s == plat::kInvalidSocket || stopping_.load()) {
                    if (s != plat::kInvalidSocket) S().CloseSocket(s);
                    return;
                }
                S().SetNoDelay(s, true);
                std::lock_guard<std::mutex> lock(mutex_);
                workers_.emplace_back([this, s] {
                    const double before = plat::ThreadCpuSeconds();
                    uint64_t answered = 0;
                    char buffer[256];
                    for (;;) {
                        const int n = S().Recv(s, buffer, sizeof buffer, 0);
                        if (n <= 0) break;
                        for (int i = 0; i < n; ++i)
                            if (buffer[i] == '\0') S().Send(s, kReply, sizeof kReply, 0), ++answered;
                    }
                    S().CloseSocket(s);
                    std::lock_guard<std::mutex> lock(statsMutex_);
                    cpuSeconds_ += plat::ThreadCpuSeconds() - before;
                    requests_ += answered;
                });
            }
        });
    }
    ~EchoServer() {
        stopping_ = true;
        S().CloseSocket(Connect(port_));  // wakes the acceptor
        acceptor_.join();
        S().CloseSocket(listener_);
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& w : workers_) w.join();
    }
    uint16_t Port() const { return port_; }
    // Its threads' processor time per request, in microseconds, once every client has gone
    // (after RunClients).
    double CpuPerRequest() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& w : workers_) w.join();
            workers_.clear();
        }
        std::lock_guard<std::mutex> lock(statsMutex_);
        return requests_ ? cpuSeconds_ * 1e6 / static_cast<double>(requests_) : 0;
    }

private:
    std::mutex statsMutex_;
    double cpuSeconds_ = 0;
    uint64_t requests_ = 0;
    plat::SocketHandle listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

// The cockpit server's own code on a thread, as the program runs it.
class CockpitServer {
public:
    explicit CockpitServer(std::vector<std::string> args) {
        args.insert(args.end(), {"--listen", "127.0.0.1", "--port", "0"});
        options_ = server::ParseCommandLine(args);
        source_ = server::FindSource(options_.source)->make(options_.sourceSettings);
        server_ = std::make_unique<server::Server>(*source_, options_);
        std::string error;
        if (!server_->Listen(error)) {
            std::fprintf(stderr, "server_bench: %s\n", error.c_str());
            std::exit(1);
        }
        source_->Start();
        thread_ = std::thread([this] { server_->Run(); });
    }
    // Stops the server; its thread's processor time per request, in microseconds.
    double StopAndCpuPerRequest() {
        server_->Stop();
        thread_.join();
        source_->Stop();
        const server::ServerStats stats = server_->Stats();
        return stats.requests ? stats.cpuSeconds * 1e6 / static_cast<double>(stats.requests) : 0;
    }
    uint16_t Port() const { return server_->Port(); }
    uint64_t Requests() const { return server_->Stats().requests; }

private:
    server::ServerOptions options_;
    std::unique_ptr<server::Source> source_;
    std::unique_ptr<server::Server> server_;
    std::thread thread_;
};

void ClientCounts(int rounds, int baseCount) {
    std::printf("round trip of the gauge's requests (10 and 8 bytes) and their 6-byte replies, "
                "median over %d alternating rounds\n",
                rounds);
    std::printf("%8s %14s %14s %8s %12s %12s %14s %14s\n", "clients", "echo (us)",
                "server (us)", "ratio", "echo vs 1", "server vs 1", "echo CPU/req",
                "server CPU/req");
    double echoOne = 0, serverOne = 0;
    for (const int clients : {1, 8, 64}) {
        const int count = std::max(200, baseCount / clients);
        std::vector<double> echo, cockpit, cpu, echoCpu;
        for (int round = 0; round < rounds; ++round) {
            {
                EchoServer limit;
                const auto t = RunClients(limit.Port(), clients, count);
                echo.insert(echo.end(), t.begin(), t.end());
                echoCpu.push_back(limit.CpuPerRequest());
            }
            CockpitServer served({"--altitude", "16208", "--pressure", "16208"});
            const auto t = RunClients(served.Port(), clients, count);
            cockpit.insert(cockpit.end(), t.begin(), t.end());
            cpu.push_back(served.StopAndCpuPerRequest());
        }
        const double e = Median(echo), c = Median(cockpit);
        if (clients == 1) echoOne = e, serverOne = c;
        std::printf("%8d %14.1f %14.1f %8.3f %12.3f %12.3f %11.2f us %11.2f us\n", clients, e,
                    c, c / e, e / echoOne, c / serverOne, Median(echoCpu), Median(cpu));
        std::fflush(stdout);
    }
    std::printf("(goal: the server's 8-client round trip at most 1.3 times its 1-client one)\n");
}

// Counts the link's exchanges and the reads queued in each, passing every call to the real
// transport.
class CountingLink final : public plat::IpcTransport {
public:
    explicit CountingLink(plat::IpcTransport& real) : real_(real) {}
    std::atomic<uint64_t> exchanges{0};
    std::atomic<uint64_t> reads{0};

    plat::IpcWindow FindHostWindow(const char* c) override { return real_.FindHostWindow(c); }
    uint32_t RegisterMessage(const char* n) override { return real_.RegisterMessage(n); }
    uint16_t AddGlobalAtom(const char* n) override { return real_.AddGlobalAtom(n); }
    void DeleteGlobalAtom(uint16_t a) override { real_.DeleteGlobalAtom(a); }
    plat::IpcMapping CreateNamedMapping(const char* n, uint32_t s, bool& e) override {
        return real_.CreateNamedMapping(n, s, e);
    }
    uint8_t* MapWholeView(plat::IpcMapping m) override { return real_.MapWholeView(m); }
    void UnmapView(uint8_t* v) override { real_.UnmapView(v); }
    void CloseMapping(plat::IpcMapping m) override { real_.CloseMapping(m); }
    bool SendMessageWithTimeout(plat::IpcWindow w, uint32_t m, uintptr_t wp, intptr_t lp,
                                uint32_t t, uintptr_t& answer) override {
        ++exchanges;
        uint32_t at = 0;
        while (BlockBase && at + 16 <= kFpcBlockSize) {
            uint32_t kind, size;
            std::memcpy(&kind, BlockBase + at, 4);
            std::memcpy(&size, BlockBase + at + 8, 4);
            if (kind == kFpcKindRead) ++reads, at += kFpcReadHeader + size;
            else if (kind == kFpcKindWrite) at += kFpcWriteHeader + size;
            else break;
        }
        return real_.SendMessageWithTimeout(w, m, wp, lp, t, answer);
    }
    uint32_t LastError() override { return real_.LastError(); }
    void Sleep(uint32_t ms) override { real_.Sleep(ms); }
    uint32_t CurrentProcessId() override { return real_.CurrentProcessId(); }

private:
    plat::IpcTransport& real_;
};

int SimExchanges() {
    CountingLink link(plat::Ipc());
    plat::SetIpcTransport(&link);
    CockpitServer served({"--source", "sim"});
    // Until the source has read both items once.
    const plat::SocketHandle probe = Connect(served.Port());
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
        char buffer[32] = {};
        S().Send(probe, "13092,4,1", 10, 0);
        const int n = S().Recv(probe, buffer, sizeof buffer - 1, 0);
        S().Send(probe, "816,2,6", 8, 0);
        S().Recv(probe, buffer + 16, 15, 0);
        if (n > 1 && std::strcmp(buffer, "0") != 0 && std::strcmp(buffer + 16, "0") != 0) break;
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "server_bench: no values from the sim source (is sim-host "
                                 "running?)\n");
            return 1;
        }
        plat::SleepMs(20);
    }
    S().CloseSocket(probe);

    constexpr int kGauges = 8;
    const uint64_t exchanges0 = link.exchanges, reads0 = link.reads, requests0 = served.Requests();
    const auto start = Clock::now();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> asked{0};
    std::vector<std::thread> gauges;
    for (int g = 0; g < kGauges; ++g)
        gauges.emplace_back([&] {
            const plat::SocketHandle s = Connect(served.Port());
            for (uint64_t k = 0; !stop.load(); ++k) {
                if (Exchange(s, k % 2 == 0) < 0) break;
                ++asked;
            }
            S().CloseSocket(s);
        });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (auto& t : gauges) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t exchanges = link.exchanges - exchanges0, reads = link.reads - reads0;
    served.StopAndCpuPerRequest();
    plat::SetIpcTransport(nullptr);
    (void)requests0;
    const double rounds = seconds * 1000.0 / server::kSimRoundMs;
    std::printf("sim source, %d gauges asking altitude and pressure in turn for %.1f s:\n",
                kGauges, seconds);
    std::printf("  %llu gauge requests (%.0f/s), %llu link exchanges (%.1f/s) in %.0f rounds of "
                "%d ms\n",
                static_cast<unsigned long long>(asked.load()), asked.load() / seconds,
                static_cast<unsigned long long>(exchanges), exchanges / seconds, rounds,
                server::kSimRoundMs);
    std::printf("  exchanges per round %.2f, reads per exchange %.2f, gauge requests per "
                "exchange %.0f\n",
                exchanges / rounds, exchanges ? static_cast<double>(reads) / exchanges : 0.0,
                exchanges ? asked.load() / static_cast<double>(exchanges) : 0.0);
    return 0;
}

// Waits until the server answers both of the gauge's items with something other than 0.
bool WaitForValues(uint16_t port) {
    const plat::SocketHandle probe = Connect(port);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    bool ok = false;
    while (!ok && Clock::now() < deadline) {
        char a[32] = {}, b[32] = {};
        S().Send(probe, "13092,4,1", 10, 0);
        S().Recv(probe, a, sizeof a - 1, 0);
        S().Send(probe, "816,2,6", 8, 0);
        S().Recv(probe, b, sizeof b - 1, 0);
        ok = std::strcmp(a, "0") != 0 && std::strcmp(b, "0") != 0 && a[0] && b[0];
        if (!ok) plat::SleepMs(20);
    }
    S().CloseSocket(probe);
    return ok;
}

int VersusDemo(const std::string& source, const std::string& sim, int rounds, int baseCount) {
    CockpitServer demo({"--altitude", "5000", "--pressure", "16208"});
    CockpitServer other({"--source", source, "--sim", sim});
    if (!WaitForValues(other.Port())) {
        std::fprintf(stderr, "server_bench: no values from the %s source at %s\n",
                     source.c_str(), sim.c_str());
        demo.StopAndCpuPerRequest();
        other.StopAndCpuPerRequest();
        return 1;
    }
    std::printf("round trip of the gauge's requests: the %s source (%s) against demo, median "
                "over %d alternating rounds\n",
                source.c_str(), sim.c_str(), rounds);
    std::printf("%8s %14s %14s %8s\n", "clients", "demo (us)", (source + " (us)").c_str(),
                "ratio");
    for (const int clients : {1, 8, 64}) {
        const int count = std::max(200, baseCount / clients);
        std::vector<double> d, o;
        for (int round = 0; round < rounds; ++round) {
            auto t = RunClients(demo.Port(), clients, count);
            d.insert(d.end(), t.begin(), t.end());
            t = RunClients(other.Port(), clients, count);
            o.insert(o.end(), t.begin(), t.end());
        }
        const double dm = Median(d), om = Median(o);
        std::printf("%8d %14.1f %14.1f %8.3f\n", clients, dm, om, om / dm);
        std::fflush(stdout);
    }
    const double demoCpu = demo.StopAndCpuPerRequest();
    const double otherCpu = other.StopAndCpuPerRequest();
    std::printf("server thread CPU per request: demo %.2f us, %s %.2f us (the %s source's own "
                "thread polls the simulator beside it)\n",
                demoCpu, source.c_str(), otherCpu, source.c_str());
    std::printf("(goal: the %s figures at most 1.1 times demo's)\n", source.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool sim = false;
    std::string versus, versusSim;
    std::vector<int> numbers;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sim") == 0) {
            sim = true;
        } else if (std::strcmp(argv[i], "--versus") == 0 && i + 2 < argc) {
            versus = argv[i + 1];
            versusSim = argv[i + 2];
            i += 2;
        } else {
            numbers.push_back(std::atoi(argv[i]));
        }
    }
    const int rounds = numbers.size() > 0 && numbers[0] > 0 ? numbers[0] : 5;
    const int count = numbers.size() > 1 && numbers[1] > 0 ? numbers[1] : 8000;
    StartSocketLibrary();
    server::SetLogSink([](const std::string&) {});  // the connects and closes of every round
    if (sim) return SimExchanges();
    if (!versus.empty()) return VersusDemo(versus, versusSim, rounds, count);
    ClientCounts(rounds, count);
    return 0;
}

// query_bench: what the network query costs beyond the exchange itself.
//
// 1. query_bench --serve: a minimal blocking server in a process of its own, the limit for a
//    server. It prints "listening on 127.0.0.1:PORT" and answers every request with "16208"
//    and its zero byte in one send, on a thread per connection, until it is ended.
// 2. query_bench "" COUNT PORT: against the server at PORT (the minimal one, or cockpit-server
//    with fixed values), alternating one exchange each: a raw client (a plain blocking
//    ping-pong of the same bytes: send the 10-byte request, recv until the zero) and
//    QueryServerValue through a connected TQxTcpBlockClient. Medians and their ratio.
//    bench/query/run.sh runs both servers and this, and works out the client's cost, the
//    server's cost and the whole.
// 3. Without a port, the same against a server thread of this process (both TCP_NODELAY
//    settings); with a stage directory as first argument (and a display), the gauge's own window
//    and renderer are made there and frames are drawn back to back as the main loop draws
//    them: first without a data source (the frame draw time), then in network mode against the
//    same server. The network frame rate is printed next to 1 / (2 x raw round trip + frame
//    draw time).
//
// usage: query_bench --serve
//        query_bench [stage-directory] [round-trips] [port of an external server]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "net/QxDataExchange_0.h"
#include "net/QxTcpIpcUdp_0.h"
#include "platform/sockets.h"
#include "platform/window.h"
#include "render/frame.h"
#include "shell/config.h"
#include "shell/gauge_window.h"
#include "simdata/query.h"

namespace {

using Clock = std::chrono::steady_clock;

plat::SocketLayer& S() { return plat::Sockets(); }

// Reads one request up to its zero byte and answers it; false when the peer has gone.
bool AnswerOne(plat::SocketHandle s, std::string& pending) {
    static const char kReply[] = "16208";
    for (;;) {
        const size_t zero = pending.find('\0');
        if (zero != std::string::npos) {
            pending.erase(0, zero + 1);
            return S().Send(s, kReply, sizeof kReply, 0) == static_cast<int>(sizeof kReply);
        }
        char buffer[256];
        const int n = S().Recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending.append(buffer, static_cast<size_t>(n));
    }
}

class Server {
public:
    explicit Server(bool noDelay) : noDelay_(noDelay) {
        listener_ = S().Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
        plat::SockAddrIn a;
        a.address = S().InetAddr("127.0.0.1");
        if (S().Bind(listener_, a) != 0 || S().Listen(listener_, 8) != 0 ||
            S().GetSockName(listener_, a) != 0) {
            std::fprintf(stderr, "query_bench: cannot listen\n");
            std::exit(1);
        }
        port_ = plat::NetToHost16(a.port);
        thread_ = std::thread([this] { Run(); });
    }
    ~Server() {
        stop_ = true;
        S().CloseSocket(listener_);
        thread_.join();
        for (std::thread& t : connections_) t.join();
    }
    uint16_t Port() const { return port_; }

private:
    void Run() {
        while (!stop_) {
            const plat::TimeVal tick{0, 100000};
            if (S().Select(listener_, false, &tick) <= 0) continue;
            const plat::SocketHandle s = S().Accept(listener_);
            if (s == plat::kInvalidSocket) continue;
            if (noDelay_) S().SetNoDelay(s, true);
            connections_.emplace_back([s] {
                std::string pending;
                while (AnswerOne(s, pending)) {
                }
                S().CloseSocket(s);
            });
        }
    }

    bool noDelay_;
    plat::SocketHandle listener_ = plat::kInvalidSocket;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> connections_;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

plat::SocketHandle RawConnect(uint16_t port) {
    const plat::SocketHandle s = S().Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
    plat::SockAddrIn a;
    a.address = S().InetAddr("127.0.0.1");
    a.port = plat::HostToNet16(port);
    if (S().Connect(s, a) != 0) {
        std::fprintf(stderr, "query_bench: raw connect failed\n");
        std::exit(1);
    }
    return s;
}

// One blocking ping-pong of the request's bytes on a plain socket: microseconds.
double RawExchange(plat::SocketHandle s) {
    static const char kRequest[] = "13092,4,1";
    char buffer[64];
    const auto t0 = Clock::now();
    S().Send(s, kRequest, sizeof kRequest, 0);
    size_t got = 0;
    while (got == 0 || buffer[got - 1] != '\0') {
        const int n = S().Recv(s, buffer + got, static_cast<int>(sizeof buffer - got), 0);
        if (n <= 0) std::exit(1);
        got += static_cast<size_t>(n);
    }
    return Micros(Clock::now() - t0);
}

TQxTcpBlockClient* ConnectClient(uint16_t port) {
    auto* client = new TQxTcpBlockClient();
    client->SetServerPort(std::to_string(port));
    client->SetServerAddress("127.0.0.1");
    if (!client->Connect()) {
        std::fprintf(stderr, "query_bench: client connect failed\n");
        std::exit(1);
    }
    return client;
}

double QueryExchange() {
    const auto t0 = Clock::now();
    const double v = QueryServerValue(13092, "4", "1");
    const double t = Micros(Clock::now() - t0);
    if (v != 16208) std::exit(1);
    return t;
}

struct RoundTrips {
    double raw;
    double query;
    double pairedRatio;  // median of query / raw over neighbouring pairs
};

// The two kinds alternate, one exchange each, so that both meet the same load of the machine.
RoundTrips MeasureRoundTrips(uint16_t port, int count) {
    const plat::SocketHandle raw = RawConnect(port);
    DataClient = ConnectClient(port);
    for (int i = 0; i < count / 10; ++i) RawExchange(raw), QueryExchange();  // warm-up
    std::vector<double> raws, queries, ratios;
    for (int i = 0; i < count; ++i) {
        raws.push_back(RawExchange(raw));
        queries.push_back(QueryExchange());
        ratios.push_back(queries.back() / raws.back());
    }
    delete DataClient;
    DataClient = nullptr;
    S().CloseSocket(raw);
    return {Median(raws), Median(queries), Median(ratios)};
}

// Frames back to back for about `seconds`, as the main loop draws them; frames per second.
// With a raw socket, every frame also makes two raw exchanges (the limit of network mode).
double MeasureFrameRate(bool network, double seconds,
                       plat::SocketHandle raw = plat::kInvalidSocket) {
    int frames = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    plat::Message message;
    while (Clock::now() < end) {
        while (plat::Windows().PeekMessage(message)) plat::Windows().DispatchMessage(message);
        network ? DrawFrameNetwork({}) : DrawFrameFsuipc({});
        if (raw != plat::kInvalidSocket) RawExchange(raw), RawExchange(raw);
        plat::Windows().SwapBuffers(GaugeDeviceContext);
        ++frames;
    }
    return frames / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    StartSocketLibrary();
    if (argc > 1 && std::string(argv[1]) == "--serve") {
        Server server(true);
        std::printf("listening on 127.0.0.1:%u\n", server.Port());
        std::fflush(stdout);
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    const int count = argc > 2 ? std::atoi(argv[2]) : 20000;

    std::printf("round trip of one request (10 bytes) and its reply (6 bytes), %d each\n", count);
    if (argc > 3) {
        // Against a server of another process (such as cockpit-server --altitude 16208).
        const RoundTrips r = MeasureRoundTrips(static_cast<uint16_t>(std::atoi(argv[3])), count);
        std::printf("  external server: raw median %7.1f us  QueryServerValue median %7.1f us"
                    "  ratio %.3f (paired %.3f)\n",
                    r.raw, r.query, r.query / r.raw, r.pairedRatio);
        return 0;
    }
    for (const bool noDelay : {false, true}) {
        Server server(noDelay);
        const RoundTrips r = MeasureRoundTrips(server.Port(), count);
        std::printf("  server TCP_NODELAY %-3s raw median %7.1f us  QueryServerValue median %7.1f us"
                    "  ratio %.3f (paired %.3f)\n",
                    noDelay ? "on" : "off", r.raw, r.query, r.query / r.raw, r.pairedRatio);
    }

    if (argc < 2 || argv[1][0] == '\0') return 0;
    std::filesystem::current_path(argv[1]);
    Server server(true);
    const double raw = MeasureRoundTrips(server.Port(), count).raw;
    RecreatingWindow = true;
    NetworkMode = false;
    if (!CreateGaugeWindow("query_bench", 400, 400, 32, true)) {
        std::fprintf(stderr, "query_bench: no gauge window\n");
        return 1;
    }
    DataExchange = new TQxDataExchange();
    DataClient = ConnectClient(server.Port());
    // The two kinds alternate in rounds, so that both meet the same load of the machine.
    const plat::SocketHandle rawSocket = RawConnect(server.Port());
    std::vector<double> draw, network, drawRaw;
    for (int round = 0; round < 3; ++round) {
        NetworkMode = false;
        draw.push_back(MeasureFrameRate(false, 2.0));
        drawRaw.push_back(MeasureFrameRate(false, 2.0, rawSocket));
        NetworkMode = true;
        network.push_back(MeasureFrameRate(true, 2.0));
    }
    S().CloseSocket(rawSocket);
    const double drawMicros = 1e6 / Median(draw);
    std::printf("frames: draw and swap %.1f us (%.0f fps without data source)\n", drawMicros,
                Median(draw));
    std::printf("  network mode %.0f fps; 1 / (2 x %.1f us + %.1f us) = %.0f fps\n",
                Median(network), raw, drawMicros, 1e6 / (2 * raw + drawMicros));
    std::printf("  draw and swap plus two raw exchanges in the same loop: %.0f fps\n",
                Median(drawRaw));
    KillGaugeWindow();
    return 0;
}

// websocket_bench: the browser gauge's round trip against the native gauge's.
//
// The cockpit server's own code on a thread of its own (demo source, fixed values). For 1 and 8
// clients at once, each a thread doing a blocking ping-pong of the gauge's requests
// ("13092,4,1" and "816,2,6", each with its zero byte, in turn): the median round trip over
// the WebSocket /query (each request one binary message, as the browser's socket layer sends
// it) and over plain TCP, the limit. The two kinds alternate in rounds, so both meet the same
// load of the machine. Printed: both medians and their ratio (goal: at most 1.3).
//
// usage: websocket_bench [rounds] [requests per client and round]
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/QxTcpIpcUdp_0.h"
#include "server/options.h"
#include "server/server.h"
#include "server/sources.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

const char* const kRequests[2] = {"13092,4,1", "816,2,6"};

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "websocket_bench: %s\n", what);
    std::exit(1);
}

// One client's connection, of either kind: Exchange sends one request and waits for its reply.
class Client {
public:
    virtual ~Client() = default;
    // The round trip in microseconds.
    virtual double Exchange(int which) = 0;
};

class TcpClient final : public Client {
public:
    TcpClient(net::io_context& context, uint16_t port) : socket_(context) {
        socket_.connect({net::ip::address_v4::loopback(), port});
        socket_.set_option(tcp::no_delay(true));
    }
    double Exchange(int which) override {
        const char* request = kRequests[which];
        const auto start = Clock::now();
        net::write(socket_, net::buffer(request, std::strlen(request) + 1));
        char buffer[64];
        size_t got = 0;
        while (got == 0 || buffer[got - 1] != '\0') {
            got += socket_.read_some(net::buffer(buffer + got, sizeof buffer - got));
            if (got == sizeof buffer) Fail("a reply without its zero byte");
        }
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }

private:
    tcp::socket socket_;
};

class WebSocketClient final : public Client {
public:
    WebSocketClient(net::io_context& context, uint16_t port) : socket_(context) {
        beast::get_lowest_layer(socket_).connect({net::ip::address_v4::loopback(), port});
        beast::get_lowest_layer(socket_).set_option(tcp::no_delay(true));
        socket_.handshake("127.0.0.1:" + std::to_string(port), "/query");
        socket_.binary(true);
    }
    double Exchange(int which) override {
        const char* request = kRequests[which];
        const auto start = Clock::now();
        socket_.write(net::buffer(request, std::strlen(request) + 1));
        std::string reply;
        while (reply.empty() || reply.back() != '\0') {
            buffer_.clear();
            socket_.read(buffer_);
            reply += beast::buffers_to_string(buffer_.data());
        }
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    }

private:
    websocket::stream<tcp::socket> socket_;
    beast::flat_buffer buffer_;
};

// `clients` threads, each `count` exchanges after a short warm-up, all starting together.
std::vector<double> RunClients(uint16_t port, bool overWebSocket, int clients, int count) {
    net::io_context context;
    std::vector<std::unique_ptr<Client>> connections;
    for (int i = 0; i < clients; ++i) {
        if (overWebSocket)
            connections.push_back(std::make_unique<WebSocketClient>(context, port));
        else
            connections.push_back(std::make_unique<TcpClient>(context, port));
    }
    std::vector<std::vector<double>> times(static_cast<size_t>(clients));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            Client& client = *connections[static_cast<size_t>(i)];
            for (int w = 0; w < 20; ++w) client.Exchange(w % 2);
            ++ready;
            while (!go.load()) std::this_thread::yield();
            auto& mine = times[static_cast<size_t>(i)];
            for (int k = 0; k < count; ++k) mine.push_back(client.Exchange(k % 2));
        });
    while (ready.load() < clients) std::this_thread::yield();
    go = true;
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
    const int baseCount = argc > 2 ? std::max(10, std::atoi(argv[2])) : 4000;
    StartSocketLibrary();
    const server::ServerOptions options = server::ParseCommandLine(
        {"--listen", "127.0.0.1", "--port", "0", "--altitude", "5000", "--pressure", "16208"});
    std::string error;
    auto source = server::FindSource(options.source)->make(options.sourceSettings);
    server::Server server(*source, options);
    if (!server.Listen(error)) Fail(error.c_str());
    source->Start();
    std::thread serving([&] { server.Run(); });

    std::printf("round trip of the gauge's requests over the WebSocket /query and over TCP, "
                "same server (median of %d rounds, alternating)\n", rounds);
    for (const int clients : {1, 8}) {
        const int count = std::max(10, baseCount / clients);
        std::vector<double> overWebSocket, overTcp;
        for (int round = 0; round < rounds; ++round) {
            const auto w = RunClients(server.Port(), true, clients, count);
            overWebSocket.insert(overWebSocket.end(), w.begin(), w.end());
            const auto t = RunClients(server.Port(), false, clients, count);
            overTcp.insert(overTcp.end(), t.begin(), t.end());
        }
        const double ws = Median(overWebSocket), plain = Median(overTcp);
        std::printf("%d client%s: WebSocket %.1f us, TCP %.1f us, WebSocket / TCP %.2f "
                    "(goal: at most 1.3)\n",
                    clients, clients == 1 ? " " : "s", ws, plain, plain > 0 ? ws / plain : 0.0);
    }
    server.Stop();
    serving.join();
    source->Stop();
    return 0;
}

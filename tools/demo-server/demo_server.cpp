// demo-server: a cockpit data server that answers the gauge's query protocol.
//
// A request is a text "offset,size,type" ended by a zero byte; the reply is the item's value as
// a decimal number ended by a zero byte, sent in one piece. Offset 13092 is the altitude in
// feet, 816 the altimeter pressure setting in millibars x 16; any other item is 0. By default
// the values follow a scripted flight; options fix them or make the server misbehave in the
// ways the gauge must survive. The scripted flight is the one that every stand-in data source
// serves (tools/common/flight_script.h). Several clients are served at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/flight_script.h"

namespace {

using Clock = std::chrono::steady_clock;

// Settings from the command line. An empty altitude or pressure means that the scripted flight
// supplies the value; the fault settings can be combined.
struct Options {
    std::string listenAddress = "127.0.0.1";
    int port = 0;
    std::optional<long> altitude;
    std::optional<long> pressure;
    double speed = 1.0;
    int delayMs = 0;
    bool closeInsteadOfAnswering = false;
    std::optional<std::string> badReply;
    bool doubleReply = false;
    long faultAfter = 0;  // faults apply from request faultAfter + 1 on (counted per server)
    bool verbose = false;
};

void Usage() {
    std::fprintf(stderr,
                 "usage: demo-server [options]\n"
                 "  --listen ADDR       address to listen on (default 127.0.0.1)\n"
                 "  --port N            port to listen on; 0 picks a free one (default 0)\n"
                 "  --altitude FEET     fixed altitude instead of the scripted flight\n"
                 "  --pressure RAW      fixed pressure setting, millibars x 16\n"
                 "  --speed F           the scripted flight runs F times as fast\n"
                 "  --delay-ms N        reply N ms late\n"
                 "  --close             close the connection instead of answering\n"
                 "  --bad-reply TEXT    answer TEXT, which is not a number\n"
                 "  --double-reply      two replies in one delivery (the value, then 0)\n"
                 "  --fault-after N     answer the first N requests normally\n"
                 "  --verbose           log requests to stderr\n"
                 "It prints \"listening on ADDR:PORT\" once it accepts connections.\n");
}

// Accepts a text only if strtol consumes all of it: "12a" stops at the a, "" consumes nothing, and
// an overflow sets errno. errno is cleared first because strtol leaves it alone on success.
bool ParseLong(const char* text, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the following argument and advances i past it. Each condition below tests the
        // option's name first, so only the matching option consumes an argument; a missing or bad
        // value falls through to the final else and is refused.
        const auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        long v = 0;
        const char* arg = nullptr;
        if (a == "--listen" && (arg = next())) {
            o.listenAddress = arg;
        } else if (a == "--port" && (arg = next()) && ParseLong(arg, v) && v >= 0 && v < 65536) {
            o.port = static_cast<int>(v);
        } else if (a == "--altitude" && (arg = next()) && ParseLong(arg, v)) {
            o.altitude = v;
        } else if (a == "--pressure" && (arg = next()) && ParseLong(arg, v)) {
            o.pressure = v;
        } else if (a == "--speed" && (arg = next())) {
            o.speed = std::atof(arg);
            // atof gives 0 for text that is not a number, so this refuses it too; the negated form
            // also catches NaN.
            if (!(o.speed > 0)) return false;
        } else if (a == "--delay-ms" && (arg = next()) && ParseLong(arg, v) && v >= 0) {
            o.delayMs = static_cast<int>(v);
        } else if (a == "--close") {
            o.closeInsteadOfAnswering = true;
        } else if (a == "--bad-reply" && (arg = next())) {
            o.badReply = arg;
        } else if (a == "--double-reply") {
            o.doubleReply = true;
        } else if (a == "--fault-after" && (arg = next()) && ParseLong(arg, v) && v >= 0) {
            o.faultAfter = v;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else {
            return false;
        }
    }
    return true;
}

// A reply waiting for its time. With close set, the connection is ended at that time and the bytes
// are not sent.
struct Pending {
    Clock::time_point due;
    std::string bytes;
    bool close;
};

// One connection. The input holds received bytes up to a request still lacking its zero byte.
// Setting closing only marks the client; Run closes the descriptor and removes the entry.
struct Client {
    int fd;
    std::string input;
    std::deque<Pending> pending;
    bool closing = false;
};

// Serves all clients from one thread around poll. Read splits the input into requests, Answer
// queues a reply for each, and SendDue sends those whose time has come. Listen must succeed before
// Run is called.
class Server {
public:
    explicit Server(const Options& o) : o_(o), start_(Clock::now()) {}

    bool Listen() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0) return Fail("socket");
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(o_.port));
        if (::inet_pton(AF_INET, o_.listenAddress.c_str(), &a.sin_addr) != 1) {
            std::fprintf(stderr, "demo-server: not an IPv4 address: %s\n", o_.listenAddress.c_str());
            return false;
        }
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) return Fail("bind");
        if (::listen(listener_, 16) < 0) return Fail("listen");
        // With port 0 the system picks the port, so the bound address is read back to print the
        // real number.
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        std::printf("listening on %s:%d\n", o_.listenAddress.c_str(), ntohs(a.sin_port));
        // Output to a pipe is buffered; without the flush, a program waiting for this line might
        // not see it.
        std::fflush(stdout);
        return true;
    }

    void Run() {
        for (;;) {
            std::vector<pollfd> fds;
            fds.push_back({listener_, POLLIN, 0});
            // Entry i of fds belongs to client i - 1, as the listener takes entry 0. Accept only
            // appends and removal waits until the end of the round, so this pairing holds while
            // events are handled.
            for (const Client& c : clients_) fds.push_back({c.fd, POLLIN, 0});
            // After an interrupted poll the revents fields are still 0, so the round goes on
            // without reading.
            if (::poll(fds.data(), fds.size(), PollTimeout()) < 0 && errno != EINTR) {
                Fail("poll");
                return;
            }
            if (fds[0].revents & POLLIN) Accept();
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) Read(clients_[i - 1]);
            SendDue();
            // Clients are removed only here, when no loop or reference into the vector is in use.
            std::erase_if(clients_, [](const Client& c) {
                if (c.closing) ::close(c.fd);
                return c.closing;
            });
        }
    }

private:
    static bool Fail(const char* what) {
        std::fprintf(stderr, "demo-server: %s: %s\n", what, std::strerror(errno));
        return false;
    }

    // Milliseconds until the earliest queued reply. Looking at each queue's front is enough: the
    // delay starts at one request and then stays, so due times within a queue never decrease.
    int PollTimeout() const {
        std::optional<Clock::time_point> earliest;
        for (const Client& c : clients_)
            if (!c.pending.empty() && (!earliest || c.pending.front().due < *earliest))
                earliest = c.pending.front().due;
        // With nothing queued, poll waits for socket events without a time limit.
        if (!earliest) return -1;
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(*earliest - Clock::now()).count();
        // The cast drops the fraction, so one is added: 2.7 ms becomes 3, not 2, which would wake
        // the loop before the reply is due.
        return wait < 0 ? 0 : static_cast<int>(wait) + 1;
    }

    void Accept() {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // One small reply per request: send it at once.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        clients_.push_back({fd, {}, {}, false});
        if (o_.verbose) std::fprintf(stderr, "demo-server: client %d connected\n", fd);
    }

    void Read(Client& c) {
        char buffer[4096];
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        // Zero means that the peer has closed, a negative result an error; both end the client.
        if (n <= 0) {
            if (o_.verbose) std::fprintf(stderr, "demo-server: client %d gone\n", c.fd);
            c.closing = true;
            return;
        }
        c.input.append(buffer, static_cast<size_t>(n));
        size_t zero;
        // TCP keeps no message boundaries: one read may bring several requests or part of one. A
        // rest without a zero byte stays in the input for the next read.
        while ((zero = c.input.find('\0')) != std::string::npos) {
            const std::string request = c.input.substr(0, zero);
            c.input.erase(0, zero + 1);
            Answer(c, request);
        }
    }

    long Value(const std::string& request) const {
        const double t = std::chrono::duration<double>(Clock::now() - start_).count() * o_.speed;
        // strtol stops at the comma, so only the offset selects the value; size and type are not
        // looked at. Text without a number gives 0.
        const long offset = std::strtol(request.c_str(), nullptr, 10);
        if (offset == 13092) return o_.altitude ? *o_.altitude : flight::FlightAltitudeAt(t);
        if (offset == 816) return o_.pressure ? *o_.pressure : flight::FlightPressureSettingAt(t);
        return 0;
    }

    void Answer(Client& c, const std::string& request) {
        ++requests_;
        // The count runs over all clients. With --fault-after 2, requests 1 and 2 are answered
        // normally and request 3 is the first faulty one.
        const bool faulty = requests_ > o_.faultAfter;
        if (o_.verbose) std::fprintf(stderr, "demo-server: %d asks \"%s\"\n", c.fd, request.c_str());
        std::string reply = std::to_string(Value(request));
        reply.push_back('\0');
        if (faulty && o_.badReply) reply = *o_.badReply + std::string(1, '\0');
        // The explicit length keeps the zero byte in the string. For the value 120 the delivery is
        // "120", zero, "0", zero: 6 bytes in one send.
        if (faulty && o_.doubleReply) reply += std::string("0\0", 2);
        const auto delay = std::chrono::milliseconds(faulty ? o_.delayMs : 0);
        c.pending.push_back({Clock::now() + delay, reply, faulty && o_.closeInsteadOfAnswering});
        // A reply without delay goes out at once; a delayed one stays queued until Run calls
        // SendDue after a later poll.
        SendDue();
    }

    void SendDue() {
        const auto now = Clock::now();
        for (Client& c : clients_) {
            while (!c.closing && !c.pending.empty() && c.pending.front().due <= now) {
                // Copied because pop_front destroys the element, while its bytes are still needed
                // for the send.
                const Pending p = c.pending.front();
                c.pending.pop_front();
                if (p.close) {
                    c.closing = true;
                    break;
                }
                // An error or a partial send ends the client, so the remainder of a reply is never
                // sent separately. MSG_NOSIGNAL turns a vanished peer into an error return.
                if (::send(c.fd, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(p.bytes.size()))
                    c.closing = true;
            }
        }
    }

    const Options o_;
    const Clock::time_point start_;
    int listener_ = -1;
    std::vector<Client> clients_;
    long requests_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        Usage();
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    Server server(o);
    if (!server.Listen()) return 1;
    server.Run();
    // Run returns only when poll fails, so reaching this line is an error exit.
    return 1;
}

// The network simulator sources: the item table, the two parsers, and each source against a
// peer of its own on 127.0.0.1 with real sockets (a property server that can stall, close,
// come back and send junk; an X-Plane that answers subscriptions, goes silent, forgets them
// and sends malformed datagrams).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_socket_layer.h"
#include "platform/sockets.h"
#include "server/sim_items.h"
#include "server/sim_link.h"
#include "server/source_flightgear.h"
#include "server/source_xplane.h"

namespace {

using namespace std::chrono_literals;
using server::Item;

const Item kAltitude{13092, 4, 1};
const Item kPressure{816, 2, 6};

// A log that tests can read while the source writes it.
struct TestLog {
    std::mutex mutex;
    std::vector<std::string> lines;
    server::SimLog Sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
    int Count(const std::string& part) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& line : lines) n += line.find(part) != std::string::npos;
        return n;
    }
    std::string All() {
        std::lock_guard lock(mutex);
        std::string all;
        for (const auto& line : lines) all += line + "\n";
        return all;
    }
};

// Polls until the predicate holds or the time is up.
bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (predicate()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return predicate();
}

// ---- the item table ----

TEST(SimItems, KnowsItemsByOffsetAndSizeOnly) {
    struct Case {
        Item item;
        bool known;
    };
    const Case cases[] = {
        {{13092, 4, 1}, true}, {{13092, 4, 7}, true}, {{816, 2, 6}, true},
        {{816, 2, 0}, true},   {{13092, 2, 1}, false}, {{816, 4, 6}, false},
        {{13060, 4, 0}, false}, {{0, 0, 0}, false},    {{-13092, 4, 1}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(server::FindSimItem(c.item) != nullptr, c.known)
            << c.item.offset << "," << c.item.size << "," << c.item.type;
}

TEST(SimItems, ConvertsRoundsAndRejectsWhatIsNoValue) {
    const server::SimItem& altitude = *server::FindSimItem(kAltitude);
    const server::SimItem& pressure = *server::FindSimItem(kPressure);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const server::SimItem* row;
        double scale;
        double value;
        std::optional<int64_t> expected;
    };
    const Case cases[] = {
        {&altitude, altitude.flightgearScale, 5000.4, 5000},
        {&altitude, altitude.flightgearScale, 5000.5, 5001},
        {&altitude, altitude.flightgearScale, -0.5, -1},
        {&altitude, altitude.flightgearScale, -250.2, -250},
        {&altitude, altitude.flightgearScale, 2147483647.0, 2147483647},
        {&altitude, altitude.flightgearScale, 2147483648.0, std::nullopt},
        {&altitude, altitude.flightgearScale, -2147483648.0, -2147483648LL},
        {&altitude, altitude.flightgearScale, 1e300, std::nullopt},
        {&altitude, altitude.flightgearScale, inf, std::nullopt},
        {&altitude, altitude.flightgearScale, nan, std::nullopt},
        // hectopascals x 16
        {&pressure, pressure.flightgearScale, 1013.25, 16212},
        {&pressure, pressure.flightgearScale, 1013.0, 16208},
        {&pressure, pressure.flightgearScale, 4095.96, 65535},
        {&pressure, pressure.flightgearScale, 4096.0, std::nullopt},
        {&pressure, pressure.flightgearScale, -1.0, std::nullopt},
        // inches of mercury x 33.8639 x 16: 29.92 inHg is 1013.21 hPa
        {&pressure, pressure.xplaneScale, 29.92, 16211},
        {&pressure, pressure.xplaneScale, 29.9213, 16212},
        {&pressure, pressure.xplaneScale, 28.0, 15171},
        {&pressure, pressure.xplaneScale, nan, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(server::SimItemValue(*c.row, c.scale, c.value), c.expected) << c.value;
    EXPECT_DOUBLE_EQ(pressure.xplaneScale, 33.8639 * 16);
}

TEST(SimLink, ParsesSimAddresses) {
    struct Case {
        const char* text;
        std::optional<std::pair<std::string, uint16_t>> expected;
    };
    const Case cases[] = {
        {"127.0.0.1:5401", std::pair<std::string, uint16_t>{"127.0.0.1", 5401}},
        {"simpc:49001", std::pair<std::string, uint16_t>{"simpc", 49001}},
        {"simpc", std::pair<std::string, uint16_t>{"simpc", 49000}},
        {"h:65535", std::pair<std::string, uint16_t>{"h", 65535}},
        {"h:65536", std::nullopt}, {"h:0", std::nullopt},     {"h:", std::nullopt},
        {":5401", std::nullopt},   {"", std::nullopt},        {"h:54x", std::nullopt},
        {"h:-1", std::nullopt},    {"h:1:2", std::nullopt},   {"h: 80", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = server::ParseSimAddress(c.text, 49000);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->host, c.expected->first) << c.text;
            EXPECT_EQ(got->port, c.expected->second) << c.text;
        }
    }
}

TEST(SimLink, ValuesOlderThanTheBoundAreNone) {
    server::SimValues values(500ms);
    const auto t0 = server::SimClock::now();
    EXPECT_EQ(values.Get(0, t0), std::nullopt);
    values.Set(0, 5000, t0);
    EXPECT_EQ(values.Get(0, t0 + 500ms), 5000);
    EXPECT_EQ(values.Get(0, t0 + 501ms), std::nullopt);
    EXPECT_EQ(values.Get(1, t0), std::nullopt);
    EXPECT_EQ(values.Get(7, t0), std::nullopt);
}

// ---- the property server's replies ----

TEST(FlightGearParse, CutsLinesAcrossDeliveries) {
    server::flightgear::LineReader reader;
    reader.Add("5000.2");
    EXPECT_FALSE(reader.Next());
    reader.Add("5\r\n1013.25\n\r\n");
    struct Expected {
        std::string text;
        bool tooLong;
    };
    const Expected expected[] = {{"5000.25", false}, {"1013.25", false}, {"", false}};
    for (const Expected& e : expected) {
        const auto line = reader.Next();
        ASSERT_TRUE(line);
        EXPECT_EQ(line->text, e.text);
        EXPECT_EQ(line->tooLong, e.tooLong);
    }
    EXPECT_FALSE(reader.Next());

    // A line that never ends within the bound is one junk line; the next line is whole.
    reader.Add(std::string(server::flightgear::LineReader::kMaxLine + 1, '7'));
    reader.Add(std::string(3000, 'x'));
    reader.Add("\n42\r\n");
    auto line = reader.Next();
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->tooLong);
    line = reader.Next();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, "42");
    EXPECT_FALSE(line->tooLong);
    EXPECT_FALSE(reader.Next());
}

TEST(FlightGearParse, TakesPlainDecimalNumbersOnly) {
    struct Case {
        const char* line;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"5000.25", 5000.25}, {" -12 ", -12.0},  {"+3", 3.0},          {"1e3", 1000.0},
        {"1.5E-2", 0.015},    {"\t7\t", 7.0},    {"0", 0.0},           {"", std::nullopt},
        {"  ", std::nullopt}, {"abc", std::nullopt}, {"5000 ft", std::nullopt},
        {"nan", std::nullopt}, {"inf", std::nullopt}, {"0x10", std::nullopt},
        {"1.2.3", std::nullopt}, {"--1", std::nullopt}, {"+-1", std::nullopt},
        {"true", std::nullopt}, {"-ERR", std::nullopt}, {"5000.25'", std::nullopt},
        {"/> ", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(server::flightgear::ParseValue(c.line), c.expected) << c.line;
    EXPECT_EQ(server::flightgear::GetRequest("/a/b"), "get /a/b\r\n");
}

// ---- X-Plane's datagrams ----

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

std::string Reply(const std::vector<std::pair<int32_t, float>>& pairs, const char* header = "RREF,") {
    std::string out(header, 5);
    for (const auto& [index, value] : pairs) {
        uint32_t bits;
        std::memcpy(&bits, &value, 4);
        for (uint32_t v : {static_cast<uint32_t>(index), bits})
            for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
    }
    return out;
}

TEST(XPlaneParse, BuildsTheRrefRequest) {
    const std::string r = server::xplane::RrefRequest(30, 1, "sim/a/b");
    ASSERT_EQ(r.size(), 413u);
    EXPECT_EQ(r.substr(0, 5), std::string("RREF\0", 5));
    EXPECT_EQ(r.substr(5, 4), std::string("\x1e\0\0\0", 4));
    EXPECT_EQ(r.substr(9, 4), std::string("\x01\0\0\0", 4));
    EXPECT_EQ(r.substr(13, 8), std::string("sim/a/b\0", 8));
    EXPECT_EQ(r.find_first_not_of('\0', 20), std::string::npos);
    // Negative numbers in two's complement; a path too long for the field keeps its zero.
    const std::string cut = server::xplane::RrefRequest(-2, 0x01020304, std::string(500, 'p'));
    ASSERT_EQ(cut.size(), 413u);
    EXPECT_EQ(cut.substr(5, 8), std::string("\xfe\xff\xff\xff\x04\x03\x02\x01", 8));
    EXPECT_EQ(cut[411], 'p');
    EXPECT_EQ(cut[412], '\0');
}

TEST(XPlaneParse, TakesWholePairsBehindTheHeader) {
    struct Case {
        std::string datagram;
        std::optional<size_t> pairs;
    };
    const std::string two = Reply({{0, 5000.5f}, {1, 29.92f}});
    const Case cases[] = {
        {two, 2},
        {Reply({}), 0},
        {Reply({{7, 1.0f}}, std::string("RREF\0", 5).c_str()), 1},
        {"RREF", std::nullopt},
        {"", std::nullopt},
        {"DATA*" + two.substr(5), std::nullopt},
        {"rref," + two.substr(5), std::nullopt},
        {two.substr(0, two.size() - 1), std::nullopt},
        {two + "x", std::nullopt},
        {two.substr(0, 9), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto v = Bytes(c.datagram);
        const auto got = server::xplane::ParseRrefReply(v);
        ASSERT_EQ(got.has_value(), c.pairs.has_value()) << c.datagram.size();
        if (got) {
            EXPECT_EQ(got->size(), *c.pairs);
        }
    }
    const auto v = Bytes(two);
    const auto got = server::xplane::ParseRrefReply(v);
    EXPECT_EQ((*got)[0].index, 0);
    EXPECT_FLOAT_EQ((*got)[0].value, 5000.5f);
    EXPECT_EQ((*got)[1].index, 1);
    EXPECT_FLOAT_EQ((*got)[1].value, 29.92f);
}

// ---- the property server source against a scripted property server ----

// Serves one connection at a time on a fixed port: "data" switches to data mode, "get PATH"
// answers the property's value. Faults are switched on by the test.
class PropertyServer {
public:
    explicit PropertyServer(uint16_t port = 0) {
        EnsureSocketLibrary();
        Listen(port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~PropertyServer() {
        stop_ = true;
        thread_.join();
        Close(listener_);
    }
    uint16_t Port() const { return port_; }
    std::string Sim() const { return "127.0.0.1:" + std::to_string(port_); }

    void SetValue(const std::string& path, const std::string& value) {
        std::lock_guard lock(mutex_);
        values_[path] = value;
    }
    std::atomic<bool> stall{false};       // reads requests, answers none
    std::atomic<int> junkReplies{0};      // the next N replies are junk
    std::atomic<bool> closeNext{false};   // the next request closes the connection
    std::atomic<int> connections{0};
    std::atomic<int> gets{0};
    std::atomic<bool> sawDataFirst{true};  // every connection began with "data"
    std::atomic<bool> overlapped{false};   // a request came before the last was answered

private:
    static plat::SocketLayer& S() { return plat::RealSockets(); }
    static void Close(plat::SocketHandle& h) {
        if (h != plat::kInvalidSocket) S().CloseSocket(h);
        h = plat::kInvalidSocket;
    }
    void Listen(uint16_t port) {
        listener_ = S().Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
        plat::SockAddrIn a;
        a.address = S().InetAddr("127.0.0.1");
        a.port = plat::HostToNet16(port);
        if (S().Bind(listener_, a) != 0 || S().Listen(listener_, 4) != 0 ||
            S().GetSockName(listener_, a) != 0)
            throw std::runtime_error("property server: cannot listen");
        port_ = plat::NetToHost16(a.port);
    }
    bool Readable(plat::SocketHandle h) {
        plat::TimeVal tv{0, 20000};
        return S().Select(h, false, &tv) > 0;
    }
    void Send(plat::SocketHandle h, const std::string& text) {
        S().Send(h, text.data(), static_cast<int>(text.size()), 0);
    }
    void Serve() {
        while (!stop_) {
            if (!Readable(listener_)) continue;
            plat::SocketHandle c = S().Accept(listener_);
            if (c == plat::kInvalidSocket) continue;
            ++connections;
            std::string pending;
            bool first = true;
            bool open = true;
            while (open && !stop_) {
                if (!Readable(c)) continue;
                char buffer[512];
                const int n = S().Recv(c, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                pending.append(buffer, static_cast<size_t>(n));
                size_t end;
                int linesNow = 0;
                while ((end = pending.find('\n')) != std::string::npos) {
                    std::string line = pending.substr(0, end);
                    pending.erase(0, end + 1);
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    if (first && line != "data") sawDataFirst = false;
                    first = false;
                    if (line.rfind("get ", 0) != 0) continue;
                    if (++linesNow > 1) overlapped = true;
                    ++gets;
                    if (closeNext.exchange(false)) {
                        open = false;
                        break;
                    }
                    if (stall) continue;
                    if (junkReplies > 0) {
                        --junkReplies;
                        Send(c, "this is not a number\r\n");
                        continue;
                    }
                    std::string value;
                    {
                        std::lock_guard lock(mutex_);
                        const auto it = values_.find(line.substr(4));
                        if (it != values_.end()) value = it->second;
                    }
                    Send(c, value + "\r\n");
                }
            }
            Close(c);
        }
    }

    plat::SocketHandle listener_ = plat::kInvalidSocket;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::string, std::string> values_;
    std::thread thread_;
};

const std::string kFgAltitude = "/instrumentation/altimeter/indicated-altitude-ft";
const std::string kFgPressure = "/instrumentation/altimeter/setting-hpa";

server::FlightGearSource::Settings FastFg(const std::string& sim, TestLog& log) {
    server::FlightGearSource::Settings s;
    s.sim = sim;
    // Short, but with room for a loaded machine (and Wine): a value must not age out between
    // two rounds only because the test's threads were not scheduled.
    s.staleAfter = 1000ms;
    s.replyTimeout = 500ms;
    s.retryPause = 100ms;
    s.quietTime = 30ms;
    s.log = log.Sink();
    return s;
}

TEST(FlightGearSource, FollowsThePropertiesOneRequestAtATime) {
    PropertyServer fg;
    fg.SetValue(kFgAltitude, "5000.4");
    fg.SetValue(kFgPressure, "1013.25");
    TestLog log;
    server::FlightGearSource source(FastFg(fg.Sim(), log));
    source.Start();
    source.Want(kAltitude);
    source.Want(kPressure);
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kAltitude) == 5000; })) << log.All();
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kPressure) == 16212; })) << log.All();
    EXPECT_EQ(source.Latest({1234, 4, 1}), std::nullopt);

    fg.SetValue(kFgAltitude, "-250.6");
    fg.SetValue(kFgPressure, "990");
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kAltitude) == -251; }));
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kPressure) == 15840; }));

    // 30 rounds a second of two requests each: never faster (a slow machine may make it less).
    const int before = fg.gets;
    std::this_thread::sleep_for(1s);
    const int perSecond = fg.gets - before;
    EXPECT_GE(perSecond, 20);
    EXPECT_LE(perSecond, 64);
    source.Stop();
    EXPECT_TRUE(fg.sawDataFirst);
    EXPECT_FALSE(fg.overlapped);
    EXPECT_EQ(fg.connections, 1);
}

TEST(FlightGearSource, WaitsForAServerThatIsNotThereYetAndLogsItOnce) {
    // A port that nothing listens on: take one, then let it go.
    uint16_t port;
    { PropertyServer probe; port = probe.Port(); }
    TestLog log;
    server::FlightGearSource source(FastFg("127.0.0.1:" + std::to_string(port), log));
    source.Start();
    source.Want(kAltitude);
    std::this_thread::sleep_for(600ms);  // several attempts
    EXPECT_EQ(source.Latest(kAltitude), std::nullopt);
    EXPECT_EQ(log.Count("no property server"), 1) << log.All();

    PropertyServer fg(port);
    fg.SetValue(kFgAltitude, "3500");
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kAltitude) == 3500; })) << log.All();
    EXPECT_EQ(log.Count("receiving values"), 1);
    source.Stop();
}

TEST(FlightGearSource, OutlivesStallsClosesAndJunk) {
    PropertyServer fg;
    fg.SetValue(kFgAltitude, "1200");
    fg.SetValue(kFgPressure, "1000");
    TestLog log;
    server::FlightGearSource source(FastFg(fg.Sim(), log));
    source.Start();
    source.Want(kAltitude);
    source.Want(kPressure);
    ASSERT_TRUE(WaitFor([&] { return source.Latest(kAltitude) == 1200; })) << log.All();

    // Junk in place of replies: ignored, logged once, and the values stay right.
    fg.junkReplies = 5;
    ASSERT_TRUE(WaitFor([&] { return fg.junkReplies == 0; }));
    fg.SetValue(kFgAltitude, "1300");
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kAltitude) == 1300; }));
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kPressure) == 16000; }));
    EXPECT_EQ(log.Count("not a usable value"), 1) << log.All();

    // A stall: the values age out, the source gives up on the connection and makes another.
    fg.stall = true;
    EXPECT_TRUE(WaitFor([&] { return !source.Latest(kAltitude); }));
    EXPECT_TRUE(WaitFor([&] { return fg.connections >= 2; }));
    EXPECT_GE(log.Count("no reply from"), 1);
    fg.stall = false;
    fg.SetValue(kFgAltitude, "1400");
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kAltitude) == 1400; })) << log.All();

    // The server closes: the source connects again and follows.
    const int connections = fg.connections;
    fg.closeNext = true;
    EXPECT_TRUE(WaitFor([&] { return fg.connections > connections; }));
    fg.SetValue(kFgAltitude, "1500");
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kAltitude) == 1500; }));
    EXPECT_EQ(log.Count("closed the connection"), 1) << log.All();
    source.Stop();
}

TEST(FlightGearSource, RefusesABadSimAddress) {
    FakeSocketLayer layer;  // passes through, but never looks up an .invalid name
    for (const char* sim : {"", "127.0.0.1:0", "127.0.0.1:99999", "host.invalid.:5401"}) {
        TestLog log;
        server::FlightGearSource source(FastFg(sim, log));
        EXPECT_THROW(source.Start(), std::runtime_error) << sim;
    }
}

// ---- the X-Plane source against a scripted X-Plane ----

// Answers RREF subscriptions at their frequency with the values the test sets (by dataref);
// can go silent, forget its subscriptions (a restart), and send datagrams of its own.
class XPlanePeer {
public:
    XPlanePeer() {
        EnsureSocketLibrary();
        socket_ = S().Socket(plat::kAfInet, plat::kSockDgram, plat::kIpProtoUdp);
        plat::SockAddrIn a;
        a.address = S().InetAddr("127.0.0.1");
        if (S().Bind(socket_, a) != 0 || S().GetSockName(socket_, a) != 0)
            throw std::runtime_error("xplane peer: cannot bind");
        port_ = plat::NetToHost16(a.port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~XPlanePeer() {
        stop_ = true;
        thread_.join();
        S().CloseSocket(socket_);
    }
    std::string Sim() const { return "127.0.0.1:" + std::to_string(port_); }

    struct Subscription {
        int32_t frequency;
        int32_t index;
        std::string path;
    };
    void SetValue(const std::string& path, float value) {
        std::lock_guard lock(mutex_);
        values_[path] = value;
    }
    std::vector<Subscription> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    void Forget() {
        std::lock_guard lock(mutex_);
        active_.clear();
    }
    void SendRaw(const std::string& bytes) {
        std::lock_guard lock(mutex_);
        if (haveClient_)
            S().SendTo(socket_, bytes.data(), static_cast<int>(bytes.size()), client_);
    }
    std::atomic<bool> silent{false};
    std::atomic<int> repliesSent{0};

private:
    static plat::SocketLayer& S() { return plat::RealSockets(); }
    void Serve() {
        auto nextSend = std::chrono::steady_clock::now();
        while (!stop_) {
            plat::TimeVal tv{0, 2000};
            if (S().Select(socket_, false, &tv) > 0) {
                char buffer[1024];
                plat::SockAddrIn from;
                const int n = S().RecvFrom(socket_, buffer, sizeof buffer, from);
                if (n == 413 && std::memcmp(buffer, "RREF\0", 5) == 0) {
                    Subscription sub;
                    std::memcpy(&sub.frequency, buffer + 5, 4);
                    std::memcpy(&sub.index, buffer + 9, 4);
                    sub.path = std::string(buffer + 13, strnlen(buffer + 13, 400));
                    std::lock_guard lock(mutex_);
                    requests_.push_back(sub);
                    client_ = from;
                    haveClient_ = true;
                    if (sub.frequency == 0) active_.erase(sub.index);
                    else active_[sub.index] = sub;
                }
            }
            const auto now = std::chrono::steady_clock::now();
            if (now < nextSend) continue;
            std::lock_guard lock(mutex_);
            int frequency = 0;
            std::vector<std::pair<int32_t, float>> pairs;
            for (const auto& [index, sub] : active_) {
                frequency = std::max(frequency, sub.frequency);
                const auto it = values_.find(sub.path);
                pairs.push_back({index, it == values_.end() ? 0.0f : it->second});
            }
            if (frequency <= 0 || silent) {
                nextSend = now + 5ms;
                continue;
            }
            const std::string reply = Reply(pairs);
            S().SendTo(socket_, reply.data(), static_cast<int>(reply.size()), client_);
            ++repliesSent;
            nextSend = now + std::chrono::microseconds(1000000 / frequency);
        }
    }

    plat::SocketHandle socket_ = plat::kInvalidSocket;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::string, float> values_;
    std::map<int32_t, Subscription> active_;
    std::vector<Subscription> requests_;
    plat::SockAddrIn client_;
    bool haveClient_ = false;
    std::thread thread_;
};

const std::string kXpAltitude = "sim/cockpit2/gauges/indicators/altitude_ft_pilot";
const std::string kXpPressure = "sim/cockpit2/gauges/actuators/barometer_setting_in_hg_pilot";

server::XPlaneSource::Settings FastXp(const std::string& sim, TestLog& log) {
    server::XPlaneSource::Settings s;
    s.sim = sim;
    s.staleAfter = 1000ms;
    s.silenceBeforeResubscribe = 800ms;
    s.retryPause = 100ms;
    s.log = log.Sink();
    return s;
}

TEST(XPlaneSource, SubscribesFollowsAndUnsubscribes) {
    XPlanePeer xp;
    xp.SetValue(kXpAltitude, 5000.4f);
    xp.SetValue(kXpPressure, 29.92f);
    TestLog log;
    server::XPlaneSource source(FastXp(xp.Sim(), log));
    source.Start();
    source.Want(kAltitude);
    source.Want(kPressure);
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kAltitude) == 5000; })) << log.All();
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kPressure) == 16211; })) << log.All();
    EXPECT_EQ(source.Latest({1234, 4, 1}), std::nullopt);
    xp.SetValue(kXpAltitude, 5100.0f);
    xp.SetValue(kXpPressure, 30.12f);  // 1019.98 hPa
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kAltitude) == 5100; }));
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kPressure) == 16320; }));

    // The peer answers at the asked 30 a second (fewer on a slow machine, never more).
    const int before = xp.repliesSent;
    std::this_thread::sleep_for(1s);
    EXPECT_GE(xp.repliesSent - before, 10);
    EXPECT_LE(xp.repliesSent - before, 32);

    source.Stop();
    // The unsubscriptions are datagrams on their way.
    EXPECT_TRUE(WaitFor([&] {
        int zeros = 0;
        for (const auto& r : xp.Requests()) zeros += r.frequency == 0;
        return zeros == 2;
    }));
    const auto requests = xp.Requests();
    std::map<std::string, std::vector<int32_t>> frequencies;
    for (const auto& r : requests) frequencies[r.path].push_back(r.frequency);
    ASSERT_EQ(frequencies.size(), 2u);
    for (const auto& path : {kXpAltitude, kXpPressure}) {
        ASSERT_GE(frequencies[path].size(), 2u) << path;
        EXPECT_EQ(frequencies[path].front(), 30) << path;
        EXPECT_EQ(frequencies[path].back(), 0) << path;  // unsubscribed at Stop
    }
}

TEST(XPlaneSource, ResubscribesAfterSilenceAndIgnoresMalformedDatagrams) {
    XPlanePeer xp;
    xp.SetValue(kXpAltitude, 800.0f);
    xp.SetValue(kXpPressure, 29.92f);
    TestLog log;
    server::XPlaneSource source(FastXp(xp.Sim(), log));
    source.Start();
    source.Want(kAltitude);
    source.Want(kPressure);
    ASSERT_TRUE(WaitFor([&] { return source.Latest(kAltitude) == 800; })) << log.All();

    // Short, malformed and stray datagrams among the good ones change nothing.
    const std::string good = Reply({{0, 900.0f}});
    for (const std::string& bad :
         {std::string("RRE"), std::string(), good.substr(0, good.size() - 3), good + "zz",
          std::string("DATA*") + good.substr(5), Reply({{5, 123.0f}}), Reply({{-1, 1.0f}}),
          Reply({{0, std::numeric_limits<float>::quiet_NaN()}}), Reply({{1, -3.0f}}),
          Reply({{0, 1e20f}}), std::string(3000, 'R')})
        xp.SendRaw(bad);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(source.Latest(kAltitude), 800);
    EXPECT_EQ(source.Latest(kPressure), 16211);
    EXPECT_EQ(log.Count("ignoring"), 1) << log.All();

    // X-Plane restarts: it forgets the subscriptions and is silent; the values age out, the
    // source says so once and subscribes again until it answers.
    const size_t requestsBefore = xp.Requests().size();
    xp.Forget();
    xp.silent = true;
    EXPECT_TRUE(WaitFor([&] { return !source.Latest(kAltitude); }));
    std::this_thread::sleep_for(500ms);
    EXPECT_GE(xp.Requests().size(), requestsBefore + 4);  // both items, several times
    EXPECT_EQ(log.Count("no values from"), 1) << log.All();
    xp.SetValue(kXpAltitude, 950.0f);
    xp.silent = false;
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kAltitude) == 950; })) << log.All();
    EXPECT_EQ(source.Latest(kPressure), 16211);
    EXPECT_EQ(log.Count("receiving values"), 2);
    source.Stop();
}

TEST(XPlaneSource, IgnoresDatagramsFromAnotherSender) {
    XPlanePeer xp;
    XPlanePeer stranger;
    xp.SetValue(kXpAltitude, 100.0f);
    TestLog log;
    server::XPlaneSource source(FastXp(xp.Sim(), log));
    source.Start();
    source.Want(kAltitude);
    ASSERT_TRUE(WaitFor([&] { return source.Latest(kAltitude) == 100; })) << log.All();
    // The stranger sends well-formed replies to the source's port.
    plat::SocketHandle s = plat::RealSockets().Socket(plat::kAfInet, plat::kSockDgram,
                                                      plat::kIpProtoUdp);
    plat::SockAddrIn to;
    to.address = plat::RealSockets().InetAddr("127.0.0.1");
    to.port = plat::HostToNet16(source.LocalPort());
    const std::string forged = Reply({{0, 66666.0f}});
    for (int i = 0; i < 20; ++i) {
        plat::RealSockets().SendTo(s, forged.data(), static_cast<int>(forged.size()), to);
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(source.Latest(kAltitude), 100);
    }
    plat::RealSockets().CloseSocket(s);
    EXPECT_EQ(log.Count("which is not"), 1) << log.All();
    source.Stop();
}

}  // namespace

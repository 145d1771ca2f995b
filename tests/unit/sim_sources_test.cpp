// The network simulator sources: the item table, the two parsers, and each source against a
// scripted peer of its own on 127.0.0.1 with real sockets (tests/fakes: a property server that
// can stall, close, come back and send junk; an X-Plane that answers subscriptions, goes silent,
// forgets them and sends malformed datagrams).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_property_server.h"
#include "fakes/fake_socket_layer.h"
#include "fakes/fake_xplane.h"
#include "platform/sockets.h"
#include "server/sim_items.h"
#include "server/network_sim_helpers.h"
#include "server/flightgear_source.h"
#include "server/sources.h"
#include "server/xplane_source.h"

namespace {

using namespace std::chrono_literals;
using server::Item;

const Item kAltitude{13092, 4, 1};
const Item kPressure{816, 2, 6};
const Item kLights{3340, 2, 6};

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
        {{3340, 2, 6}, true},   {{3340, 2, 1}, true},  {{3340, 4, 6}, false},
        {{3341, 1, 6}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(server::FindSimItem(c.item) != nullptr, c.known)
            << c.item.offset << "," << c.item.size << "," << c.item.type;
}

TEST(SimItems, ConvertsRoundsAndRejectsWhatIsNoValue) {
    const server::SimItem& altitude = *server::FindSimItem(kAltitude);
    const server::SimItem& pressure = *server::FindSimItem(kPressure);
    const server::SimItem& lights = *server::FindSimItem(kLights);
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
        // the panel lights' dimmer: the lights bit above 0.05, whatever the scale
        {&lights, lights.flightgearScale, 0.0, 0},
        {&lights, lights.flightgearScale, 0.05, 0},
        {&lights, lights.xplaneScale, 0.0501, 32},
        {&lights, lights.xplaneScale, 1.0, 32},
        {&lights, lights.xplaneScale, 3.5, 32},
        {&lights, lights.xplaneScale, -1.0, 0},
        {&lights, lights.flightgearScale, nan, std::nullopt},
        {&lights, lights.flightgearScale, inf, std::nullopt},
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

TEST(FlightGearParse, BuildsTheSetRequest) {
    EXPECT_EQ(server::flightgear::SetRequest("/instrumentation/altimeter/setting-hpa", 1014.0),
              "set /instrumentation/altimeter/setting-hpa 1014\r\n");
    EXPECT_EQ(server::flightgear::SetRequest("/a", 1013.25), "set /a 1013.25\r\n");
    EXPECT_EQ(server::flightgear::SetRequest("/a", -0.5), "set /a -0.5\r\n");
}

TEST(FlightGearParse, TellsTheLinesOfTheInteractiveMode) {
    using Kind = server::flightgear::PropertyLine::Kind;
    struct Case {
        const char* line;
        Kind kind;
        const char* path;
        const char* value;
    };
    const Case cases[] = {
        {"/a/b = '5000.25' (double)", Kind::kReply, "/a/b", "5000.25"},
        {"/> /a/b = '' (unknown)", Kind::kReply, "/a/b", ""},
        {"/> /> /sim/x = 'true' (bool)", Kind::kReply, "/sim/x", "true"},
        {"/a/b = 'it's' (string)", Kind::kReply, "/a/b", "it's"},
        {"/a/b=4661.378136", Kind::kPush, "/a/b", "4661.378136"},
        {"/a/b=", Kind::kPush, "/a/b", ""},
        {"subscribe /a/b", Kind::kEcho, "/a/b", ""},
        {"/> subscribe /a/b", Kind::kEcho, "/a/b", ""},
        {"Error:Tied properties cannot register listeners", Kind::kError, "",
         "Tied properties cannot register listeners"},
        {"/> ", Kind::kBlank, "", ""},
        {"", Kind::kBlank, "", ""},
        {"12345", Kind::kJunk, "", ""},
        {"5000.25", Kind::kJunk, "", ""},
        {"a/b=5", Kind::kJunk, "", ""},
        {"/a b=5", Kind::kJunk, "", ""},
        {"/a/b = '5' double", Kind::kJunk, "", ""},
        {"/a/b = 5 (double)", Kind::kJunk, "", ""},
        {"subscribe", Kind::kJunk, "", ""},
        {"Unknown command", Kind::kJunk, "", ""},
    };
    for (const Case& c : cases) {
        const auto got = server::flightgear::ParsePropertyLine(c.line);
        EXPECT_EQ(got.kind, c.kind) << c.line;
        EXPECT_EQ(got.path, c.path) << c.line;
        EXPECT_EQ(got.value, c.value) << c.line;
    }
    EXPECT_EQ(server::flightgear::SubscribeRequest("/a/b"), "subscribe /a/b\r\n");
}

// ---- X-Plane's datagrams ----

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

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

TEST(XPlaneParse, BuildsTheDrefRequest) {
    const std::string path = "sim/cockpit2/gauges/actuators/barometer_setting_in_hg_pilot";
    const std::string d = server::xplane::DrefRequest(29.92f, path);
    ASSERT_EQ(d.size(), 509u);
    EXPECT_EQ(d.substr(0, 5), std::string("DREF\0", 5));
    float value = 0;
    std::memcpy(&value, d.data() + 5, 4);  // little-endian, as on every target here
    EXPECT_EQ(value, 29.92f);
    EXPECT_EQ(d.substr(9, path.size()), path);
    EXPECT_EQ(d.find_first_not_of('\0', 9 + path.size()), std::string::npos);
    const std::string cut = server::xplane::DrefRequest(1.0f, std::string(600, 'p'));
    ASSERT_EQ(cut.size(), 509u);
    EXPECT_EQ(cut[507], 'p');
    EXPECT_EQ(cut[508], '\0');
}

TEST(XPlaneParse, TakesWholePairsBehindTheHeader) {
    struct Case {
        std::string datagram;
        std::optional<size_t> pairs;
    };
    const std::string two = XPlaneReply({{0, 5000.5f}, {1, 29.92f}});
    const Case cases[] = {
        {two, 2},
        {XPlaneReply({}), 0},
        {XPlaneReply({{7, 1.0f}}, std::string("RREF\0", 5).c_str()), 1},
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

const std::string kFgAltitude = "/instrumentation/altimeter/indicated-altitude-ft";
const std::string kFgPressure = "/instrumentation/altimeter/setting-hpa";

server::FlightGearSource::Settings FastFg(const std::string& sim, TestLog& log,
                                          std::chrono::milliseconds hold = 1000ms) {
    server::FlightGearSource::Settings s;
    s.sim = sim;
    // Short, but with room for a loaded machine (and Wine): a value must not age out between
    // two rounds only because the test's threads were not scheduled.
    s.hold = hold;
    s.replyTimeout = 500ms;
    s.retryPause = 100ms;
    s.log = log.Sink();
    return s;
}

TEST(FlightGearSource, SubscribesAndAsksAllInOneWriteAtItsOwnRate) {
    PropertyServer fg;
    fg.SetValue(kFgAltitude, "5000.4");
    fg.SetValue(kFgPressure, "1013.25");
    fg.SetValue(PropertyServer::kRunning, "true");
    TestLog log;
    server::FlightGearSource source(FastFg(fg.Sim(), log));
    source.Start();
    source.Want(kAltitude);
    source.Want(kPressure);
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kAltitude) == 5000; })) << log.All();
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kPressure) == 16212; })) << log.All();
    EXPECT_EQ(source.Latest({1234, 4, 1}), std::nullopt);
    // The altitude subscribed once; the tied pressure setting, which FlightGear would refuse
    // with an alert on its console, never: the rounds read it.
    EXPECT_TRUE(WaitFor([&] { return fg.subscriptions == 1; }));

    fg.SetValue(kFgAltitude, "-250.6");
    fg.SetValue(kFgPressure, "990");
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kAltitude) == -251; }));
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kPressure) == 15840; }));

    // 30 rounds a second of three requests each, all of a round in one write, the next round
    // only after the last was answered: never faster (a slow machine may make it less).
    const int rounds = fg.rounds, gets = fg.gets;
    std::this_thread::sleep_for(1s);
    EXPECT_GE(fg.rounds - rounds, 15);
    EXPECT_LE(fg.rounds - rounds, 32);
    EXPECT_EQ(fg.gets - gets, 3 * (fg.rounds - rounds));
    source.Stop();
    EXPECT_FALSE(fg.sawData);
    EXPECT_EQ(fg.connections, 1);
    EXPECT_EQ(fg.subscriptions, 1);
}

TEST(FlightGearSource, FollowsPushesBetweenRounds) {
    // Once the first round is answered, the property server answers no more rounds (the source
    // waits for the round in flight up to its reply bound): what arrives then came as pushes.
    PropertyServer fg;
    fg.SetValue(kFgAltitude, "1000");
    TestLog log;
    server::FlightGearSource::Settings settings = FastFg(fg.Sim(), log, 10000ms);
    settings.replyTimeout = 10000ms;
    server::FlightGearSource source(std::move(settings));
    source.Start();
    source.Want(kAltitude);
    ASSERT_TRUE(WaitFor([&] { return source.Latest(kAltitude) == 1000; })) << log.All();
    ASSERT_TRUE(WaitFor([&] { return fg.subscriptions == 1; }));
    fg.ignoreGets = true;
    for (const int feet : {990, 980, 970}) {
        fg.SetValue(kFgAltitude, std::to_string(feet));
        EXPECT_TRUE(WaitFor([&] { return source.Latest(kAltitude) == feet; }, 5s)) << feet;
    }
    EXPECT_EQ(fg.connections, 1);
    source.Stop();
}

const std::string kFgLights = "/controls/lighting/instruments-norm";

TEST(FlightGearSource, TheLightsWordFollowsThePanelLightsDimmer) {
    PropertyServer fg;
    fg.SetValue(kFgAltitude, "1000");
    TestLog log;
    server::FlightGearSource source(FastFg(fg.Sim(), log));
    source.Start();
    source.Want(kLights);
    // An aircraft without the property: its empty value is lights off, not junk.
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kLights) == 0; })) << log.All();
    // The dimmer is watched (it is not tied): subscribed once.
    EXPECT_TRUE(WaitFor([&] { return fg.subscriptions == 1; }));
    const struct {
        const char* value;
        int64_t word;
    } steps[] = {{"0.8", 32}, {"0.03", 0}, {"0.06", 32}, {"0.05", 0},
                 {"true", 32}, {"false", 0}, {"1", 32}, {"", 0}};
    for (const auto& step : steps) {
        fg.SetValue(kFgLights, step.value);
        EXPECT_TRUE(WaitFor([&] { return source.Latest(kLights) == step.word; }))
            << "'" << step.value << "' " << log.All();
    }
    EXPECT_EQ(log.Count("not usable"), 0) << log.All();
    // Junk in the property keeps the last word and is logged.
    fg.SetValue(kFgLights, "0.9");
    ASSERT_TRUE(WaitFor([&] { return source.Latest(kLights) == 32; }));
    fg.SetValue(kFgLights, "bright");
    EXPECT_TRUE(WaitFor([&] { return log.Count("not usable") == 1; })) << log.All();
    EXPECT_EQ(source.Latest(kLights), 32);
    EXPECT_EQ(source.Latest({3340, 2, 1}), 32);  // signed, the same bit
    EXPECT_EQ(fg.subscriptions, 1);
    source.Stop();
}

TEST(FlightGearSource, WithholdsValuesUntilTheFlightModelRuns) {
    PropertyServer fg;
    fg.SetValue(kFgAltitude, "0");
    fg.SetValue(kFgPressure, "1013.25");
    fg.SetValue(PropertyServer::kRunning, "false");
    TestLog log;
    server::FlightGearSource source(FastFg(fg.Sim(), log));
    source.Start();
    source.Want(kAltitude);
    source.Want(kPressure);
    ASSERT_TRUE(WaitFor([&] { return fg.rounds >= 5; }));
    EXPECT_EQ(source.Latest(kAltitude), std::nullopt);
    EXPECT_EQ(source.Latest(kPressure), std::nullopt);
    EXPECT_FALSE(source.HasValues());
    // Connected all the same: the link says why there are none.
    const server::SourceLink link = source.Link();
    EXPECT_TRUE(link.connected);
    EXPECT_FALSE(link.newestValue);
    EXPECT_NE(link.text.find("not running"), std::string::npos) << link.text;
    EXPECT_EQ(log.Count("not running yet"), 1) << log.All();

    fg.SetValue(kFgAltitude, "4500");
    fg.SetValue(PropertyServer::kRunning, "true");
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kAltitude) == 4500; })) << log.All();
    EXPECT_TRUE(source.HasValues());
    // A reset: the flight model stops again, and its values count as none at once.
    fg.SetValue(PropertyServer::kRunning, "false");
    EXPECT_TRUE(WaitFor([&] { return !source.Latest(kAltitude); }));
    EXPECT_FALSE(source.HasValues());
    source.Stop();
}

TEST(FlightGearSource, IgnoresUnaskedLinesAndJunk) {
    PropertyServer fg;
    fg.SetValue(kFgAltitude, "1200");
    fg.SetValue(kFgPressure, "1000");
    TestLog log;
    server::FlightGearSource source(FastFg(fg.Sim(), log, 5000ms));
    source.Start();
    source.Want(kAltitude);
    source.Want(kPressure);
    ASSERT_TRUE(WaitFor([&] { return source.Latest(kAltitude) == 1200; })) << log.All();

    // Lines no request asked for, a number among them and one cut in two deliveries, and junk
    // in place of replies: none of them is a value. A round that junk left unanswered is asked
    // again after the reply bound; the values stay right throughout.
    fg.stall = true;
    std::this_thread::sleep_for(100ms);
    fg.SendLine("12345\r\n");
    fg.SendLine("123");
    fg.SendLine("45\r\n-ERR\r\n");
    fg.stall = false;
    fg.junkReplies = 5;
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
        const auto altitude = source.Latest(kAltitude);
        ASSERT_TRUE(altitude == 1200) << (altitude ? *altitude : -1);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(fg.junkReplies, 0);
    fg.SetValue(kFgAltitude, "1300");
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kAltitude) == 1300; }));
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kPressure) == 16000; }));
    const int junkLogged = log.Count("none of the property server's answers");
    EXPECT_GE(junkLogged, 1) << log.All();
    EXPECT_LE(junkLogged, fg.connections) << log.All();  // once per connection
    source.Stop();
}

TEST(FlightGearSource, DropsAPeerThatSendsAnEndlessLine) {
    PropertyServer fg;
    fg.SetValue(kFgAltitude, "800");
    TestLog log;
    server::FlightGearSource source(FastFg(fg.Sim(), log));
    source.Start();
    source.Want(kAltitude);
    ASSERT_TRUE(WaitFor([&] { return source.Latest(kAltitude) == 800; })) << log.All();
    fg.endless = true;
    EXPECT_TRUE(WaitFor([&] { return fg.connections >= 3; })) << log.All();
    EXPECT_EQ(log.Count("sent a line of more than"), 1) << log.All();
    fg.endless = false;
    fg.SetValue(kFgAltitude, "700");
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kAltitude) == 700; })) << log.All();
    source.Stop();
}

TEST(FlightGearSource, OutlivesStallsAndCloses) {
    PropertyServer fg;
    fg.SetValue(kFgAltitude, "1200");
    TestLog log;
    server::FlightGearSource source(FastFg(fg.Sim(), log));
    source.Start();
    source.Want(kAltitude);
    ASSERT_TRUE(WaitFor([&] { return source.Latest(kAltitude) == 1200; })) << log.All();

    // A stall of several reply bounds, whose requests are lost: the source says so once,
    // asks again on the same connection, and follows as soon as the property server answers.
    fg.stall = true;
    EXPECT_TRUE(WaitFor([&] { return log.Count("no reply from") == 1; })) << log.All();
    const int gets = fg.gets;
    EXPECT_TRUE(WaitFor([&] { return fg.gets >= gets + 2; }));  // asked again, not reconnected
    fg.stall = false;
    fg.SetValue(kFgAltitude, "1400");
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kAltitude) == 1400; })) << log.All();
    EXPECT_EQ(fg.connections, 1) << log.All();
    EXPECT_EQ(log.Count("no reply from"), 1) << log.All();

    // The server closes: the source connects again and follows.
    const int connections = fg.connections;
    fg.closeNext = true;
    EXPECT_TRUE(WaitFor([&] { return fg.connections > connections; }));
    fg.SetValue(kFgAltitude, "1500");
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kAltitude) == 1500; }));
    EXPECT_EQ(log.Count("closed the connection"), 1) << log.All();
    source.Stop();
}

// ---- the X-Plane source against a scripted X-Plane ----

const std::string kXpAltitude = "sim/cockpit2/gauges/indicators/altitude_ft_pilot";
const std::string kXpPressure = "sim/cockpit2/gauges/actuators/barometer_setting_in_hg_pilot";

server::XPlaneSource::Settings FastXp(const std::string& sim, TestLog& log,
                                      std::chrono::milliseconds hold = 1000ms) {
    server::XPlaneSource::Settings s;
    s.sim = sim;
    s.hold = hold;
    s.replyPort = 0;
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
    // Nothing asked yet, so X-Plane is not asked either.
    EXPECT_FALSE(source.Link().connected);
    EXPECT_NE(source.Link().text.find("once a gauge asks"), std::string::npos);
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

TEST(XPlaneSource, TheLightsWordFollowsTheFirstInstrumentBrightnessRatio) {
    const std::string kXpLights = "sim/cockpit2/switches/instrument_brightness_ratio[0]";
    XPlanePeer xp;
    xp.SetValue(kXpLights, 0.0f);
    TestLog log;
    server::XPlaneSource source(FastXp(xp.Sim(), log));
    source.Start();
    source.Want(kLights);
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kLights) == 0; })) << log.All();
    for (const auto& [ratio, word] : {std::pair{0.75f, 32}, {0.04f, 0}, {0.051f, 32}, {0.0f, 0}}) {
        xp.SetValue(kXpLights, ratio);
        // Clang before 16 captures no structured binding: the lambda takes a copy.
        EXPECT_TRUE(WaitFor([&, want = word] { return source.Latest(kLights) == want; }))
            << ratio << " " << log.All();
    }
    source.Stop();
    // Asked by that path, element 0 of the array, and unsubscribed at Stop.
    EXPECT_TRUE(WaitFor([&] {
        const auto requests = xp.Requests();
        return !requests.empty() && requests.back().frequency == 0;
    }));
    for (const auto& r : xp.Requests()) EXPECT_EQ(r.path, kXpLights);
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
    const std::string good = XPlaneReply({{0, 900.0f}});
    for (const std::string& bad :
         {std::string("RRE"), std::string(), good.substr(0, good.size() - 3), good + "zz",
          std::string("DATA*") + good.substr(5), XPlaneReply({{5, 123.0f}}),
          XPlaneReply({{-1, 1.0f}}), XPlaneReply({{0, std::numeric_limits<float>::quiet_NaN()}}),
          XPlaneReply({{1, -3.0f}}), XPlaneReply({{0, 1e20f}}), std::string(3000, 'R')})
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
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kPressure) == 16211; })) << log.All();
    // The source logs the state just after it stores the values.
    EXPECT_TRUE(WaitFor([&] { return log.Count("receiving values") >= 2; })) << log.All();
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
    const std::string forged = XPlaneReply({{0, 66666.0f}});
    for (int i = 0; i < 20; ++i) {
        plat::RealSockets().SendTo(s, forged.data(), static_cast<int>(forged.size()), to);
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(source.Latest(kAltitude), 100);
    }
    plat::RealSockets().CloseSocket(s);
    EXPECT_EQ(log.Count("which is not"), 1) << log.All();
    source.Stop();
}

// ---- what both network sources share: the hold, the status, the --sim message ----

// A simulator of either kind, as the shared tests drive it.
struct SimPeer {
    virtual ~SimPeer() = default;
    virtual std::string Sim() const = 0;
    virtual void SetAltitude(int feet) = 0;
    virtual void Silence(bool on) = 0;  // a stall: the simulator answers nothing
};

struct FlightGearPeer final : SimPeer {
    PropertyServer fg;
    std::string Sim() const override { return fg.Sim(); }
    void SetAltitude(int feet) override { fg.SetValue(kFgAltitude, std::to_string(feet)); }
    void Silence(bool on) override { fg.stall = on; }
};

struct XPlaneSim final : SimPeer {
    XPlanePeer xp;
    std::string Sim() const override { return xp.Sim(); }
    void SetAltitude(int feet) override { xp.SetValue(kXpAltitude, static_cast<float>(feet)); }
    void Silence(bool on) override { xp.silent = on; }
};

struct Flavour {
    const char* name;
    uint16_t defaultPort;
    std::function<std::unique_ptr<SimPeer>()> peer;
    std::function<std::unique_ptr<server::NetworkSource>(const std::string& sim,
                                                         std::chrono::milliseconds hold,
                                                         TestLog& log)>
        source;
    std::unique_ptr<server::Source> (*make)(const server::SourceSettings&);
};

const Flavour kFlavours[] = {
    {"flightgear", server::FlightGearSource::kDefaultPort,
     [] { return std::make_unique<FlightGearPeer>(); },
     [](const std::string& sim, std::chrono::milliseconds hold, TestLog& log) {
         auto s = FastFg(sim, log, hold);
         // The stall outlasts the reply bound: the source asks again, the values stay.
         s.replyTimeout = 300ms;
         return std::make_unique<server::FlightGearSource>(std::move(s));
     },
     server::MakeFlightGearSource},
    {"xplane", server::XPlaneSource::kDefaultPort, [] { return std::make_unique<XPlaneSim>(); },
     [](const std::string& sim, std::chrono::milliseconds hold, TestLog& log) {
         auto s = FastXp(sim, log, hold);
         s.silenceBeforeResubscribe = 300ms;
         return std::make_unique<server::XPlaneSource>(std::move(s));
     },
     server::MakeXPlaneSource},
};

class NetworkSources : public ::testing::TestWithParam<Flavour> {};

TEST_P(NetworkSources, HoldValuesOverAStallThenHaveNone) {
    const Flavour& f = GetParam();
    const auto peer = f.peer();
    peer->SetAltitude(3000);
    TestLog log;
    const auto hold = 1500ms;
    const auto source = f.source(peer->Sim(), hold, log);
    EXPECT_FALSE(source->HasValues());  // nothing came yet
    source->Start();
    source->Want(kAltitude);
    ASSERT_TRUE(WaitFor([&] { return source->Latest(kAltitude) == 3000; })) << log.All();
    EXPECT_TRUE(source->HasValues());

    // A stall shorter than the hold: the last value stays the answer throughout.
    peer->Silence(true);
    const auto stalled = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - stalled < 700ms) {
        EXPECT_EQ(source->Latest(kAltitude), 3000);
        EXPECT_TRUE(source->HasValues());
        std::this_thread::sleep_for(20ms);
    }
    // Longer than the hold: none, and the source says it has no values.
    EXPECT_TRUE(WaitFor([&] { return !source->Latest(kAltitude); }));
    EXPECT_GE(std::chrono::steady_clock::now() - stalled, hold - 100ms);
    EXPECT_FALSE(source->HasValues());
    // The simulator comes back: values again.
    peer->SetAltitude(3100);
    peer->Silence(false);
    EXPECT_TRUE(WaitFor([&] { return source->Latest(kAltitude) == 3100; })) << log.All();
    EXPECT_TRUE(source->HasValues());
    source->Stop();
}

TEST_P(NetworkSources, TellWhetherTheSimulatorIsConnected) {
    const Flavour& f = GetParam();
    auto peer = f.peer();
    peer->SetAltitude(3000);
    const std::string sim = peer->Sim();
    TestLog log;
    // Values held for longer than the test: the link, not the values, says the peer is gone.
    const auto source = f.source(sim, 60000ms, log);
    source->Start();
    source->Want(kAltitude);
    ASSERT_TRUE(WaitFor([&] { return source->Latest(kAltitude) == 3000; })) << log.All();
    ASSERT_TRUE(WaitFor([&] { return source->Link().connected; })) << source->Link().text;
    const server::SourceLink link = source->Link();
    EXPECT_NE(link.text.find(sim), std::string::npos) << link.text;
    ASSERT_TRUE(link.newestValue);
    EXPECT_LE(*link.newestValue, std::chrono::steady_clock::now());

    peer.reset();
    EXPECT_TRUE(WaitFor([&] { return !source->Link().connected; })) << source->Link().text;
    const server::SourceLink gone = source->Link();
    EXPECT_TRUE(source->HasValues());
    EXPECT_NE(gone.text.find(sim), std::string::npos) << gone.text;
    ASSERT_TRUE(gone.newestValue);
    EXPECT_GE(*gone.newestValue, *link.newestValue);
    source->Stop();
}

TEST_P(NetworkSources, RefuseABadSimWithOneMessage) {
    const Flavour& f = GetParam();
    for (const char* sim : {"", ":5401", "127.0.0.1:0", "127.0.0.1:99999", "h:1:2", "h:54x"}) {
        const std::string expected =
            server::NetworkSource::BadSimMessage(f.name, f.defaultPort, sim);
        EXPECT_NE(expected.find(std::string("'") + sim + "'"), std::string::npos);
        TestLog log;
        const auto source = f.source(sim, 1000ms, log);
        try {
            source->Start();
            ADD_FAILURE() << f.name << " started with --sim " << sim;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), expected);
        }
        server::SourceSettings settings;
        settings.options["sim"] = sim;
        try {
            f.make(settings);
            ADD_FAILURE() << f.name << " was made with --sim " << sim;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), expected);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Both, NetworkSources, ::testing::ValuesIn(kFlavours),
                         [](const ::testing::TestParamInfo<Flavour>& info) {
                             return std::string(info.param.name);
                         });

TEST(XPlaneSource, RepliesComeToTheReplyPort) {
    // The port of --reply-port, fixed so that a firewall rule can name it; a port that is taken
    // is refused at Start with a message that names the option.
    plat::SocketHandle probe = plat::RealSockets().Socket(plat::kAfInet, plat::kSockDgram,
                                                          plat::kIpProtoUdp);
    plat::SockAddrIn a;
    ASSERT_EQ(plat::RealSockets().Bind(probe, a), 0);
    ASSERT_EQ(plat::RealSockets().GetSockName(probe, a), 0);
    const uint16_t port = plat::NetToHost16(a.port);
    plat::RealSockets().CloseSocket(probe);  // free again: the source takes it

    XPlanePeer xp;
    xp.SetValue(kXpAltitude, 1234.0f);
    TestLog log;
    auto settings = FastXp(xp.Sim(), log);
    settings.replyPort = port;
    server::XPlaneSource source(settings);
    source.Start();
    EXPECT_EQ(source.LocalPort(), port);
    EXPECT_EQ(log.Count("replies to UDP port " + std::to_string(port)), 1) << log.All();
    source.Want(kAltitude);
    EXPECT_TRUE(WaitFor([&] { return source.Latest(kAltitude) == 1234; })) << log.All();

    server::XPlaneSource second(settings);
    try {
        second.Start();
        ADD_FAILURE() << "a second source bound the same port";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("--reply-port"), std::string::npos) << e.what();
    }
    source.Stop();

    for (const char* bad : {"65536", "-1", "x", ""}) {
        server::SourceSettings options;
        options.options["reply-port"] = bad;
        EXPECT_THROW(server::MakeXPlaneSource(options), std::runtime_error) << bad;
    }
    server::SourceSettings none;
    EXPECT_NO_THROW(server::MakeXPlaneSource(none));
}

}  // namespace

// The cockpit server's request form, type codes, --allow networks and command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/demo_source.h"
#include "server/item.h"
#include "server/options.h"
#include "server/writes.h"
#include "simdata/flight_script.h"

namespace server {
namespace {

TEST(ServerItems, RequestsOfTheProtocolFormAndNothingElse) {
    struct Case {
        std::string text;
        std::optional<Item> item;
    };
    const Case cases[] = {
        {"13092,4,1", Item{13092, 4, 1}},
        {"816,2,6", Item{816, 2, 6}},
        {"-5,4,1", Item{-5, 4, 1}},
        {"0,0,0", Item{0, 0, 0}},
        {"0816,02,06", Item{816, 2, 6}},  // leading zeros are still decimal numbers
        {"2147483647,8,6", Item{2147483647, 8, 6}},
        {"-2147483648,1,1", Item{-2147483647 - 1, 1, 1}},
        {"2147483648,4,1", std::nullopt},  // beyond 32 bits
        {"1,4294967297,1", std::nullopt},
        {"", std::nullopt},
        {"13092", std::nullopt},
        {"13092,4", std::nullopt},
        {"13092,4,1,", std::nullopt},
        {"13092,4,1,7", std::nullopt},
        {" 13092,4,1", std::nullopt},
        {"13092,4,1 ", std::nullopt},
        {"13092,-4,1", std::nullopt},  // only the offset takes a sign
        {"+13092,4,1", std::nullopt},
        {"-,4,1", std::nullopt},
        {"0x3324,4,1", std::nullopt},
        {"13092,,1", std::nullopt},
        {"abc", std::nullopt},
        {std::string("13\x01" "092,4,1"), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseRequest(c.text), c.item) << c.text;
}

TEST(ServerItems, ServedSizesAndTypes) {
    for (int32_t size : {1, 2, 4, 8})
        for (int32_t type : {1, 6}) EXPECT_TRUE(IsServedItem({816, size, type})) << size << type;
    for (const Item& item : {Item{816, 0, 1}, Item{816, 3, 1}, Item{816, 16, 6}, Item{816, 2, 0},
                             Item{816, 2, 2}, Item{816, 2, 7}, Item{-1, 4, 1}})
        EXPECT_FALSE(IsServedItem(item)) << item.offset << "," << item.size << "," << item.type;
}

TEST(ServerItems, TypeCodesReadTheBytesLittleEndian) {
    const uint8_t bytes[8] = {0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};  // -250 in 4 bytes
    const uint8_t max[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint8_t pressure[8] = {0x50, 0x3F, 0x11, 0x22, 0, 0, 0, 0};  // 16208 in 2 bytes
    struct Case {
        const uint8_t* bytes;
        Item item;
        int64_t value;
    };
    const Case cases[] = {
        {bytes, {0, 4, 1}, -250},
        {bytes, {0, 4, 6}, 4294967046},
        {bytes, {0, 1, 1}, 6},
        {bytes, {0, 2, 1}, -250},
        {bytes, {0, 2, 6}, 65286},
        {bytes, {0, 8, 1}, -250},
        {pressure, {0, 2, 6}, 16208},
        {pressure, {0, 2, 1}, 16208},
        {pressure, {0, 4, 6}, 0x22113F50},
        {max, {0, 8, 6}, std::numeric_limits<int64_t>::max()},  // above int64: the largest
        {max, {0, 1, 1}, -1},
        {max, {0, 1, 6}, 255},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecodeItem(c.bytes, c.item), c.value)
            << c.item.size << " bytes, type " << c.item.type;
    EXPECT_EQ(ItemValue(-250, {13092, 4, 1}), -250);
    EXPECT_EQ(ItemValue(-250, {13092, 2, 6}), 65286);
    EXPECT_EQ(ItemValue(70000, {816, 2, 6}), 70000 - 65536);
    EXPECT_EQ(ItemValue(16208, {816, 2, 6}), 16208);
}

TEST(ServerItems, DemoSourceIsAnOffsetSpaceWithTheFlightInIt) {
    SourceSettings settings;
    settings.options = {{"altitude", "-250"}, {"pressure", "16208"}};
    auto source = MakeDemoSource(settings);
    source->Start();
    struct Case {
        Item item;
        int64_t value;
    };
    const Case cases[] = {
        {{13092, 4, 1}, -250},
        {{13092, 4, 6}, 4294967046},
        {{13092, 2, 6}, 65286},
        {{13093, 1, 6}, 255},  // the second byte of the altitude
        {{816, 2, 6}, 16208},
        {{817, 1, 6}, 0x3F},
        {{816, 4, 6}, 16208},  // 0x0332 and 0x0333 hold nothing
        {{13090, 4, 6}, int64_t{0x06} << 16 | int64_t{0xFF} << 24},
        {{1, 4, 1}, 0},
        {{3340, 2, 6}, 0},  // fixed values: the panel lights off
    };
    for (const Case& c : cases)
        EXPECT_EQ(source->Latest(c.item), c.value) << c.item.offset << "," << c.item.size;
    source->Stop();

    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"altitude", "2147483648"}, {"pressure", "65536"}, {"pressure", "-1"},
             {"altitude", "12ft"}, {"speed", "0"}, {"speed", "fast"}, {"lights", "yes"},
             {"lights", "ON"}, {"lights", ""}}) {
        SourceSettings bad;
        bad.options = {{name, text}};
        EXPECT_THROW(MakeDemoSource(bad), std::runtime_error) << name << " " << text;
    }
}

TEST(ServerItems, TheFlightsNightLegHasThePanelLightsOn) {
    struct Case {
        double seconds;
        bool on;
    };
    const Case cases[] = {{0, false},     {159.9, false}, {160, true},  {200, true},
                          {229.9, true},  {230, false},   {239.9, false}, {400, true},
                          {-5, false}};
    for (const Case& c : cases) EXPECT_EQ(flight::FlightLightsOnAt(c.seconds), c.on) << c.seconds;
}

TEST(ServerItems, DemoSourceServesTheLightsWord) {
    using Options = std::map<std::string, std::string>;
    // --lights holds the word all along, over fixed values and over the flight alike.
    const struct {
        Options options;
        int64_t word;
    } fixed[] = {
        {{{"altitude", "1000"}, {"pressure", "16208"}, {"lights", "on"}}, 32},
        {{{"altitude", "1000"}, {"pressure", "16208"}, {"lights", "off"}}, 0},
        {{{"lights", "on"}}, 32},
    };
    for (const auto& c : fixed) {
        SourceSettings settings;
        settings.options = c.options;
        auto source = MakeDemoSource(settings);
        source->Start();
        EXPECT_EQ(source->Latest({3340, 2, 6}), c.word);
        EXPECT_EQ(source->Latest({3340, 1, 6}), c.word);  // the bit is in the low byte
        EXPECT_EQ(source->Latest({3341, 1, 6}), 0);
        EXPECT_EQ(source->Latest({3340, 2, 1}), c.word);
        source->Stop();
    }

    // The flight at 100 times its pace (a cycle in 2.4 s): day at the start, the lights on for
    // the night leg, day again after it.
    SourceSettings settings;
    settings.options = {{"speed", "100"}};
    auto source = MakeDemoSource(settings);
    source->Start();
    EXPECT_EQ(source->Latest({3340, 2, 6}), 0);
    const auto waitFor = [&](int64_t word) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            if (source->Latest({3340, 2, 6}) == word) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    EXPECT_TRUE(waitFor(32));
    EXPECT_TRUE(waitFor(0));
    source->Stop();
}

TEST(ServerOptions, AddressesAndNetworks) {
    EXPECT_EQ(ParseIpv4("192.168.1.20"), 0xC0A80114u);
    EXPECT_EQ(ParseIpv4("0.0.0.0"), 0u);
    EXPECT_EQ(ParseIpv4("255.255.255.255"), 0xFFFFFFFFu);
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", "a.b.c.d",
                            "1..2.3", "127.1", "0x7f.0.0.1", "1.2.3.0004", "localhost"})
        EXPECT_EQ(ParseIpv4(bad), std::nullopt) << bad;
    EXPECT_EQ(Ipv4Text(0xC0A80114u), "192.168.1.20");

    struct Case {
        std::string rule;
        std::vector<std::string> inside, outside;
    };
    const Case cases[] = {
        {"127.0.0.2", {"127.0.0.2"}, {"127.0.0.1", "127.0.0.3"}},
        {"192.168.1.0/24", {"192.168.1.0", "192.168.1.255"}, {"192.168.2.1", "192.167.1.1"}},
        {"10.0.0.0/8", {"10.255.0.1"}, {"11.0.0.1"}},
        {"0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {}},
        {"172.16.0.0/12", {"172.31.255.255"}, {"172.32.0.0"}},
        {"10.1.2.3/32", {"10.1.2.3"}, {"10.1.2.2"}},
    };
    for (const Case& c : cases) {
        const std::optional<AllowRule> rule = ParseAllowRule(c.rule);
        ASSERT_TRUE(rule) << c.rule;
        for (const std::string& a : c.inside) EXPECT_TRUE(IsAllowed({*rule}, *ParseIpv4(a))) << a;
        for (const std::string& a : c.outside) EXPECT_FALSE(IsAllowed({*rule}, *ParseIpv4(a))) << a;
    }
    for (const char* bad : {"192.168.1.1/24", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1",
                            "10.0.0.0/8/8", "/8", "10.0.0.0/ 8", "10.0.0.0/008"})
        EXPECT_EQ(ParseAllowRule(bad), std::nullopt) << bad;
    EXPECT_TRUE(IsAllowed({}, 0x01020304));  // no rules: everybody
}

// The message of the command line's mistake, or "" when it is none.
std::string MistakeIn(const std::vector<std::string>& args) {
    try {
        ParseCommandLine(args);
        return "";
    } catch (const OptionError& e) {
        return e.what();
    }
}

TEST(ServerOptions, CommandLine) {
    const ServerOptions o = ParseCommandLine({});
    EXPECT_EQ(o.listenAddress, 0u);
    EXPECT_EQ(o.port, 8090);
    EXPECT_EQ(o.source, "demo");
    EXPECT_TRUE(o.allow.empty());
    EXPECT_EQ(o.idleSeconds, 60);
    EXPECT_EQ(o.peerConnections, 64);
    EXPECT_EQ(o.logLimits.peerPerMinute, 30);
    EXPECT_EQ(o.logLimits.totalPerMinute, 300);

    const ServerOptions full = ParseCommandLine(
        {"--altitude", "3500", "--listen", "127.0.0.1", "--port", "0", "--allow",
         "127.0.0.2,10.0.0.0/8", "--allow", "192.168.1.7", "--verbose", "--fault-after", "3",
         "--bad-reply", "abc", "--threads", "2", "--idle-limit", "0", "--peer-limit", "8",
         "--log-per-peer", "5", "--log-total", "0", "--delay-ms", "250", "--close",
         "--double-reply", "--web", "/srv/page", "--source", "demo"});
    EXPECT_EQ(full.listenAddress, 0x7F000001u);
    EXPECT_EQ(full.port, 0);
    EXPECT_EQ(full.allow.size(), 3u);
    EXPECT_TRUE(full.verbose);
    EXPECT_EQ(full.threads, 2);
    EXPECT_EQ(full.idleSeconds, 0);
    EXPECT_EQ(full.peerConnections, 8);
    EXPECT_EQ(full.logLimits.peerPerMinute, 5);
    EXPECT_EQ(full.logLimits.totalPerMinute, 0);
    EXPECT_EQ(full.faults.faultAfter, 3);
    EXPECT_EQ(full.faults.delayMs, 250);
    EXPECT_TRUE(full.faults.closeInsteadOfAnswering);
    EXPECT_TRUE(full.faults.doubleReply);
    EXPECT_EQ(full.faults.badReply, "abc");
    EXPECT_EQ(full.webRoot, "/srv/page");
    EXPECT_EQ(full.sourceSettings.Get("altitude"), "3500");

    const ServerOptions sim = ParseCommandLine({"--source", "sim", "--simulator", "8"});
    EXPECT_EQ(sim.source, "sim");
    EXPECT_EQ(sim.sourceSettings.Get("simulator"), "8");

    const std::vector<std::vector<std::string>> bad = {
        {"--port", "65536"},     {"--port", "-1"},          {"--port"},
        {"--listen", "host"},    {"--allow", "10.0.0.1/8"}, {"--allow", "10.0.0.0/8,"},
        {"--source", "nothing"}, {"--frobnicate"},          {"stray"},
        {"--source", "sim", "--altitude", "3500"},  // an option of another source
        {"--simulator", "8"},                       // ... and the other way round
        {"--delay-ms", "soon"},  {"--altitude"},          {"--threads", "0"},
        {"--threads", "65"},      {"--port", "-0"},          {"--port", "+1"},
        {"--idle-limit", "-1"},   {"--peer-limit", "x"},     {"--log-total", "-0"},
        {"--allow-writes", "none,10.0.0.1"},
    };
    for (const auto& args : bad) EXPECT_NE(MistakeIn(args), "") << args[0];
}

// Who may write: this machine unless told otherwise; the first --allow-writes replaces that,
// "none" lets nobody.
TEST(ServerOptions, WritersAreThisMachineUnlessToldOtherwise) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> writers, others;
    };
    const Case cases[] = {
        {{}, {"127.0.0.1", "127.255.0.9"}, {"192.168.1.20", "128.0.0.1"}},
        {{"--allow-writes", "none"}, {}, {"127.0.0.1", "192.168.1.20"}},
        {{"--allow-writes", "192.168.1.0/24"}, {"192.168.1.20"}, {"127.0.0.1"}},
        {{"--allow-writes", "127.0.0.1,192.168.1.20", "--allow-writes", "10.0.0.0/8"},
         {"127.0.0.1", "192.168.1.20", "10.1.2.3"},
         {"127.0.0.2"}},
        {{"--allow-writes", "none", "--allow-writes", "10.0.0.7"}, {"10.0.0.7"}, {"127.0.0.1"}},
    };
    for (const Case& c : cases) {
        const ServerOptions o = ParseCommandLine(c.args);
        const std::string name = c.args.empty() ? "(none)" : c.args.back();
        for (const std::string& a : c.writers)
            EXPECT_TRUE(MayWrite(o.allowWrites, *ParseIpv4(a))) << name << " " << a;
        for (const std::string& a : c.others)
            EXPECT_FALSE(MayWrite(o.allowWrites, *ParseIpv4(a))) << name << " " << a;
    }
}

// A mistake's message names the option and what went wrong, and for a misspelt name the one
// that was most likely meant.
TEST(ServerOptions, MistakesNameTheOptionAndTheNearestOne) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--sourc", "demo"}, "unknown option --sourc; did you mean --source?"},
        {{"--alow", "10.0.0.1"}, "unknown option --alow; did you mean --allow?"},
        {{"--verbos"}, "unknown option --verbos; did you mean --verbose?"},
        {{"--source", "flightgear", "--sm", "h:1"}, "unknown option --sm; did you mean --sim?"},
        {{"--altitud", "3500"}, "unknown option --altitud; did you mean --altitude?"},
        {{"--source", "flightgaer"}, "unknown source 'flightgaer'; did you mean flightgear?"},
        {{"--source", "msfs"}, "unknown source 'msfs' (the sources: demo, sim, flightgear, xplane)"},
        {{"--sim", "127.0.0.1:5401"},
         "unknown option --sim for the source 'demo' (it is an option of flightgear, xplane, "
         "chosen with --source)"},
        {{"--frobnicate"}, "unknown option --frobnicate (for the source 'demo')"},
        {{"-verbose"}, "unexpected argument '-verbose'; did you mean --verbose?"},
        {{"--port", "http"}, "--port wants a number from 0 to 65535, not 'http'"},
        {{"--listen", "pi.local"}, "--listen wants an IPv4 address such as 192.168.1.20, not 'pi.local'"},
        {{"--log-total", "-0"}, "--log-total wants a number from 0 to 1000000, not '-0'"},
        {{"--allow", "192.168.1.5/24"},
         "--allow: the host bits of '192.168.1.5/24' are set: the network is 192.168.1.0/24"},
    };
    for (const auto& [args, message] : cases) EXPECT_EQ(MistakeIn(args), message);
}

// Every option of the server that --help lists is read as the help shows it: one with an
// argument takes the next word (alone it wants a value), one without takes none.
TEST(ServerOptions, TheHelpAndTheParserAgreeOnEveryOption) {
    std::istringstream help(UsageText());
    std::string line;
    int options = 0;
    while (std::getline(help, line)) {
        // "  --name ARG   text" or "  --name   text"; the sources' options are indented deeper.
        if (line.rfind("  --", 0) != 0) continue;
        std::istringstream words(line);
        std::string name, next;
        words >> name >> next;
        const bool takesValue =
            !next.empty() && std::all_of(next.begin(), next.end(), [](char c) {
                return std::isupper(static_cast<unsigned char>(c)) != 0;
            });
        ++options;
        SCOPED_TRACE(line);
        if (takesValue) {
            EXPECT_EQ(MistakeIn({name}), name + " wants a value");
            // Its value is taken, not read as an argument of its own.
            const std::string error = MistakeIn({name, name == "--source" ? "demo" : "x"});
            if (!error.empty()) {
                EXPECT_EQ(error.rfind(name + " wants ", 0), 0u) << error;
            }
        } else {
            EXPECT_EQ(MistakeIn({name}), "");
            EXPECT_EQ(MistakeIn({name, "stray"}), "unexpected argument 'stray'");
        }
    }
    EXPECT_EQ(options, 19);
}

}  // namespace
}  // namespace server

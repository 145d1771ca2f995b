// The write requests of the query protocol: their exact form, the write table, --allow-writes,
// the per-peer rate, and the demo source that holds what is written.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "server/options.h"
#include "server/sources.h"
#include "server/writes.h"
#include "simdata/pressure_knob.h"

namespace server {
namespace {

using Clock = WriteRateLimit::Clock;
using std::chrono::milliseconds;

// Each row that fails to parse still contains an equals sign. The table so checks two answers: the
// text is a write by form, and its parts are or are not an acceptable request.
TEST(ServerWrites, OnlyTheExactFormIsAWrite) {
    const struct {
        const char* text;
        std::optional<int64_t> value;  // none: not a write request
        Item item;
    } cases[] = {
        {"816,2,6=16192", 16192, {816, 2, 6}},
        {"816,2,6=0", 0, {816, 2, 6}},
        {"-5,4,1=-7", -7, {-5, 4, 1}},
        {"13092,4,1=9223372036854775807", INT64_MAX, {13092, 4, 1}},
        {"13092,4,1=-9223372036854775808", INT64_MIN, {13092, 4, 1}},
        {"13092,4,1=9223372036854775808", std::nullopt, {}},  // beyond int64
        {"816,2,6=", std::nullopt, {}},
        {"=16192", std::nullopt, {}},
        {"816,2=16192", std::nullopt, {}},
        {"816,2,6==16192", std::nullopt, {}},
        {"816,2,6=16192=1", std::nullopt, {}},
        {"816,2,6= 16192", std::nullopt, {}},
        {"816,2,6=16192 ", std::nullopt, {}},
        {"816,2,6 =16192", std::nullopt, {}},
        {"816,2,6=+16192", std::nullopt, {}},
        {"816,2,6=16192.0", std::nullopt, {}},
        {"816,2,6=1e4", std::nullopt, {}},
        {"816,2,6=-", std::nullopt, {}},
        {"816,2,6=0x3F40", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        const std::optional<WriteRequest> request = ParseWriteRequest(c.text);
        // An assertion, because the lines below dereference both optionals and may do so only when
        // the two agree.
        ASSERT_EQ(request.has_value(), c.value.has_value()) << c.text;
        EXPECT_TRUE(IsWriteForm(c.text)) << c.text;
        if (!request) continue;
        EXPECT_EQ(request->value, *c.value) << c.text;
        EXPECT_EQ(request->item, c.item) << c.text;
    }
    // The same item without an equals sign is a plain read and must not reach the write path.
    EXPECT_FALSE(IsWriteForm("816,2,6"));
}

// The table is the whole list of what can be written, so a new row must be a deliberate change
// here too.
TEST(ServerWrites, TheTableHoldsThePressureSettingWithinTheKnobsRange) {
    ASSERT_EQ(WriteTable().size(), 1u);
    const WritableItem* row = FindWritable({816, 2, 6});
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->lowest, kLowestPressureSetting);
    EXPECT_EQ(row->highest, kHighestPressureSetting);
    // The same place read otherwise, or another item, is no row of the table.
    for (const Item& other : {Item{816, 2, 1}, Item{816, 4, 6}, Item{13092, 4, 1}, Item{817, 2, 6}})
        EXPECT_EQ(FindWritable(other), nullptr) << other.offset << "," << other.size;
}

// The rows pin which refusal wins when several apply. The last row fails both the form and the
// allow list, and the form is reported.
TEST(ServerWrites, EveryCheckBeforeTheSourceInItsOrder) {
    const uint32_t gaugePc = *ParseIpv4("192.168.1.30");
    const uint32_t stranger = *ParseIpv4("10.0.0.9");
    const std::vector<AllowRule> lan{*ParseAllowRule("192.168.1.0/24")};
    // The setting is hectopascals x 16, so the bounds 13600 and 17600 are 850 and 1100 hPa. Both
    // ends are accepted, and one step beyond either is refused.
    const struct {
        const char* name;
        const char* text;
        uint32_t peer;
        std::vector<AllowRule> allowWrites;
        WriteVerdict verdict;
    } cases[] = {
        {"allowed, in the table, in range", "816,2,6=16224", gaugePc, lan, WriteVerdict::kAccepted},
        {"the lowest value", "816,2,6=13600", gaugePc, lan, WriteVerdict::kAccepted},
        {"the highest value", "816,2,6=17600", gaugePc, lan, WriteVerdict::kAccepted},
        {"without --allow-writes nobody writes", "816,2,6=16224", gaugePc, {},
         WriteVerdict::kNotAllowed},
        {"a peer outside the networks", "816,2,6=16224", stranger, lan, WriteVerdict::kNotAllowed},
        {"the altitude is no row of the table", "13092,4,1=5000", gaugePc, lan,
         WriteVerdict::kNotWritable},
        {"the setting read as signed is another item", "816,2,1=16224", gaugePc, lan,
         WriteVerdict::kNotWritable},
        {"below the range", "816,2,6=13599", gaugePc, lan, WriteVerdict::kOutOfRange},
        {"above the range", "816,2,6=17601", gaugePc, lan, WriteVerdict::kOutOfRange},
        {"not exactly the form", "816,2,6=16224x", gaugePc, lan, WriteVerdict::kMalformed},
        {"a stranger's bad request is still a bad request", "816,2,6=", stranger, {},
         WriteVerdict::kMalformed},
    };
    for (const auto& c : cases) {
        // A fresh limiter for each row. With a shared one, the accepted rows would use up the
        // burst of gaugePc and later rows could end as rate limited.
        WriteRateLimit rate;
        EXPECT_EQ(DecideWrite(c.text, c.peer, c.allowWrites, rate).verdict, c.verdict) << c.name;
    }
}

TEST(ServerWrites, EachPeerHasABurstAndThenItsRate) {
    const std::vector<AllowRule> everyone{*ParseAllowRule("0.0.0.0/0")};
    WriteRateLimit rate;
    const Clock::time_point start = Clock::now();
    // The time is passed in, so the refill is tested by arithmetic on start and the test never
    // sleeps.
    const auto decide = [&](uint32_t peer, Clock::time_point at) {
        return DecideWrite("816,2,6=16224", peer, everyone, rate, at).verdict;
    };
    // The whole burst is taken at one instant, which leaves no time for a refill between the
    // calls.
    for (int i = 0; i < static_cast<int>(kWriteBurst); ++i)
        ASSERT_EQ(decide(1, start), WriteVerdict::kAccepted) << i;
    EXPECT_EQ(decide(1, start), WriteVerdict::kRateLimited);
    // Another peer has its own.
    EXPECT_EQ(decide(2, start), WriteVerdict::kAccepted);
    // One write comes back every 1 / kWritesPerSecond seconds.
    const auto oneWrite = milliseconds(static_cast<int>(1000 / kWritesPerSecond));
    EXPECT_EQ(decide(1, start + oneWrite), WriteVerdict::kAccepted);
    // The same instant again: the wait gave back one write, not the whole burst.
    EXPECT_EQ(decide(1, start + oneWrite), WriteVerdict::kRateLimited);
    // A refused write of another kind uses up nothing.
    for (int i = 0; i < 100; ++i) DecideWrite("816,2,6=1", 3, everyone, rate, start);
    // The value 1 is below the lowest setting, so those calls end before the limiter counts them
    // and peer 3 can still write.
    EXPECT_EQ(decide(3, start), WriteVerdict::kAccepted);
}

TEST(ServerWrites, ManyPeersDoNotGrowTheTableWithoutBound) {
    const std::vector<AllowRule> everyone{*ParseAllowRule("0.0.0.0/0")};
    WriteRateLimit rate;
    const Clock::time_point start = Clock::now();
    // Each peer takes one write at the same instant, so none is idle and no place can be given to
    // a newcomer.
    for (uint32_t peer = 0; peer < kMaxWritePeers; ++peer) ASSERT_TRUE(rate.Take(peer, start));
    // Full of peers that just wrote: a new one waits...
    EXPECT_FALSE(rate.Take(kMaxWritePeers, start));
    // ...until the old ones are idle for a refill time.
    const auto refill = milliseconds(static_cast<int>(1000 * kWriteBurst / kWritesPerSecond));
    // After burst / rate seconds even an emptied peer has its full burst again. Forgetting it then
    // loses nothing, and its place can go to the new peer.
    EXPECT_TRUE(rate.Take(kMaxWritePeers, start + refill));
}

// Runs once without options and once with a starting pressure: a written value must replace
// either.
TEST(DemoSource, HoldsTheWrittenPressureSetting) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--pressure", "16208"}}) {
        SourceSettings settings;
        // The arguments are name and value pairs, and substr(2) cuts the dashes: "--pressure",
        // "16208" becomes options["pressure"] = "16208". The empty list skips the loop.
        for (size_t i = 0; i + 1 < args.size(); i += 2) settings.options[args[i].substr(2)] = args[i + 1];
        auto source = FindSource("demo")->make(settings);
        source->Start();
        const Item pressure{816, 2, 6};
        EXPECT_EQ(source->Write(pressure, 16224), 16224);
        EXPECT_EQ(source->Latest(pressure), 16224);
        // One byte at the same offset is the low byte of the setting: 16224 is 0x3F60, so 0x60, or
        // 96.
        EXPECT_EQ(source->Latest({816, 1, 6}), 16224 & 0xFF);  // the bytes of a simulator
        EXPECT_EQ(source->Write({13092, 4, 1}, 5000), std::nullopt);  // no place for it
        source->Stop();
    }
}

}  // namespace
}  // namespace server

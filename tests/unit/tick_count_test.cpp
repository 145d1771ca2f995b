// The 64-bit tick count that the gauge gives its runtime on Windows releases without
// GetTickCount64: the 32-bit count carried on over its wraps.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "platform/tick_count.h"

TEST(TickCount, CarriesTheThirtyTwoBitCountOverItsWraps) {
    struct Case {
        uint64_t latest;
        uint32_t now;
        uint64_t expected;
    } cases[] = {
        {0, 0, 0},
        {0, 12345, 12345},
        {1000, 1000, 1000},                              // no time passed
        {0xFFFFFFF0, 0xFFFFFFFF, 0xFFFFFFFF},            // just before the wrap
        {0xFFFFFFF0, 0x10, 0x100000010},                 // over the wrap
        {0x1FFFFFFFF, 0, 0x200000000},                   // exactly at the second wrap
        {0x300000005, 0x7FFFFFFF, 0x37FFFFFFF},          // later in the fourth round
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.latest << " " << c.now);
        std::atomic<uint64_t> latest{c.latest};
        EXPECT_EQ(plat::CarryTickCount(c.now, latest), c.expected);
        EXPECT_EQ(latest.load(), c.expected);
    }
}

TEST(TickCount, NeverGoesBackOverAWholeRound) {
    // Readings every ~11.6 days through two wraps: each result is the last one plus the step.
    std::atomic<uint64_t> latest{0};
    uint64_t previous = 0;
    constexpr uint32_t kStep = 1000000007u;
    uint32_t now = 0;
    for (int i = 0; i < 10; ++i) {
        now += kStep;
        const uint64_t value = plat::CarryTickCount(now, latest);
        EXPECT_EQ(value, previous + kStep) << i;
        previous = value;
    }
}

#ifdef _WIN32
#include <windows.h>

TEST(TickCount, TheGaugesCountIsTheSystemsWhereItHasOne) {
    // The headers declare XP's calls only: the system's GetTickCount64 is looked up.
    using TickCount64 = ULONGLONG(WINAPI*)();
    const auto system = reinterpret_cast<TickCount64>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetTickCount64")));
    ASSERT_NE(system, nullptr);
    const ULONGLONG before = system();
    const uint64_t ours = plat::TavroGetTickCount64();
    const ULONGLONG after = system();
    EXPECT_LE(before, ours);
    EXPECT_LE(ours, after);
}
#endif

// The pressure knob: what the keys and the wheel ask for, what the next exchange writes, and the
// write record in the link's block ahead of the frame's reads.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "fakes/fake_ipc_host.h"
#include "simdata/fpcuser.h"
#include "simdata/pressure_knob.h"

namespace {

struct KnobCase {
    const char* name;
    uint32_t readBack;                      // the setting the last exchange read
    std::vector<std::function<void()>> asks;  // in order
    std::optional<uint16_t> written;        // what the next exchange writes
};

TEST(PressureKnob, RequestsGiveTheSettingToWrite) {
    const auto up = [] { StepPressureKnob(+1); };
    const auto down = [] { StepPressureKnob(-1); };
    const auto standard = [] { SetStandardPressure(); };
    const auto wheel = [](int distance) { return [distance] { TurnPressureKnob(distance); }; };
    const KnobCase cases[] = {
        {"nothing asked", 16208, {}, std::nullopt},
        {"one step up keeps the sixteenths", 16212, {up}, 16228},
        {"three steps in one frame", 16208, {up, up, up}, 16256},
        {"up and down cancel: nothing to write", 16208, {up, down}, std::nullopt},
        {"a step with nothing read back is dropped", 0, {up}, std::nullopt},
        {"standard whatever was read", 0, {standard}, kStandardPressureSetting},
        {"steps before standard are forgotten", 15000, {up, up, standard}, 16212},
        {"steps after standard count from it", 15000, {standard, down}, 16196},
        {"one notch of the wheel up", 16208, {wheel(120)}, 16224},
        {"two notches down in one turn", 16208, {wheel(-240)}, 16176},
        {"parts of a notch add up to one", 16208, {wheel(40), wheel(40), wheel(40)}, 16224},
        {"parts short of a notch write nothing", 16208, {wheel(60), wheel(59)}, std::nullopt},
        {"the top of the range holds", kHighestPressureSetting - 8, {up}, kHighestPressureSetting},
        {"the bottom of the range holds", kLowestPressureSetting, {down, down},
         kLowestPressureSetting},
        {"a read-back beyond the range steps back into it", 65535, {down}, kHighestPressureSetting},
        {"a flood of steps is bounded", 16000, {[] { for (int i = 0; i < 5000; ++i) StepPressureKnob(+1); }},
         kHighestPressureSetting},
    };
    for (const KnobCase& c : cases) {
        ResetPressureKnob();
        NoteReadBackPressure(c.readBack);
        for (const auto& ask : c.asks) ask();
        EXPECT_EQ(TakePressureWrite(), c.written) << c.name;
        // Taken once: the next exchange writes nothing more.
        EXPECT_FALSE(PressureChangeWaiting()) << c.name;
        EXPECT_EQ(TakePressureWrite(), std::nullopt) << c.name;
    }
    ResetPressureKnob();
}

TEST(PressureKnob, TheWheelKeepsTheRestOfANotchForTheNextTurn) {
    ResetPressureKnob();
    NoteReadBackPressure(16208);
    TurnPressureKnob(100);
    EXPECT_FALSE(PressureChangeWaiting());
    EXPECT_EQ(TakePressureWrite(), std::nullopt);
    TurnPressureKnob(20);  // with the 100 before, one notch
    EXPECT_TRUE(PressureChangeWaiting());
    EXPECT_EQ(TakePressureWrite(), 16224);
    NoteReadBackPressure(16224);  // what the exchange read back
    TurnPressureKnob(-130);  // one notch down, 10 left over downwards
    EXPECT_EQ(TakePressureWrite(), 16208);
    NoteReadBackPressure(16208);
    TurnPressureKnob(-110);  // with the 10 left over, the next notch
    EXPECT_EQ(TakePressureWrite(), 16192);
    ResetPressureKnob();
}

class PressureKnobLink : public ::testing::Test {
protected:
    void SetUp() override {
        plat::SetIpcTransport(&host);
        ResetPressureKnob();
        uint32_t code = 99;
        ASSERT_TRUE(IpcLinkOpen(0, code));
        host.writes.clear();
    }
    void TearDown() override {
        IpcLinkClose();
        plat::SetIpcTransport(nullptr);
        ResetPressureKnob();
    }
    // One frame's exchange as the frame makes it: the waiting write, then the two reads.
    uint16_t Frame() {
        int32_t altitude = 0;
        uint16_t pressure = 0;
        uint32_t code = 0;
        QueuePressureWrite();
        IpcLinkRead(0x3324, 4, &altitude, code);
        IpcLinkRead(0x0330, 2, &pressure, code);
        IpcLinkProcess(code);
        NoteReadBackPressure(pressure);
        return pressure;
    }
    FakeIpcHost host;
};

TEST_F(PressureKnobLink, AStepIsWrittenAheadOfTheReadsThatReadItBack) {
    const uint16_t start = 16208;
    host.Put(0x0330, &start, 2);
    EXPECT_EQ(Frame(), 16208);
    EXPECT_TRUE(host.writes.empty());

    StepPressureKnob(+1);
    const int exchanges = host.exchanges;
    EXPECT_EQ(Frame(), 16224);  // the same exchange reads the host's new value
    EXPECT_EQ(host.exchanges, exchanges + 1);
    ASSERT_EQ(host.writes.size(), 1u);
    EXPECT_EQ(host.writes[0].offset, 0x0330u);
    EXPECT_EQ(host.writes[0].bytes, (std::vector<uint8_t>{0x60, 0x3F}));  // 16224, little-endian
    // The block: the write record (kind 2, offset, size 2, two bytes), then the reads.
    uint32_t header[3];
    std::memcpy(header, host.lastBlock.data(), sizeof header);
    EXPECT_EQ(header[0], kFpcKindWrite);
    EXPECT_EQ(header[1], 0x0330u);
    EXPECT_EQ(header[2], 2u);
    std::memcpy(header, host.lastBlock.data() + 14, sizeof header);
    EXPECT_EQ(header[0], kFpcKindRead);
    EXPECT_EQ(header[1], 0x3324u);

    // Nothing waits any more: the next frame only reads.
    host.writes.clear();
    EXPECT_EQ(Frame(), 16224);
    EXPECT_TRUE(host.writes.empty());
}

TEST_F(PressureKnobLink, AHostThatKeepsItsOwnValueIsWhatTheGaugeShows) {
    // A simulator that refuses the setting (or sets another one): the read-back is the truth,
    // and the next step counts from it.
    host.afterPerform = [](uint8_t* block) {
        // The read of 0x0330 is the second read record, behind the write and the altitude.
        const uint16_t own = 15000;
        std::memcpy(block + 14 + 20 + 16, &own, 2);
    };
    StepPressureKnob(+1);
    NoteReadBackPressure(16208);
    EXPECT_EQ(Frame(), 15000);
    host.afterPerform = nullptr;
    const uint16_t held = 15000;
    host.Put(0x0330, &held, 2);
    StepPressureKnob(+1);
    EXPECT_EQ(Frame(), 15016);
}

}  // namespace

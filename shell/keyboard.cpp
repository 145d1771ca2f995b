#include "shell/keyboard.h"

#include <algorithm>

#include "platform/win_types.h"
#include "platform/window.h"
#include "render/lighting.h"
#include "shell/config.h"
#include "shell/gauge_window.h"
#include "shell/main_loop.h"
#include "simdata/pressure_knob.h"

bool PositionMode = false;
bool SizeMode = false;

namespace {

// One arrow of a step, in the order the steps are taken.
struct Arrow {
    uint32_t key;
    int delta;
    bool vertical;  // Up and Down step Y or HEIGHT; Right and Left step X or WIDTH
};
constexpr Arrow kArrows[] = {
    {plat::kVkRight, +1, false},
    {plat::kVkLeft, -1, false},
    {plat::kVkUp, -1, true},
    {plat::kVkDown, +1, true},
};

// Steps of a stored value for each arrow that is down: one pixel, or kShiftedStep with Shift
// (for placing gauges of a panel far apart without hundreds of steps). The value comes from the
// file, not from memory, and is written back before the window is made again with it.
void StepArrows(const char* section, const char* horizontalKey, const char* verticalKey,
                const char* defaultValue, int32_t& horizontal, int32_t& vertical) {
    for (const Arrow& arrow : kArrows) {
        if (!KeyState[arrow.key]) continue;
        const char* key = arrow.vertical ? verticalKey : horizontalKey;
        int32_t& value = arrow.vertical ? vertical : horizontal;
        // Steps are not bounded; the sum wraps like the 32-bit arithmetic it stands for.
        const int delta = KeyShifted[arrow.key] ? arrow.delta * kShiftedStep : arrow.delta;
        value = static_cast<int32_t>(static_cast<uint32_t>(ReadConfigInteger(section, key, defaultValue)) +
                                     static_cast<uint32_t>(delta));
        WriteConfigInteger(section, key, value);
        RecreateGaugeWindow(WindowWidth, WindowHeight);
        KeyState[arrow.key] = false;
    }
}

// The knob's keys: + and - on the main keyboard and the keypad step the pressure setting by one
// millibar, S sets the standard 1013.25 hPa. Like the arrows, each key-down message (the
// keyboard's auto-repeat included) is one step: the entry is put back to up after use.
struct KnobKey {
    uint32_t key;
    int millibars;  // 0: the standard setting
};
constexpr KnobKey kKnobKeys[] = {
    {plat::kVkOemPlus, +1},
    {plat::kVkAdd, +1},
    {plat::kVkOemMinus, -1},
    {plat::kVkSubtract, -1},
    {plat::kVkS, 0},
};

void ApplyKnobKeys() {
    for (const KnobKey& knobKey : kKnobKeys) {
        if (!KeyState[knobKey.key]) continue;
        if (knobKey.millibars == 0)
            SetStandardPressure();
        else
            StepPressureKnob(knobKey.millibars);
        KeyState[knobKey.key] = false;
    }
}

std::string lightingNotice;
uint64_t lightingNoticeUntil = 0;

void ShowLightingNotice(std::string text) {
    lightingNotice = std::move(text);
    lightingNoticeUntil = plat::CurrentWindowSystem().Microseconds() + kLightingNoticeMicroseconds;
}

std::string NightNotice() { return "NIGHT " + std::to_string(NightLevelPercent) + "%"; }

// PageUp and PageDown step the stored night level like the arrows step the geometry: read from
// the file, written back at once; each key-down (auto-repeats included) is one step. L takes
// the next lighting mode.
void ApplyLightingKeys() {
    if (!LightingEnabled) return;
    for (const uint32_t key : {plat::kVkPageUp, plat::kVkPageDown}) {
        if (!KeyState[key]) continue;
        const int step = key == plat::kVkPageUp ? kNightLevelStep : -kNightLevelStep;
        NightLevelPercent = std::clamp(ReadNightLevel() + step, kLowestNightLevel, kHighestNightLevel);
        WriteConfigInteger("DISPLAY", "NIGHT", NightLevelPercent);
        ShowLightingNotice(NightNotice());
        KeyState[key] = false;
    }
    if (KeyState[plat::kVkL]) {
        switch (CurrentLightingMode) {
            case LightingMode::FollowSimulator:
                CurrentLightingMode = LightingMode::ForcedNight;
                ShowLightingNotice(NightNotice());
                break;
            case LightingMode::ForcedNight:
                CurrentLightingMode = LightingMode::ForcedDay;
                ShowLightingNotice("DAY");
                break;
            case LightingMode::ForcedDay:
                CurrentLightingMode = LightingMode::FollowSimulator;
                ShowLightingNotice("LIGHTS: SIM");
                break;
        }
        KeyState[plat::kVkL] = false;
    }
}

}  // namespace

std::string LightingNoticeAt(uint64_t now) {
    return now < lightingNoticeUntil ? lightingNotice : std::string();
}

void ApplyKeyActions() {
    if (KeyState[plat::kVkF12]) {
        KillGaugeWindow();
        BorderActive = !BorderActive;
        // The size comes from the file, the position stays as held in memory.
        WindowWidth = ReadConfigInteger("WINSIZE", "WIDTH", kDefaultWindowSize);
        WindowHeight = ReadConfigInteger("WINSIZE", "HEIGHT", kDefaultWindowSize);
        RecreatingWindow = true;
        CreateGaugeWindow(WindowTitle.c_str(), WindowWidth, WindowHeight, 32, !BorderActive);
        RecreatingWindow = false;
        KeyState[plat::kVkF12] = false;
    }
    if (KeyState[plat::kVkF11]) {
        PositionMode = !PositionMode;
        SizeMode = false;
        KeyState[plat::kVkF11] = false;
    }
    if (PositionMode) StepArrows("WINDOW", "X", "Y", kDefaultWindowPosition, WindowX, WindowY);
    if (KeyState[plat::kVkF9]) {
        SizeMode = !SizeMode;
        PositionMode = false;
        KeyState[plat::kVkF9] = false;
    }
    if (SizeMode) StepArrows("WINSIZE", "WIDTH", "HEIGHT", kDefaultWindowSize, WindowWidth, WindowHeight);
    ApplyKnobKeys();
    ApplyLightingKeys();
}

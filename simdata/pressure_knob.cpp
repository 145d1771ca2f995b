#include "simdata/pressure_knob.h"

#include <algorithm>

#include "simdata/fpcuser.h"
#include "simdata/query.h"

namespace {

// Wheel units per notch, as WM_MOUSEWHEEL counts them.
constexpr int kWheelNotch = 120;
// However fast the keys repeat, no more steps than this wait at once.
constexpr int kMaxWaitingSteps = 1000;

struct KnobState {
    bool standard = false;  // the standard setting was asked for
    int steps = 0;          // millibars asked for since (or, without standard, from the read-back)
    int wheel = 0;          // wheel units that do not yet make a notch
    uint32_t readBack = 0;  // the setting read by the last exchange; 0: none
};
KnobState knob;

}  // namespace

void StepPressureKnob(int millibars) {
    knob.steps = std::clamp(knob.steps + std::clamp(millibars, -kMaxWaitingSteps, kMaxWaitingSteps),
                            -kMaxWaitingSteps, kMaxWaitingSteps);
}

void TurnPressureKnob(int wheelDistance) {
    knob.wheel += std::clamp(wheelDistance, -kMaxWaitingSteps * kWheelNotch,
                             kMaxWaitingSteps * kWheelNotch);
    const int notches = knob.wheel / kWheelNotch;  // towards zero: the rest keeps its sign
    knob.wheel -= notches * kWheelNotch;
    if (notches != 0) StepPressureKnob(notches);
}

void SetStandardPressure() {
    knob.standard = true;
    knob.steps = 0;
}

bool PressureChangeWaiting() { return knob.standard || knob.steps != 0; }

void NoteReadBackPressure(uint32_t pressureSetting) { knob.readBack = pressureSetting & 0xFFFFu; }

std::optional<uint16_t> TakePressureWrite() {
    if (!PressureChangeWaiting()) return std::nullopt;
    const bool standard = knob.standard;
    const int steps = knob.steps;
    knob.standard = false;
    knob.steps = 0;
    // Steps need a value to count from: with nothing read back there is none.
    if (!standard && knob.readBack == 0) return std::nullopt;
    const int32_t base = standard ? kStandardPressureSetting : static_cast<int32_t>(knob.readBack);
    const int32_t wanted = base + steps * kPressureStep;
    return static_cast<uint16_t>(std::clamp<int32_t>(wanted, kLowestPressureSetting,
                                                     kHighestPressureSetting));
}

void QueuePressureWrite() {
    const std::optional<uint16_t> setting = TakePressureWrite();
    if (!setting) return;
    // The block holds numbers little-endian.
    const uint8_t bytes[2] = {static_cast<uint8_t>(*setting & 0xFF), static_cast<uint8_t>(*setting >> 8)};
    uint32_t resultCode = 0;  // a link that is not open drops the write, as it drops the reads
    IpcLinkWrite(kPressureSettingOffset, sizeof bytes, bytes, resultCode);
}

double SendPressureWrite() {
    const std::optional<uint16_t> setting = TakePressureWrite();
    if (!setting) return 0.0;
    return WriteServerValue(static_cast<int32_t>(kPressureSettingOffset), "2", "6", *setting);
}

void ResetPressureKnob() { knob = KnobState{}; }

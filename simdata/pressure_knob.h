#pragma once
// The altimeter's knob: changes of the pressure setting asked for on the gauge (the + and - keys,
// the standard-setting key, the mouse wheel) wait here until the next frame's exchange takes
// them to the simulator, in the same exchange as that frame's reads. The gauge never shows the
// value it asked for: the readouts are always the value read back.
//
//   step       one millibar (16 in the item's units) per key press or wheel notch, from the
//              value read back last; a step with no value read back (0: no simulator, a failed
//              exchange) is dropped
//   standard   1013.25 hPa (29.92 inHg), whatever was read; steps asked for after it in the
//              same frame count from it
//   range      a written setting stays within kLowestPressureSetting..kHighestPressureSetting
#include <cstdint>
#include <optional>

constexpr uint32_t kPressureSettingOffset = 0x0330;  // millibars x 16, 2 bytes
constexpr uint16_t kStandardPressureSetting = 16212;  // 1013.25 hPa x 16
constexpr int32_t kPressureStep = 16;                // one millibar
constexpr uint16_t kLowestPressureSetting = 850 * 16;
constexpr uint16_t kHighestPressureSetting = 1100 * 16;

// Asks for `millibars` steps (negative: down).
void StepPressureKnob(int millibars);
// A turn of the mouse wheel in WM_MOUSEWHEEL's units (kWheelDelta per notch, positive away
// from the user: up). Parts of a notch add up until they make one.
void TurnPressureKnob(int wheelDistance);
// Asks for the standard setting.
void SetStandardPressure();
// Whether a change waits for the next exchange.
bool PressureChangeWaiting();

// The frames' side. NoteReadBackPressure records the setting that an exchange read (0 for
// none); TakePressureWrite gives the setting to write in the next exchange, if one waits, and
// forgets the request.
void NoteReadBackPressure(uint32_t pressureSetting);
std::optional<uint16_t> TakePressureWrite();

// The two data paths. QueuePressureWrite puts a waiting change into the link's queue as a write
// record of 0x0330 (before the frame's reads, so that they read the new value back);
// SendPressureWrite sends it to the cockpit server as a write request and gives the server's
// answer (the value it now holds, 0 when refused or not understood).
void QueuePressureWrite();
double SendPressureWrite();

// Tests: forgets every request and the value read back.
void ResetPressureKnob();

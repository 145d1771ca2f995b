#pragma once
#include <cstdint>
#include <string>

// Keyboard adjustment of border, position and size.
//
// F12 toggles the border (in memory only), F11 and F9 switch the position and size modes, and
// in a mode each arrow key-down steps the stored position or size by one pixel (ten with Shift):
// the value is read from the configuration file, written back at once and applied by making the
// window again.
// + and - (main keyboard and keypad) turn the pressure knob by one millibar per key-down, S sets
// the standard pressure (simdata/pressure_knob.h); they work in every mode.
// PageUp and PageDown step the night level by kNightLevelStep per key-down, within its range:
// [DISPLAY] NIGHT is read from the file and written back at once, as the steps of the geometry
// are. L (a press, not its auto-repeats) goes from following the simulator's panel lights to a
// forced night, a forced day, and back. Each shows its notice for kLightingNoticeMicroseconds.
// They work in every mode; while LIGHTS=N they do nothing.

extern bool PositionMode;
extern bool SizeMode;

// Acts on the keys that the window procedure recorded in KeyState; once per main-loop pass.
void ApplyKeyActions();
// The pixels of one step of an arrow pressed with Shift.
inline constexpr int kShiftedStep = 10;

inline constexpr uint64_t kLightingNoticeMicroseconds = 1000000;
// The notice of the last lighting key, such as "NIGHT 40%", while it is shown at `now`
// (the window system's microseconds); empty otherwise.
std::string LightingNoticeAt(uint64_t now);

#pragma once
// Keyboard adjustment of border, position and size.
//
// F12 toggles the border (in memory only), F11 and F9 switch the position and size modes, and
// in a mode each arrow key-down steps the stored position or size by one pixel (ten with Shift):
// the value is read from the configuration file, written back at once and applied by making the
// window again.
// + and - (main keyboard and keypad) turn the pressure knob by one millibar per key-down, S sets
// the standard pressure (simdata/pressure_knob.h); they work in every mode.
extern bool PositionMode;
extern bool SizeMode;

// Acts on the keys that the window procedure recorded in KeyState; once per main-loop pass.
void ApplyKeyActions();
// The pixels of one step of an arrow pressed with Shift.
inline constexpr int kShiftedStep = 10;

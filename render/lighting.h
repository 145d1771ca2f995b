#pragma once
// Night lighting of the picture: the level at which the lit parts are drawn, which follows the
// simulated aircraft's instrument lights or the user's own choice.
#include <cstdint>

// The simulator's lights word and its instrument/panel lights bit.
constexpr uint32_t kLightsOffset = 0x0D0C;
constexpr uint16_t kPanelLightsBit = 1u << 5;

// [DISPLAY] LIGHTS: while clear the gauge neither reads nor asks for the lights word and draws
// the day picture only.
extern bool LightingEnabled;
// [DISPLAY] NIGHT: the night level, per cent of the day picture's light.
extern int NightLevelPercent;
// [DISPLAY] NIGHTTINT: the colour the lit parts take below the day level.
enum class NightTint { White, Red };
extern NightTint NightTintColour;
// How the level is chosen: by the simulator's lights bit, or forced by the user.
enum class LightingMode { FollowSimulator, ForcedNight, ForcedDay };
extern LightingMode CurrentLightingMode;
// The lights word as last read from the simulator link or the server; 0 (day) until one is read.
extern uint16_t SimLightsWord;

// The level the picture is drawn at now: 100 by day, NightLevelPercent at night.
int CurrentLightLevel();

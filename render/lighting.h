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

// The night levels that NIGHT and the keys may set, and the step of one key press.
constexpr int kDefaultNightLevel = 35;
constexpr int kLowestNightLevel = 5;
constexpr int kHighestNightLevel = 100;
constexpr int kNightLevelStep = 5;

// The light a picture is drawn in: its level (100: the day picture, exactly) and the tint.
struct PictureLight {
    int level = 100;
    NightTint tint = NightTint::White;
    bool Day() const { return level >= 100; }
};

struct LightColour {
    float r, g, b;
};
// A tint at full strength.
LightColour TintColour(NightTint tint);
// The colour of the lit parts (markings, digits, needle, readouts): white at the day level,
// below it the tint scaled by the level. Black stays black, since every lit part is a picture
// multiplied by this colour.
LightColour LitPartsColour(const PictureLight& light);
// The colour of the flags (the no-data flag and the hatched flag below zero): their own red
// and white scaled by the level, untinted, so that the hatch and the "OFF" plate keep their
// contrast under a red light too.
LightColour FlagColour(const PictureLight& light);

#include "render/lighting.h"

#include <algorithm>

bool LightingEnabled = true;
int NightLevelPercent = kDefaultNightLevel;
NightTint NightTintColour = NightTint::White;
LightingMode CurrentLightingMode = LightingMode::FollowSimulator;
uint16_t SimLightsWord = 0;

int CurrentLightLevel() {
    if (!LightingEnabled) return 100;
    switch (CurrentLightingMode) {
        case LightingMode::ForcedDay: return 100;
        case LightingMode::ForcedNight: return NightLevelPercent;
        case LightingMode::FollowSimulator: break;
    }
    return (SimLightsWord & kPanelLightsBit) ? NightLevelPercent : 100;
}

namespace {

// The tints at full strength: the warm white of incandescent post lights, and a deep red that
// keeps the eyes dark-adapted.
constexpr LightColour kWarmWhite{1.0f, 0.88f, 0.70f};
constexpr LightColour kNightRed{1.0f, 0.16f, 0.08f};

float Fraction(const PictureLight& light) {
    return static_cast<float>(std::clamp(light.level, 0, 100)) / 100.0f;
}

}  // namespace

LightColour TintColour(NightTint tint) { return tint == NightTint::Red ? kNightRed : kWarmWhite; }

LightColour LitPartsColour(const PictureLight& light) {
    if (light.Day()) return {1.0f, 1.0f, 1.0f};
    const LightColour tint = TintColour(light.tint);
    const float f = Fraction(light);
    return {tint.r * f, tint.g * f, tint.b * f};
}

LightColour FlagColour(const PictureLight& light) {
    const float f = light.Day() ? 1.0f : Fraction(light);
    return {f, f, f};
}

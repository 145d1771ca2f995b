#include "render/lighting.h"

bool LightingEnabled = true;
int NightLevelPercent = 35;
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

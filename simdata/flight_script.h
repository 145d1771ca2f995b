#pragma once
// The scripted flight that the stand-in data sources (the cockpit server's demo source,
// sim-host) serve, so that the gauge shows the same flight whichever source it reads. Header
// only, no dependencies.
//
// One cycle lasts kFlightCycleSeconds and repeats for ever:
//   0 ..  100 s  climb from 0 to 12,000 ft
// 100 ..  120 s  level at 12,000 ft
// 120 ..  220 s  descent through zero to -300 ft
// 220 ..  230 s  level at -300 ft
// 230 ..  240 s  climb back to 0 ft
// The night leg, 160 .. 230 s (the later descent and the level at -300 ft), is flown with the
// panel lights on; the rest of the cycle by day.
// The pressure setting swings once per cycle between 980 and 1040 mb (1010 mb at the start),
// delivered as the simulator does: millibars x 16 in an unsigned 16-bit value.
#include <cmath>
#include <cstdint>

namespace flight {

constexpr double kFlightCycleSeconds = 240.0;
constexpr int32_t kTopOfClimbFeet = 12000;
constexpr int32_t kLowestFeet = -300;
constexpr double kMeanPressureMb = 1010.0;
constexpr double kPressureSwingMb = 30.0;
constexpr double kNightFromSeconds = 160.0;
constexpr double kNightUntilSeconds = 230.0;

struct FlightSample {
    int32_t altitudeFeet = 0;       // altitude as the altimeter shows it, feet
    uint16_t pressureSetting = 0;   // altimeter pressure setting, millibars x 16
};

// Linear interpolation from a to b as t runs from 0 to span.
inline double FlightRamp(double a, double b, double t, double span) { return a + (b - a) * t / span; }

// The altitude in feet at `seconds` after the start of the flight (negative times count as 0).
inline int32_t FlightAltitudeAt(double seconds) {
    double t = seconds > 0 ? std::fmod(seconds, kFlightCycleSeconds) : 0.0;
    double feet;
    if (t < 100) feet = FlightRamp(0, kTopOfClimbFeet, t, 100);
    else if (t < 120) feet = kTopOfClimbFeet;
    else if (t < 220) feet = FlightRamp(kTopOfClimbFeet, kLowestFeet, t - 120, 100);
    else if (t < 230) feet = kLowestFeet;
    else feet = FlightRamp(kLowestFeet, 0, t - 230, 10);
    return static_cast<int32_t>(std::lround(feet));
}

// The pressure setting (millibars x 16) at `seconds` after the start of the flight.
inline uint16_t FlightPressureSettingAt(double seconds) {
    constexpr double kTwoPi = 6.283185307179586;
    double t = seconds > 0 ? std::fmod(seconds, kFlightCycleSeconds) : 0.0;
    double mb = kMeanPressureMb + kPressureSwingMb * std::sin(kTwoPi * t / kFlightCycleSeconds);
    return static_cast<uint16_t>(std::lround(mb * 16.0));
}

// Whether the panel lights are on at `seconds` after the start of the flight: on the night leg.
inline bool FlightLightsOnAt(double seconds) {
    double t = seconds > 0 ? std::fmod(seconds, kFlightCycleSeconds) : 0.0;
    return t >= kNightFromSeconds && t < kNightUntilSeconds;
}

inline FlightSample FlightAt(double seconds) {
    return FlightSample{FlightAltitudeAt(seconds), FlightPressureSettingAt(seconds)};
}

}  // namespace flight

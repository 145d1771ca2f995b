#pragma once
// The source "demo": a simulator's offset space that holds the scripted flight of
// simdata/flight_script.h, or fixed values, and zeros everywhere else.
//
//   0x3324 (13092), 4 bytes   altitude, feet
//   0x0330 (816), 2 bytes     pressure setting, millibars x 16
//   0x0D0C (3340), 2 bytes    lights word: 32 (the instrument/panel lights bit) while the
//                             lights are on, else 0
//
// The lights are on for the flight's night leg, off with fixed values (both --altitude and
// --pressure), and on or off all along with --lights on|off.
// An item reads the bytes at its offset with its size, as from a simulator: "13092,4,1" is the
// altitude, "13092,2,6" its low 16 bits, an item elsewhere 0. Values are computed when asked.
// A write of the pressure setting (816, 2 bytes) keeps the written value from then on.
#include <memory>

#include "server/sources.h"

namespace server {

std::unique_ptr<Source> MakeDemoSource(const SourceSettings& settings);

}  // namespace server

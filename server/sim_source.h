#pragma once
// The source "sim": the simulator's interface module on this PC, read through the gauge's own
// simulator link (simdata/fpcuser.h) — on Windows the real exchange with the simulator's host
// window, on Linux the stand-in of tools/sim-host.
//
// A thread of the source's own makes the exchanges: every kRoundMs it reads all items that
// gauges asked for in the last kForgetSeconds, each (offset, size) once whatever the types
// asked, in one exchange. While nobody asks, it makes none. While there is no simulator (or the
// link fails) it closes the link and opens it again every kRetryMs until the simulator answers;
// the values read before are held (--hold) and count as none after that, so gauges get 0.
// When its table of items is full, a new item takes the place of one that no connection claims
// (server/source.h), and the items that gauges show always have a place.
#include <cstdint>
#include <memory>

#include "server/sources.h"

namespace server {

constexpr int kSimRoundMs = 20;           // 50 exchanges a second at most
constexpr int kSimRetryMs = 1000;         // pause between attempts to open the link
constexpr int kSimForgetSeconds = 30;     // an item nobody asked for that long is no longer read
constexpr size_t kSimMaxItems = 1024;     // distinct (offset, size) pairs read at most (the
                                          // items of sim_items.h always are)
constexpr int kSimRoundWaitMs = 250;     // a first answer's wait for the next round

std::unique_ptr<Source> MakeSimSource(const SourceSettings& settings);

}  // namespace server

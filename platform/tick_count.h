#pragma once
// A 64-bit millisecond tick count for Windows releases without GetTickCount64 (XP): the 32-bit
// GetTickCount, which wraps every 49.7 days, carried on into 64 bits.
#include <atomic>
#include <cstdint>

namespace plat {

// The 64-bit count for the 32-bit reading `now`, given `latest`, the latest value given out
// (0 at first), which it moves on. A reading below the low half of `latest` has wrapped. The
// result never goes back as long as two calls are less than 49.7 days apart; safe from several
// threads at once.
uint64_t CarryTickCount(uint32_t now, std::atomic<uint64_t>& latest);

#ifdef _WIN32
// GetTickCount64 where the system has it, else CarryTickCount over GetTickCount. The gauge's
// runtime library calls this instead of GetTickCount64 (platform/win32/link/).
extern "C" uint64_t __stdcall TavroGetTickCount64();
#endif

}  // namespace plat

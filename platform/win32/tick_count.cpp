#include <windows.h>

#include "platform/tick_count.h"

namespace {

using TickCount64 = ULONGLONG(WINAPI*)();

// GetTickCount64 of kernel32 (Vista and later), or null (XP). Looked up at the first call; no
// function-local static, whose guard could wait in the thread library that calls here.
constexpr uintptr_t kNotLookedUp = 0;
constexpr uintptr_t kAbsent = 1;
std::atomic<uintptr_t> systemTickCount64{kNotLookedUp};

TickCount64 SystemTickCount64() {
    uintptr_t found = systemTickCount64.load(std::memory_order_acquire);
    if (found == kNotLookedUp) {
        found = reinterpret_cast<uintptr_t>(
            GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetTickCount64"));
        if (found == 0) found = kAbsent;
        systemTickCount64.store(found, std::memory_order_release);
    }
    return found == kAbsent ? nullptr : reinterpret_cast<TickCount64>(found);
}

std::atomic<uint64_t> latestTick{0};

}  // namespace

extern "C" uint64_t __stdcall plat::TavroGetTickCount64() {
    if (const TickCount64 system = SystemTickCount64()) return system();
    return plat::CarryTickCount(GetTickCount(), latestTick);
}

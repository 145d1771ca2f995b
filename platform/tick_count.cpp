#include "platform/tick_count.h"

namespace plat {

uint64_t CarryTickCount(uint32_t now, std::atomic<uint64_t>& latest) {
    uint64_t seen = latest.load();
    for (;;) {
        uint64_t high = seen & ~uint64_t{0xFFFFFFFF};
        if (now < static_cast<uint32_t>(seen)) high += uint64_t{1} << 32;
        const uint64_t value = high | now;
        // Another thread may have given out a later value meanwhile: then this reading is
        // older than that one, and the later value stands.
        if (value <= seen) return seen;
        if (latest.compare_exchange_weak(seen, value)) return value;
    }
}

}  // namespace plat

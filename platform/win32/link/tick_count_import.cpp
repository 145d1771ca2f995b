// The gauge runs on Windows XP, which has no GetTickCount64; the thread library that the C++
// runtime links in calls it through its import entry, which would keep the program from
// loading there at all. This entry, linked in ahead of the system's import libraries, sends
// those calls to TavroGetTickCount64, which uses the system's function where there is one.
#include "platform/tick_count.h"

using TickCount64 = uint64_t(__stdcall*)();

#if defined(__i386__)
#define TAVRO_TICK_COUNT_IMPORT "__imp__GetTickCount64@0"
#else
#define TAVRO_TICK_COUNT_IMPORT "__imp_GetTickCount64"
#endif

extern "C" {
extern const TickCount64 tavroTickCount64Import asm(TAVRO_TICK_COUNT_IMPORT);
const TickCount64 tavroTickCount64Import = &plat::TavroGetTickCount64;
}

// The running program in a browser: one module, the page's WebAssembly.
#include <emscripten.h>

#include "platform/locale.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace plat {

std::string ModuleFileName(const void*) { return "TavroAltimeter.wasm"; }

uintptr_t ModuleRelativeAddress(const void* codeAddress) { return reinterpret_cast<uintptr_t>(codeAddress); }

void SleepMs(uint32_t milliseconds) { emscripten_sleep(milliseconds); }

// The page has no per-thread clock; the wall clock stands in for it.
double ThreadCpuSeconds() { return emscripten_get_now() / 1000.0; }

// Numbers from the server always use '.', and a page has no regional settings to ask.
std::string RegionalDecimalSeparator() { return "."; }

// A page is closed by the browser, never asked to stop.
void WatchStopRequests(void (*)()) {}
void StopRequestHandled() {}

}  // namespace plat

/*
 * Linux process services: placing a code address within its loaded module, pausing, thread CPU
 * time, immediate exit and the descriptor limit. The functions keep no state between calls.
 */
#include "platform/process.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace plat {

std::string ModuleFileName(const void* codeAddress) {
    Dl_info info{};
    if (dladdr(codeAddress, &info) == 0 || info.dli_fname == nullptr) return "?";
    const char* name = info.dli_fname;
    const char* slash = std::strrchr(name, '/');
    return slash ? slash + 1 : name;
}

// Subtracting the load base gives an offset that stays the same wherever the module is loaded; an
// address in no module comes back unchanged.
uintptr_t ModuleRelativeAddress(const void* codeAddress) {
    Dl_info info{};
    if (dladdr(codeAddress, &info) == 0) return reinterpret_cast<uintptr_t>(codeAddress);
    return reinterpret_cast<uintptr_t>(codeAddress) - reinterpret_cast<uintptr_t>(info.dli_fbase);
}

void SleepMs(uint32_t milliseconds) {
    timespec pause{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
    // A signal cuts the sleep short and leaves the remaining time in `pause`, so the loop resumes
    // with just that.
    while (nanosleep(&pause, &pause) != 0) {
    }
}

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// _exit skips atexit handlers, static destructors and stdio flushing.
void EndProcessNow(int status) { _exit(status); }

long RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // -1 means either unlimited or unreadable; a refused raise reports the old soft limit.
    return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

}  // namespace plat

/*
 * Turns code addresses into a module name and an offset that stays the same wherever the module is
 * loaded, and wraps Win32's sleep, thread times and process exit.
 */
#include "platform/process.h"

#include <windows.h>

#include <cstring>

namespace plat {

namespace {
HMODULE ModuleOf(const void* codeAddress) {
    HMODULE module = nullptr;
    // The reference count stays as it was, so the handle needs no FreeLibrary and does not keep
    // the module loaded.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(codeAddress), &module)) {
        return nullptr;
    }
    return module;
}
}  // namespace

std::string ModuleFileName(const void* codeAddress) {
    char path[MAX_PATH] = {};
    // For an address in no module the handle is null, and Windows then gives the executable's
    // path.
    if (GetModuleFileNameA(ModuleOf(codeAddress), path, MAX_PATH) == 0) return "?";
    const char* name = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '\\' || *p == '/') name = p + 1;
    }
    return name;
}

uintptr_t ModuleRelativeAddress(const void* codeAddress) {
    HMODULE module = ModuleOf(codeAddress);
    // With no module found the base is zero and the address comes back unchanged.
    return reinterpret_cast<uintptr_t>(codeAddress) - reinterpret_cast<uintptr_t>(module);
}

void SleepMs(uint32_t milliseconds) { Sleep(milliseconds); }

double ThreadCpuSeconds() {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
    const auto ticks = [](const FILETIME& t) {
        // The high half counts 2^32 ticks: high 1, low 0 is 4294967296 ticks, about 429.5 seconds.
        return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    };
    return (ticks(kernel) + ticks(user)) * 1e-7;  // 100 ns units
}

// TerminateProcess skips static destructors and DLL detach calls; ExitProcess is reached only if
// it fails.
void EndProcessNow(int status) {
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
    ::ExitProcess(static_cast<UINT>(status));
}

// WinSock's sockets are not counted against a limit of open files.
long RaiseOpenFileLimit() { return -1; }

}  // namespace plat

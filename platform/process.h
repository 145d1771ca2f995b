#pragma once
// What the top-level error report needs to know about the running program.
#include <cstdint>
#include <string>

namespace plat {

// The file name, without its directory, of the module that holds the code at the address.
std::string ModuleFileName(const void* codeAddress);
// The address relative to the base address of the module that holds it.
uintptr_t ModuleRelativeAddress(const void* codeAddress);
void SleepMs(uint32_t milliseconds);
// The processor time (user and kernel) that the calling thread has used, in seconds.
double ThreadCpuSeconds();
// Raises the process's limit of open files to the most it may have (Linux: the soft limit to
// the hard one), for a server of many connections; the limit in force afterwards (-1 where
// the system has no such limit, as on Windows).
long RaiseOpenFileLimit();
// Ends the process with the status at once: no clean-up, no flush, and other threads (one
// blocked in a write to a pipe nobody reads, say) are not waited for.
[[noreturn]] void EndProcessNow(int status);

}  // namespace plat

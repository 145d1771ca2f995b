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

}  // namespace plat

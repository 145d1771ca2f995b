#include "platform/ipc.h"

#include <cstdlib>

namespace plat {

// Each target defines its real transport.
IpcTransport& RealIpcTransport();

namespace {
IpcTransport* installed = nullptr;
}

IpcTransport& Ipc() { return installed ? *installed : RealIpcTransport(); }

void SetIpcTransport(IpcTransport* transport) { installed = transport; }

uint32_t StandInMessageNumber(const char* name) {
    // FNV-1a over the name, folded into the range of registered messages.
    uint32_t hash = 2166136261u;
    for (const char* p = name; *p; ++p) {
        hash ^= static_cast<uint8_t>(*p);
        hash *= 16777619u;
    }
    return 0xC000u + (hash % 0x4000u);
}

std::string StandInSocketName(const char* className) {
    // Windows are found only within one desktop; the stand-in's desktop is the X display (or
    // TAVRO_SIM_SESSION when set), so that hosts of separate sessions never meet.
    const char* session = std::getenv("TAVRO_SIM_SESSION");
    if (!session) session = std::getenv("DISPLAY");
    return std::string("tavro-sim/") + (session ? session : "") + "/" + className;
}

std::string StandInShmName(const char* mappingName) {
    std::string name = "/tavro-sim.";
    for (const char* p = mappingName; *p; ++p) name += (*p == '/') ? '_' : *p;
    return name;
}

}  // namespace plat

#include "platform/ipc.h"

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

std::string StandInSocketName(const char* className) { return std::string("tavro-sim/") + className; }

std::string StandInShmName(const char* mappingName) {
    std::string name = "/tavro-sim.";
    for (const char* p = mappingName; *p; ++p) name += (*p == '/') ? '_' : *p;
    return name;
}

}  // namespace plat

// sim-probe: drives the gauge's own link client (module FPCuser over the platform transport)
// against a running host and prints what each step gave, for the end-to-end tests:
//   open ok <0|1> code <n> ms <n> version 0x<hex> simulator <n>
//   process ok <0|1> code <n> ms <n> altitude <n> pressure <n>
// With --step-dir D, the exchanges after the first wait until the file D/step<n> exists (n from
// 2), so that a test can change the host between exchanges. With --write OFFSET SIZE VALUE
// (SIZE at most 8) the first exchange writes VALUE there before its reads: a host holds what a
// client wrote, so a test sets the host's items (the lights word) through a link of its own.
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/ipc.h"
#include "simdata/fpcuser.h"

namespace {

long long MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    long exchanges = 1;
    long pauseMs = 0;
    uint32_t required = 0;
    bool takeName = false;
    std::string stepDir;
    bool writes = false;
    uint32_t writeOffset = 0, writeSize = 0;
    uint64_t writeValue = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--exchanges" && i + 1 < argc) exchanges = std::strtol(argv[++i], nullptr, 0);
        else if (a == "--pause-ms" && i + 1 < argc) pauseMs = std::strtol(argv[++i], nullptr, 0);
        else if (a == "--simulator" && i + 1 < argc) required = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        else if (a == "--take-name") takeName = true;
        else if (a == "--step-dir" && i + 1 < argc) stepDir = argv[++i];
        else if (a == "--write" && i + 3 < argc &&
                 (writeSize = static_cast<uint32_t>(std::strtoul(argv[i + 2], nullptr, 0))) <= 8) {
            writes = true;
            writeOffset = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 0));
            writeValue = std::strtoull(argv[i + 3], nullptr, 0);
            i += 3;
        } else {
            std::fprintf(stderr, "usage: sim-probe [--exchanges N] [--pause-ms N] [--simulator N] [--take-name] [--step-dir D]\n"
                                 "                 [--write OFFSET SIZE VALUE]\n");
            return 2;
        }
    }
    plat::IpcMapping taken = nullptr;
    if (takeName) {
        // Another mapping holds this process's block name already.
        char name[64];
        FpcBlockName(plat::Ipc().CurrentProcessId(), name, sizeof name);
        bool exists = false;
        taken = plat::Ipc().CreateNamedMapping(name, kFpcBlockSize, exists);
    }

    auto start = std::chrono::steady_clock::now();
    uint32_t code = 99;
    bool ok = IpcLinkOpen(required, code);
    std::printf("open ok %d code %u ms %lld version 0x%08X simulator %u\n", ok ? 1 : 0, code, MsSince(start),
                HostVersion, SimulatorId);
    std::fflush(stdout);
    for (long i = 0; i < exchanges; ++i) {
        if (!stepDir.empty() && i > 0) {
            std::filesystem::path step = std::filesystem::path(stepDir) / ("step" + std::to_string(i + 1));
            for (int waited = 0; !std::filesystem::exists(step) && waited < 6000; ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        int32_t altitude = 0;
        uint16_t pressure = 0;
        start = std::chrono::steady_clock::now();
        uint32_t readCode = 0;
        if (writes && i == 0) {
            uint8_t bytes[8];
            for (uint32_t b = 0; b < 8; ++b) bytes[b] = static_cast<uint8_t>(writeValue >> (8 * b));
            IpcLinkWrite(writeOffset, writeSize, bytes, readCode);
        }
        IpcLinkRead(0x3324, 4, &altitude, readCode);
        IpcLinkRead(0x0330, 2, &pressure, readCode);
        ok = IpcLinkProcess(code);
        std::printf("process ok %d code %u ms %lld altitude %d pressure %u\n", ok ? 1 : 0, code, MsSince(start),
                    altitude, pressure);
        std::fflush(stdout);
        if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    IpcLinkClose();
    if (taken) plat::Ipc().CloseMapping(taken);
    return 0;
}

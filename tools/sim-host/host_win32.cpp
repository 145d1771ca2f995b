// sim-host on Windows: a window of the host class that answers the registered link message by
// performing the records of the block named by the atom in wParam.
#include <windows.h>

#include <cstdio>
#include <string>

#include "host_core.h"

namespace {

simhost::HostCore* host = nullptr;
UINT linkMessage = 0;

LRESULT CALLBACK HostProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == linkMessage && linkMessage != 0) {
        if (host->options().noAnswer) {
            // A host that hangs: it never returns from the message.
            for (;;) Sleep(1000);
        }
        char name[256] = {};
        if (GlobalGetAtomNameA(static_cast<ATOM>(wParam), name, sizeof name) == 0) return 0;
        HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, name);
        if (!mapping) return 0;
        LRESULT answer = 0;
        if (void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0x8000)) {
            answer = static_cast<LRESULT>(host->Perform(static_cast<uint8_t*>(view), 0x8000));
            UnmapViewOfFile(view);
        }
        CloseHandle(mapping);
        if (host->options().delayMs) Sleep(host->options().delayMs);
        if (host->done()) DestroyWindow(window);
        return answer;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

int main(int argc, char** argv) {
    simhost::Options options;
    if (!simhost::ParseOptions(argc, argv, options)) return 2;
    simhost::HostCore core(options);
    host = &core;
    if (FindWindowExA(nullptr, nullptr, options.windowClass.c_str(), nullptr)) {
        std::fprintf(stderr, "sim-host: a host window of class %s exists already\n", options.windowClass.c_str());
        return 1;
    }
    linkMessage = RegisterWindowMessageA("FsasmLib:IPC");
    HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = HostProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = options.windowClass.c_str();
    if (!RegisterClassA(&windowClass)) return 1;
    // A top-level window (found by class), never shown: it only answers messages.
    HWND window = CreateWindowExA(0, options.windowClass.c_str(), "sim-host", WS_OVERLAPPEDWINDOW, 0, 0, 200,
                                  100, nullptr, nullptr, instance, nullptr);
    if (!window || linkMessage == 0) return 1;
    std::printf("ready class %s pid %lu\n", options.windowClass.c_str(), GetCurrentProcessId());
    std::fflush(stdout);
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    std::printf("exit exchanges %llu\n", static_cast<unsigned long long>(core.exchanges()));
    std::fflush(stdout);
    return 0;
}

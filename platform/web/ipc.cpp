// The simulator link in a browser: a page has no simulator host window to reach, so there is
// none to find and the link reports that no simulator runs, as it does on a desktop without one.
#include "platform/ipc.h"

#include <emscripten.h>

namespace plat {
namespace {

class NoIpcTransport final : public IpcTransport {
public:
    IpcWindow FindHostWindow(const char*) override { return nullptr; }
    uint32_t RegisterMessage(const char* name) override { return StandInMessageNumber(name); }
    uint16_t AddGlobalAtom(const char*) override { return 0; }
    void DeleteGlobalAtom(uint16_t) override {}
    IpcMapping CreateNamedMapping(const char*, uint32_t, bool& alreadyExists) override {
        alreadyExists = false;
        return nullptr;
    }
    uint8_t* MapWholeView(IpcMapping) override { return nullptr; }
    void UnmapView(uint8_t*) override {}
    void CloseMapping(IpcMapping) override {}
    bool SendMessageWithTimeout(IpcWindow, uint32_t, uintptr_t, intptr_t, uint32_t, uintptr_t&) override {
        return false;
    }
    uint32_t LastError() override { return kErrorInvalidWindowHandle; }
    void Sleep(uint32_t milliseconds) override { emscripten_sleep(milliseconds); }
    uint32_t CurrentProcessId() override { return 1; }
};

}  // namespace

IpcTransport& RealIpcTransport() {
    static NoIpcTransport transport;
    return transport;
}

}  // namespace plat

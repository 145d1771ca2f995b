// The simulator link transport on Windows: the host's window, a registered message, a global
// atom and a paging-file mapping, all through the real Win32 calls.
#include <windows.h>

#include "platform/ipc.h"

namespace plat {
namespace {

class Win32IpcTransport final : public IpcTransport {
public:
    IpcWindow FindHostWindow(const char* className) override {
        return FindWindowExA(nullptr, nullptr, className, nullptr);
    }

    uint32_t RegisterMessage(const char* name) override { return RegisterWindowMessageA(name); }

    uint16_t AddGlobalAtom(const char* name) override { return GlobalAddAtomA(name); }

    void DeleteGlobalAtom(uint16_t atom) override { GlobalDeleteAtom(atom); }

    IpcMapping CreateNamedMapping(const char* name, uint32_t size, bool& alreadyExists) override {
        HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size,
                                            name);
        lastError_ = GetLastError();
        alreadyExists = mapping != nullptr && lastError_ == ERROR_ALREADY_EXISTS;
        return mapping;
    }

    uint8_t* MapWholeView(IpcMapping mapping) override {
        return static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    }

    void UnmapView(uint8_t* view) override { UnmapViewOfFile(view); }

    void CloseMapping(IpcMapping mapping) override { CloseHandle(mapping); }

    bool SendMessageWithTimeout(IpcWindow window, uint32_t message, uintptr_t wParam,
                                intptr_t lParam, uint32_t timeoutMs, uintptr_t& answer) override {
        DWORD_PTR result = 0;
        LRESULT sent = SendMessageTimeoutA(static_cast<HWND>(window), message, wParam, lParam,
                                           SMTO_BLOCK, timeoutMs, &result);
        lastError_ = GetLastError();
        if (sent == 0) return false;
        answer = result;
        return true;
    }

    uint32_t LastError() override { return lastError_; }

    void Sleep(uint32_t milliseconds) override { ::Sleep(milliseconds); }

    uint32_t CurrentProcessId() override { return GetCurrentProcessId(); }

private:
    // GetLastError taken right after the call it belongs to, so that nothing in between (the
    // pauses, the C++ runtime) can change it.
    uint32_t lastError_ = 0;
};

}  // namespace

IpcTransport& RealIpcTransport() {
    // Never destroyed: the link module closes its link during static destruction.
    static auto* transport = new Win32IpcTransport;
    return *transport;
}

}  // namespace plat

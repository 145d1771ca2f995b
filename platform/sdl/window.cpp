// Placeholder backend: every call fails. The real backend replaces this file.
#include "platform/window.h"

namespace plat {
namespace {
class NoWindowSystem final : public WindowSystem {
public:
    Instance ModuleInstance() override { return nullptr; }
    IconHandle LoadIconFromFile(const char*) override { return nullptr; }
    bool SetApplicationIcon(const char*) override { return true; }
    bool RegisterWindowClass(const WindowClass&) override { return false; }
    bool UnregisterWindowClass(const char*, Instance) override { return false; }
    WindowHandle CreateWindowEx(uint32_t, const char*, const char*, uint32_t, int, int, int, int,
                                Instance) override { return nullptr; }
    bool DestroyWindow(WindowHandle) override { return false; }
    DeviceContext GetDC(WindowHandle) override { return nullptr; }
    int ReleaseDC(WindowHandle, DeviceContext) override { return 0; }
    int ChoosePixelFormat(DeviceContext, const PixelFormatRequest&) override { return 0; }
    bool SetPixelFormat(DeviceContext, int, const PixelFormatRequest&) override { return false; }
    RenderContext CreateContext(DeviceContext) override { return nullptr; }
    bool MakeCurrent(DeviceContext, RenderContext) override { return false; }
    bool DeleteContext(RenderContext) override { return false; }
    void ShowWindow(WindowHandle, int) override {}
    void SetForegroundWindow(WindowHandle) override {}
    void SetFocus(WindowHandle) override {}
    void SetWindowText(WindowHandle, const char*) override {}
    int GetSystemMetrics(int) override { return 0; }
    LResult DefWindowProc(WindowHandle, uint32_t, WParam, LParam) override { return 0; }
    void PostQuitMessage(int) override {}
    bool PeekMessage(Message&) override { return false; }
    void TranslateMessage(const Message&) override {}
    LResult DispatchMessage(const Message&) override { return 0; }
    bool SwapBuffers(DeviceContext) override { return false; }
    int MessageBox(WindowHandle, const char*, const char*, uint32_t) override { return 1; }
};
}  // namespace

WindowSystem& RealWindowSystem() {
    static NoWindowSystem system;
    return system;
}
}  // namespace plat

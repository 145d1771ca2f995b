#pragma once
// The window system as the gauge uses it: Win32, GDI and WGL on Windows, SDL2 with a GL context
// on Linux, and a recording fake in the tests. The message vocabulary is Win32's on every
// backend (platform/win_types.h), so the window procedure is one portable function.
//
// Every backend delivers the size, move and activation messages that creating, showing and
// destroying a window produce *synchronously*, from inside CreateWindowEx, ShowWindow and
// DestroyWindow, as Win32 does; the window procedure's guard depends on that.
#include <cstdint>
#include <string>

#include "platform/win_types.h"

namespace plat {

// The fields of a PIXELFORMATDESCRIPTOR that the gauge sets; all others are 0.
struct PixelFormatRequest {
    uint16_t size = 40;
    uint16_t version = 1;
    uint32_t flags = 0;
    uint8_t pixelType = kPfdTypeRgba;
    uint8_t colorBits = 0;
    uint8_t depthBits = 0;
};

struct Message {
    WindowHandle window = nullptr;
    uint32_t message = 0;
    WParam wParam = 0;
    LParam lParam = 0;
};

// How far a window's outer rectangle reaches beyond its client area on each side (its frame and
// caption); all 0 for a window without border.
struct FrameExtents {
    int left = 0, top = 0, right = 0, bottom = 0;
};

struct WindowClass {
    uint32_t style = 0;
    WindowProc procedure = nullptr;
    Instance instance = nullptr;
    IconHandle icon = nullptr;
    const char* className = nullptr;
};

class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    virtual Instance ModuleInstance() = 0;
    // Loads an icon from a file; nullptr when it cannot be loaded.
    virtual IconHandle LoadIconFromFile(const char* path) = 0;
    // Makes the application icon (of the whole program) the given icon file; false on failure.
    virtual bool SetApplicationIcon(const char* path) = 0;

    virtual bool RegisterWindowClass(const WindowClass& windowClass) = 0;
    virtual bool UnregisterWindowClass(const char* className, Instance instance) = 0;
    // Position and size are the outer rectangle, as CreateWindowExA takes them.
    virtual WindowHandle CreateWindowEx(uint32_t exStyle, const char* className, const char* title,
                                        uint32_t style, int x, int y, int width, int height,
                                        Instance instance) = 0;
    virtual bool DestroyWindow(WindowHandle window) = 0;
    virtual DeviceContext GetDC(WindowHandle window) = 0;
    // Returns 0 on failure, as ReleaseDC does.
    virtual int ReleaseDC(WindowHandle window, DeviceContext dc) = 0;
    virtual int ChoosePixelFormat(DeviceContext dc, const PixelFormatRequest& request) = 0;
    virtual bool SetPixelFormat(DeviceContext dc, int format, const PixelFormatRequest& request) = 0;
    virtual RenderContext CreateContext(DeviceContext dc) = 0;
    // A null context releases the current one.
    virtual bool MakeCurrent(DeviceContext dc, RenderContext rc) = 0;
    virtual bool DeleteContext(RenderContext rc) = 0;
    virtual void ShowWindow(WindowHandle window, int command) = 0;
    virtual void SetForegroundWindow(WindowHandle window) = 0;
    virtual void SetFocus(WindowHandle window) = 0;
    virtual void SetWindowText(WindowHandle window, const char* text) = 0;
    virtual int GetSystemMetrics(int index) = 0;
    // The window's frame as it is now (GetWindowRect against GetClientRect on Win32); false
    // when there is no such window.
    virtual bool GetFrameExtents(WindowHandle window, FrameExtents& extents) = 0;
    // Whether a point in screen coordinates lies in the window's client area (ScreenToClient
    // and GetClientRect on Win32).
    virtual bool IsPointInClientArea(WindowHandle window, int x, int y) = 0;
    // IsIconic: whether the window is minimised.
    virtual bool IsMinimized(WindowHandle window) = 0;
    // GetKeyState: whether the key was down when the message being handled was taken from the
    // queue. A window system without a keyboard says no.
    virtual bool IsKeyDown(uint32_t virtualKey) {
        (void)virtualKey;
        return false;
    }
    virtual LResult DefWindowProc(WindowHandle window, uint32_t message, WParam wParam,
                                  LParam lParam) = 0;
    virtual void PostQuitMessage(int exitCode) = 0;
    // PeekMessageA(no window filter, all messages, PM_REMOVE): true when a message was taken.
    virtual bool PeekMessage(Message& message) = 0;
    virtual void TranslateMessage(const Message& message) = 0;
    virtual LResult DispatchMessage(const Message& message) = 0;
    virtual bool SwapBuffers(DeviceContext dc) = 0;
    // Asks the driver to wait for this many vertical blanks in every buffer swap of the
    // current rendering context (WGL_EXT_swap_control on Windows, SDL's swap interval on
    // Linux); false when the driver offers no such control.
    virtual bool SetSwapInterval(int interval) = 0;
    // A monotonic clock in microseconds.
    virtual uint64_t Microseconds() = 0;
    // Returns when a message may be waiting for PeekMessage or after about `microseconds`
    // (rounded up to the system's timer step), whichever comes first; at once when one is
    // waiting already. The window procedure is not called from here.
    virtual void WaitForMessage(uint64_t microseconds) = 0;
    // Sleeps until Microseconds() reaches `time`, as closely as the system's timers allow;
    // returns at once when it has. Messages that arrive meanwhile wait in the queue.
    virtual void WaitUntil(uint64_t time) = 0;
    // Blocks until dismissed. On Linux the box text is also written to stderr.
    virtual int MessageBox(WindowHandle owner, const char* text, const char* caption,
                           uint32_t flags) = 0;
};

// The backend in use: the target's real one unless a test installed another.
WindowSystem& CurrentWindowSystem();
// Installs a backend (tests); nullptr goes back to the real one.
void SetWindowSystem(WindowSystem* system);

}  // namespace plat

// The window system on Windows: user32, GDI and WGL, called as they are.
#include "platform/window.h"

#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <cstring>
#include <set>

// <windows.h> maps these names onto their A/W variants; here they name our own methods.
#undef CreateWindowEx
#undef DefWindowProc
#undef DispatchMessage
#undef MessageBox
#undef PeekMessage
#undef SetWindowText

namespace plat {
namespace {

// The portable procedure of the registered class. The gauge registers one class at a time, so
// one slot is enough; Windows calls the trampoline, the trampoline calls the procedure.
WindowProc registeredProcedure = nullptr;

LRESULT CALLBACK Trampoline(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (registeredProcedure == nullptr) return DefWindowProcA(window, message, wParam, lParam);
    return registeredProcedure(window, message, wParam, lParam);
}

PIXELFORMATDESCRIPTOR Descriptor(const PixelFormatRequest& request) {
    PIXELFORMATDESCRIPTOR pfd;
    std::memset(&pfd, 0, sizeof pfd);
    pfd.nSize = request.size;
    pfd.nVersion = request.version;
    pfd.dwFlags = request.flags;
    pfd.iPixelType = request.pixelType;
    pfd.cColorBits = request.colorBits;
    pfd.cDepthBits = request.depthBits;
    pfd.iLayerType = PFD_MAIN_PLANE;
    return pfd;
}

class Win32WindowSystem final : public WindowSystem {
public:
    Instance ModuleInstance() override { return GetModuleHandleA(nullptr); }

    IconHandle LoadIconFromFile(const char* path) override {
        HICON icon = LoadIconFile(path);
        if (icon != nullptr) loadedIcons_.insert(icon);
        return icon;
    }

    bool SetApplicationIcon(const char* path) override {
        IconHandle icon = LoadIconFile(path);
        if (icon == nullptr) return false;
        // The program's icon lives as long as the program.
        if (applicationIcon_ != nullptr) DestroyIcon(static_cast<HICON>(applicationIcon_));
        applicationIcon_ = icon;
        return true;
    }

    bool RegisterWindowClass(const WindowClass& windowClass) override {
        WNDCLASSA wc;
        std::memset(&wc, 0, sizeof wc);
        wc.style = windowClass.style;
        wc.lpfnWndProc = Trampoline;
        wc.cbClsExtra = 0;
        wc.cbWndExtra = 0;
        wc.hInstance = static_cast<HINSTANCE>(windowClass.instance);
        wc.hIcon = static_cast<HICON>(windowClass.icon);
        wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
        wc.hbrBackground = nullptr;
        wc.lpszMenuName = nullptr;
        wc.lpszClassName = windowClass.className;
        WindowProc previous = registeredProcedure;
        registeredProcedure = windowClass.procedure;
        if (RegisterClassA(&wc) == 0) {
            registeredProcedure = previous;
            return false;
        }
        return true;
    }

    bool UnregisterWindowClass(const char* className, Instance instance) override {
        // An icon loaded from a file is not shared and the class does not free it: every
        // creation loads a new one, so each would stay behind (until the process runs out of
        // icon handles) unless it goes with its class.
        WNDCLASSA wc;
        std::memset(&wc, 0, sizeof wc);
        HICON icon = nullptr;
        if (GetClassInfoA(static_cast<HINSTANCE>(instance), className, &wc)) icon = wc.hIcon;
        if (UnregisterClassA(className, static_cast<HINSTANCE>(instance)) == 0) return false;
        if (icon != nullptr && loadedIcons_.erase(icon) != 0) DestroyIcon(icon);
        return true;
    }

    WindowHandle CreateWindowEx(uint32_t exStyle, const char* className, const char* title,
                                uint32_t style, int x, int y, int width, int height,
                                Instance instance) override {
        return CreateWindowExA(exStyle, className, title, style, x, y, width, height, nullptr,
                               nullptr, static_cast<HINSTANCE>(instance), nullptr);
    }

    bool DestroyWindow(WindowHandle window) override {
        return ::DestroyWindow(static_cast<HWND>(window)) != 0;
    }

    DeviceContext GetDC(WindowHandle window) override {
        return ::GetDC(static_cast<HWND>(window));
    }

    int ReleaseDC(WindowHandle window, DeviceContext dc) override {
        return ::ReleaseDC(static_cast<HWND>(window), static_cast<HDC>(dc));
    }

    int ChoosePixelFormat(DeviceContext dc, const PixelFormatRequest& request) override {
        PIXELFORMATDESCRIPTOR pfd = Descriptor(request);
        return ::ChoosePixelFormat(static_cast<HDC>(dc), &pfd);
    }

    bool SetPixelFormat(DeviceContext dc, int format, const PixelFormatRequest& request) override {
        PIXELFORMATDESCRIPTOR pfd = Descriptor(request);
        return ::SetPixelFormat(static_cast<HDC>(dc), format, &pfd) != 0;
    }

    RenderContext CreateContext(DeviceContext dc) override {
        return wglCreateContext(static_cast<HDC>(dc));
    }

    bool MakeCurrent(DeviceContext dc, RenderContext rc) override {
        return wglMakeCurrent(static_cast<HDC>(dc), static_cast<HGLRC>(rc)) != 0;
    }

    bool DeleteContext(RenderContext rc) override {
        return wglDeleteContext(static_cast<HGLRC>(rc)) != 0;
    }

    void ShowWindow(WindowHandle window, int command) override {
        ::ShowWindow(static_cast<HWND>(window), command);
    }

    void SetForegroundWindow(WindowHandle window) override {
        ::SetForegroundWindow(static_cast<HWND>(window));
    }

    void SetFocus(WindowHandle window) override { ::SetFocus(static_cast<HWND>(window)); }

    void SetWindowText(WindowHandle window, const char* text) override {
        SetWindowTextA(static_cast<HWND>(window), text);
    }

    int GetSystemMetrics(int index) override { return ::GetSystemMetrics(index); }

    bool GetFrameExtents(WindowHandle window, FrameExtents& extents) override {
        const HWND hwnd = static_cast<HWND>(window);
        RECT outer{}, client{};
        POINT origin{0, 0};
        if (!::GetWindowRect(hwnd, &outer) || !::GetClientRect(hwnd, &client) ||
            !::ClientToScreen(hwnd, &origin)) {
            return false;
        }
        extents.left = origin.x - outer.left;
        extents.top = origin.y - outer.top;
        extents.right = outer.right - (origin.x + client.right);
        extents.bottom = outer.bottom - (origin.y + client.bottom);
        return true;
    }

    bool IsPointInClientArea(WindowHandle window, int x, int y) override {
        HWND hwnd = static_cast<HWND>(window);
        POINT point{x, y};
        RECT client;
        if (!::ScreenToClient(hwnd, &point) || !::GetClientRect(hwnd, &client)) return false;
        return point.x >= client.left && point.x < client.right && point.y >= client.top &&
               point.y < client.bottom;
    }

    bool IsKeyDown(uint32_t virtualKey) override {
        return (::GetKeyState(static_cast<int>(virtualKey)) & 0x8000) != 0;
    }

    bool IsMinimized(WindowHandle window) override {
        return ::IsIconic(static_cast<HWND>(window)) != 0;
    }

    LResult DefWindowProc(WindowHandle window, uint32_t message, WParam wParam,
                          LParam lParam) override {
        return DefWindowProcA(static_cast<HWND>(window), message, wParam, lParam);
    }

    void PostQuitMessage(int exitCode) override { ::PostQuitMessage(exitCode); }

    bool PeekMessage(Message& message) override {
        if (!PeekMessageA(&last_, nullptr, 0, 0, PM_REMOVE)) return false;
        message.window = last_.hwnd;
        message.message = last_.message;
        message.wParam = last_.wParam;
        message.lParam = last_.lParam;
        return true;
    }

    void TranslateMessage(const Message& message) override {
        MSG msg = Native(message);
        ::TranslateMessage(&msg);
    }

    LResult DispatchMessage(const Message& message) override {
        MSG msg = Native(message);
        return DispatchMessageA(&msg);
    }

    bool SwapBuffers(DeviceContext dc) override { return ::SwapBuffers(static_cast<HDC>(dc)) != 0; }

    bool SetSwapInterval(int interval) override {
        // WGL_EXT_swap_control: the entry point exists only where the driver offers it, and
        // belongs to the current context.
        using SwapIntervalProc = BOOL(WINAPI*)(int);
        const auto swapInterval =
            reinterpret_cast<SwapIntervalProc>(reinterpret_cast<void (*)()>(
                wglGetProcAddress("wglSwapIntervalEXT")));
        return swapInterval != nullptr && swapInterval(interval) != 0;
    }

    uint64_t Microseconds() override {
        LARGE_INTEGER frequency, count;
        QueryPerformanceFrequency(&frequency);
        QueryPerformanceCounter(&count);
        const uint64_t ticks = static_cast<uint64_t>(count.QuadPart);
        const uint64_t perSecond = static_cast<uint64_t>(frequency.QuadPart);
        return ticks / perSecond * 1000000u + ticks % perSecond * 1000000u / perSecond;
    }

    void WaitForMessage(uint64_t microseconds) override {
        // Waits end on the system timer's step, 15.6 ms unless asked otherwise: a paced loop
        // asks for 1 ms once, for the rest of the run.
        if (!timerPeriodSet_) {
            timeBeginPeriod(1);
            timerPeriodSet_ = true;
        }
        const uint64_t milliseconds = (microseconds + 999) / 1000;
        // MWMO_INPUTAVAILABLE: also return for input that is queued but was seen before.
        MsgWaitForMultipleObjectsEx(0, nullptr,
                                    static_cast<DWORD>(std::min<uint64_t>(milliseconds, 0x7FFFFFFF)),
                                    QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }

    void WaitUntil(uint64_t time) override {
        // A high-resolution waitable timer where the system has one (Windows 10 1803 on);
        // otherwise Sleep on the 1 ms timer step that the paced loop has asked for. The call
        // that makes one is looked up at run time: Windows before Vista lacks it.
        if (!timerMade_) {
            timerMade_ = true;
            using MakeTimer = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD);
            const auto make = reinterpret_cast<MakeTimer>(reinterpret_cast<void*>(
                GetProcAddress(GetModuleHandleA("kernel32.dll"), "CreateWaitableTimerExW")));
            timer_ = make ? make(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS)
                          : nullptr;
            if (!timerPeriodSet_) {
                timeBeginPeriod(1);
                timerPeriodSet_ = true;
            }
        }
        const uint64_t now = Microseconds();
        if (now >= time) return;
        const uint64_t rest = time - now;
        if (timer_ != nullptr) {
            LARGE_INTEGER due;
            due.QuadPart = -static_cast<LONGLONG>(rest * 10);  // relative, in 100 ns
            if (SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE)) {
                WaitForSingleObject(timer_, INFINITE);
                return;
            }
        }
        Sleep(static_cast<DWORD>((rest + 500) / 1000));
    }

    int MessageBox(WindowHandle owner, const char* text, const char* caption,
                   uint32_t flags) override {
        return MessageBoxA(static_cast<HWND>(owner), text, caption, flags);
    }

private:
    static HICON LoadIconFile(const char* path) {
        return static_cast<HICON>(
            LoadImageA(nullptr, path, IMAGE_ICON, 0, 0, LR_LOADFROMFILE | LR_DEFAULTSIZE));
    }

    // The message as PeekMessage gave it, with its time and cursor position, when it is the one
    // last taken; otherwise one made from the four fields.
    MSG Native(const Message& message) const {
        if (message.window == last_.hwnd && message.message == last_.message &&
            message.wParam == last_.wParam && message.lParam == last_.lParam) {
            return last_;
        }
        MSG msg;
        std::memset(&msg, 0, sizeof msg);
        msg.hwnd = static_cast<HWND>(message.window);
        msg.message = message.message;
        msg.wParam = message.wParam;
        msg.lParam = message.lParam;
        return msg;
    }

    MSG last_{};
    bool timerPeriodSet_ = false;
    // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, which older headers lack.
    static constexpr DWORD kHighResolutionTimer = 0x00000002;
    bool timerMade_ = false;
    HANDLE timer_ = nullptr;
    IconHandle applicationIcon_ = nullptr;
    // Icons handed out for window classes, freed when their class is unregistered.
    std::set<HICON> loadedIcons_;
};

}  // namespace

WindowSystem& RealWindowSystem() {
    static Win32WindowSystem system;
    return system;
}

}  // namespace plat

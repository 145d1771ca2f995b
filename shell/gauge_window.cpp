#include "shell/gauge_window.h"

#include <exception>
#include <string>

#include "common/app_error.h"
#include "net/QxDataExchange_0.h"
#include "net/QxTcpIpcUdp_0.h"
#include "platform/file.h"
#include "platform/gl.h"
#include "platform/window.h"
#include "render/frame.h"
#include "render/gauge.h"
#include "shell/config.h"
#include "shell/main_loop.h"
#include "simdata/pressure_knob.h"
#include "simdata/query.h"

plat::WindowHandle GaugeWindowHandle = nullptr;
plat::DeviceContext GaugeDeviceContext = nullptr;
plat::RenderContext GaugeRenderContext = nullptr;
bool KeyState[256] = {};
bool KeyShifted[256] = {};
bool WindowActive = true;
bool RecreatingWindow = false;

bool InitGaugeOfWindow() {
    return InitGauge(GaugeSettings{NetworkMode, ServerAddress, ServerPort, GaugeWindowHandle});
}

bool (*GaugeInitHook)() = &InitGaugeOfWindow;
void (*GaugeProjectionHook)(int width, int height) = &SetGaugeProjection;

namespace {

constexpr uint32_t kBorderlessExStyle = plat::kWsExAppWindow;
constexpr uint32_t kBorderlessStyle = plat::kWsPopup | plat::kWsClipSiblings | plat::kWsClipChildren;
constexpr uint32_t kFramedExStyle = plat::kWsExAppWindow | plat::kWsExWindowEdge;
constexpr uint32_t kFramedStyle =
    plat::kWsOverlappedWindow | plat::kWsClipSiblings | plat::kWsClipChildren;

// A failed creation step: release what was made, then tell the user.
bool CreationFailed(const char* text) {
    KillGaugeWindow();
    plat::CurrentWindowSystem().MessageBox(nullptr, text, "Error", plat::kMbOk | plat::kMbIconExclamation);
    return false;
}

void ShutdownError(const char* text) {
    plat::CurrentWindowSystem().MessageBox(nullptr, text, " Shutdown Error", plat::kMbOk | plat::kMbIconError);
}

}  // namespace

void RaiseIconError(const char* fileName) {
    throw AppError("EFOpenError", std::string("Cannot open file \"") + plat::CurrentDirectory() +
                                      plat::PathSeparator() + fileName + "\".");
}

bool CreateGaugeWindow(const char* title, int width, int height, int bits, bool borderless) {
    plat::WindowSystem& windows = plat::CurrentWindowSystem();

    // 1. A new icon for every creation.
    plat::IconHandle icon = windows.LoadIconFromFile(kIconFileName);
    if (icon == nullptr) RaiseIconError(kIconFileName);

    // 2. The window class.
    plat::WindowClass windowClass;
    windowClass.style = plat::kCsHRedraw | plat::kCsVRedraw | plat::kCsOwnDc;
    windowClass.procedure = &GaugeWindowProc;
    windowClass.instance = windows.ModuleInstance();
    windowClass.icon = icon;
    windowClass.className = kGaugeWindowClass;
    if (!windows.RegisterWindowClass(windowClass)) {
        windows.MessageBox(nullptr, "Failed To Register The Window Class.", "Error",
                           plat::kMbOk | plat::kMbIconError);
        return false;
    }

    // 3. Styles. The size is the outer size: a framed window's client area is smaller.
    const uint32_t exStyle = borderless ? kBorderlessExStyle : kFramedExStyle;
    const uint32_t style = borderless ? kBorderlessStyle : kFramedStyle;

    // 4. The window, hidden until its context is current.
    GaugeWindowHandle = windows.CreateWindowEx(exStyle, kGaugeWindowClass, title, style, WindowX,
                                               WindowY, width, height, windows.ModuleInstance());
    if (GaugeWindowHandle == nullptr) return CreationFailed("Window creation error.");

    // 5. to 9. Device context, pixel format and rendering context. "Cant't" in the messages
    // below is the spelling users see and the tests expect: deliberate, not to be corrected.
    GaugeDeviceContext = windows.GetDC(GaugeWindowHandle);
    if (GaugeDeviceContext == nullptr) return CreationFailed("Cant't create a GL device context.");

    plat::PixelFormatRequest request;
    request.flags = plat::kPfdDrawToWindow | plat::kPfdSupportOpenGl | plat::kPfdDoubleBuffer;
    request.pixelType = plat::kPfdTypeRgba;
    request.colorBits = static_cast<uint8_t>(bits);
    request.depthBits = 32;
    const int format = windows.ChoosePixelFormat(GaugeDeviceContext, request);
    if (format == 0) return CreationFailed("Cant't Find A Suitable PixelFormat.");
    if (!windows.SetPixelFormat(GaugeDeviceContext, format, request)) {
        return CreationFailed("Cant't set PixelFormat.");
    }

    GaugeRenderContext = windows.CreateContext(GaugeDeviceContext);
    if (GaugeRenderContext == nullptr) return CreationFailed("Cant't create a GL rendering context.");
    if (!windows.MakeCurrent(GaugeDeviceContext, GaugeRenderContext)) {
        return CreationFailed("Cant't activate the GL rendering context.");
    }
    // Vertical sync where the user asked for it and the driver offers it; a driver without it
    // leaves the swaps as they are.
    if (VerticalSync) windows.SetSwapInterval(1);

    // 10. Show it. A framed window gets its projection from the size message this sends.
    windows.ShowWindow(GaugeWindowHandle, plat::kSwShow);
    windows.SetForegroundWindow(GaugeWindowHandle);
    windows.SetFocus(GaugeWindowHandle);

    // 11. A borderless window's client area is the whole given size.
    if (borderless) ResizeGaugeScene(width, height);

    // 12. The renderer, in the new context.
    if (!GaugeInitHook()) return CreationFailed("initialization failed.");
    // A new context has no picture yet: its first frame is drawn whatever it shows.
    InvalidateGaugePicture();
    return true;
}

void KillGaugeWindow() {
    plat::WindowSystem& windows = plat::CurrentWindowSystem();

    if (GaugeRenderContext != nullptr) {
        if (!windows.MakeCurrent(GaugeDeviceContext, nullptr)) ShutdownError("Release of DC and RC failed.");
        if (!windows.DeleteContext(GaugeRenderContext)) {
            ShutdownError("Release of Rendering Context failed.");
        }
        GaugeRenderContext = nullptr;
    }
    if (GaugeDeviceContext != nullptr) {
        if (windows.ReleaseDC(GaugeWindowHandle, GaugeDeviceContext) == 0) {
            ShutdownError("Release of Device Context failed.");
        }
        GaugeDeviceContext = nullptr;
    }
    if (GaugeWindowHandle != nullptr) {
        if (!windows.DestroyWindow(GaugeWindowHandle)) ShutdownError("Could not release hWnd.");
        GaugeWindowHandle = nullptr;
    }
    if (!windows.UnregisterWindowClass("OpenGL", windows.ModuleInstance())) {
        windows.MessageBox(nullptr, "Could Not Unregister Class.", "SHUTDOWN ERROR",
                           plat::kMbOk | plat::kMbIconInformation);
    }
    // A connected client goes with the window; one that is not connected is left alone and the
    // next creation makes a new pair.
    if (NetworkMode && DataClient != nullptr && DataClient->IsConnected()) {
        delete DataExchange;
        DataExchange = nullptr;
        delete DataClient;
        DataClient = nullptr;
    }
}

namespace {

std::exception_ptr PendingWindowError;

plat::LResult HandleMessage(plat::WindowHandle window, uint32_t message, plat::WParam wParam,
                            plat::LParam lParam) {
    plat::WindowSystem& windows = plat::CurrentWindowSystem();
    switch (message) {
        case plat::kWmSysCommand:
            // Neither the screen saver nor the monitor's power saving starts through this window.
            if (wParam == plat::kScScreenSave || wParam == plat::kScMonitorPower) return 0;
            break;
        case plat::kWmMove:
            // A minimised window stands off the screen: that is no place to open at next time.
            if (!RecreatingWindow && !windows.IsMinimized(window)) {
                // lParam holds the client area's position; the stored position is the outer
                // rectangle's, the one CreateGaugeWindow takes.
                plat::FrameExtents frame;
                if (!windows.GetFrameExtents(window, frame)) return 0;
                int x = static_cast<int>(plat::LowWord(static_cast<uintptr_t>(lParam))) - frame.left;
                int y = static_cast<int>(plat::HighWord(static_cast<uintptr_t>(lParam))) - frame.top;
                // A position left of or above the screen arrives as a large unsigned word.
                if (x < 0 || x > 32768) x = 0;
                if (y < 0 || y > 32768) y = 0;
                WriteConfigInteger("WINDOW", "X", x);
                WriteConfigInteger("WINDOW", "Y", y);
                ReadWindowGeometry();
            }
            return 0;
        case plat::kWmSize: {
            const int width = plat::LowWord(static_cast<uintptr_t>(lParam));
            const int height = plat::HighWord(static_cast<uintptr_t>(lParam));
            ResizeGaugeScene(width, height);
            // A minimised window has no size to keep.
            if (!RecreatingWindow && wParam != plat::kSizeMinimized && !windows.IsMinimized(window)) {
                // lParam holds the client size; the stored size is the outer one, frame and
                // caption included, so that the window comes back exactly as large.
                plat::FrameExtents frame;
                if (!windows.GetFrameExtents(window, frame)) return 0;
                WriteConfigInteger("WINSIZE", "WIDTH", width + frame.left + frame.right);
                WriteConfigInteger("WINSIZE", "HEIGHT", height + frame.top + frame.bottom);
                ReadWindowGeometry();
            }
            return 0;
        }
        case plat::kWmActivate:
            // Only the minimised state counts: a window that merely loses the focus keeps drawing.
            WindowActive = plat::HighWord(wParam) == 0;
            return 0;
        case plat::kWmClose:
            windows.PostQuitMessage(0);
            return 0;
        case plat::kWmPaint:
            // Part of the window was uncovered: the next frame draws even if nothing changed.
            // The window system itself validates the window.
            InvalidateGaugePicture();
            break;
        case plat::kWmKeyDown:
            // The toggles (border, position mode, size mode, lighting mode) take a press, not
            // its auto-repeats: a held or stuck F12 would make the window again and again.
            if ((wParam == plat::kVkF12 || wParam == plat::kVkF11 || wParam == plat::kVkF9 ||
                 wParam == plat::kVkL) &&
                (static_cast<uintptr_t>(lParam) & (uintptr_t{1} << 30)) != 0)
                return 0;
            if (wParam < 256) {
                KeyState[wParam] = true;
                KeyShifted[wParam] = windows.IsKeyDown(plat::kVkShift);
            }
            return 0;
        case plat::kWmKeyUp:
            if (wParam < 256) KeyState[wParam] = false;
            return 0;
        case plat::kWmMouseWheel: {
            // The knob turns only under the cursor: Windows may hand the wheel to the window
            // with the focus wherever the cursor is (over the simulator's own window, say).
            const int x = static_cast<int16_t>(plat::LowWord(static_cast<uintptr_t>(lParam)));
            const int y = static_cast<int16_t>(plat::HighWord(static_cast<uintptr_t>(lParam)));
            if (windows.IsPointInClientArea(window, x, y))
                TurnPressureKnob(static_cast<int16_t>(plat::HighWord(wParam)));
            return 0;
        }
        default:
            break;
    }
    return windows.DefWindowProc(window, message, wParam, lParam);
}

}  // namespace

plat::LResult GaugeWindowProc(plat::WindowHandle window, uint32_t message, plat::WParam wParam,
                              plat::LParam lParam) {
    try {
        return HandleMessage(window, message, wParam, lParam);
    } catch (...) {
        if (!PendingWindowError) PendingWindowError = std::current_exception();
        return 0;
    }
}

void RaisePendingWindowError() {
    if (!PendingWindowError) return;
    std::exception_ptr error = PendingWindowError;
    PendingWindowError = nullptr;
    std::rethrow_exception(error);
}

void ResizeGaugeScene(int width, int height) {
    InvalidateGaugePicture();
    if (height == 0) height = 1;
    GaugeProjectionHook(width, height);
}

void SetGaugeProjection(int width, int height) {
    glViewport(0, 0, width, height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluPerspective(45.0, static_cast<double>(width) / static_cast<double>(height), 0.1, 100.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

void RecreateGaugeWindow(int width, int height) {
    KillGaugeWindow();
    RecreatingWindow = true;
    CreateGaugeWindow(WindowTitle.c_str(), width, height, 32, !BorderActive);
    RecreatingWindow = false;
}

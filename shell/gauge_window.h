#pragma once
// The gauge's one window with its OpenGL rendering context, and its window procedure.
#include <cstdint>

#include "common/picture_files.h"
#include "platform/win_types.h"

extern plat::WindowHandle GaugeWindowHandle;
extern plat::DeviceContext GaugeDeviceContext;
extern plat::RenderContext GaugeRenderContext;
extern bool KeyState[256];
// Whether Shift was down with each key's last key-down.
extern bool KeyShifted[256];
extern bool WindowActive;
extern bool RecreatingWindow;

// The class name that every creation registers ("OpenGL", as the release spells it, names the
// same class: class names compare without regard to case).
inline constexpr const char* kGaugeWindowClass = "OpenGl";
// The icon file of the window class and of the program is kIconFileName
// (common/picture_files.h).

bool CreateGaugeWindow(const char* title, int width, int height, int bits, bool borderless);
void KillGaugeWindow();
// An error raised while handling a message (a failed write of the geometry, a malformed number
// read back) does not leave the procedure: the window system calls it from inside its own code
// (PeekMessage, DispatchMessage, window creation and moves), and Windows and Wine swallow an
// exception that reaches them there, so the error would be lost. The procedure keeps the first
// such error instead and returns 0; RaisePendingWindowError raises it once control is back in
// our own code.
plat::LResult GaugeWindowProc(plat::WindowHandle window, uint32_t message, plat::WParam wParam,
                              plat::LParam lParam);
// Raises the error kept by the window procedure, if any, and forgets it.
void RaisePendingWindowError();
void ResizeGaugeScene(int width, int height);
void RecreateGaugeWindow(int width, int height);

// Raises the error of an icon file that cannot be loaded: kind EFOpenError, text
// Cannot open file "<full path>".
[[noreturn]] void RaiseIconError(const char* fileName);

// Test seams. The unit tests run the window code against a fake window system without any GL
// context, so the two places that reach OpenGL go through these pointers, which the tests
// replace: the renderer's start-up (step 12 of a creation) and the GL part of ResizeGaugeScene
// (viewport and projection for a client size whose height is already at least 1).
extern bool (*GaugeInitHook)();
// The real step 12: InitGauge with the configuration's data source and the gauge window.
bool InitGaugeOfWindow();
extern void (*GaugeProjectionHook)(int width, int height);
// The real GL part of ResizeGaugeScene.
void SetGaugeProjection(int width, int height);

#pragma once
// The gauge's one window with its OpenGL rendering context, and its window procedure.
#include <cstdint>

#include "platform/win_types.h"

extern plat::WindowHandle GaugeWindowHandle;
extern plat::DeviceContext GaugeDeviceContext;
extern plat::RenderContext GaugeRenderContext;
extern bool KeyState[256];
extern bool WindowActive;
extern bool RecreatingWindow;

bool CreateGaugeWindow(const char* title, int width, int height, int bits, bool borderless);
void KillGaugeWindow();
plat::LResult GaugeWindowProc(plat::WindowHandle window, uint32_t message, plat::WParam wParam,
                              plat::LParam lParam);
void ResizeGaugeScene(int width, int height);
void RecreateGaugeWindow(int width, int height);

// Kept apart from the backend: SDL_syswm.h brings in Xlib's headers, whose macros (None, Bool,
// Status, True, False) and type names would collide with the backend's own.
#include "platform/sdl/x11_connection.h"

#include <SDL.h>
#include <SDL_syswm.h>

namespace plat {

int X11ConnectionOf(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
    if (window == nullptr) return -1;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return -1;
    // A field of the display structure (Xlib's macro): no call into libX11 is needed.
    return ConnectionNumber(info.info.x11.display);
#else
    (void)window;
    return -1;
#endif
}

}  // namespace plat

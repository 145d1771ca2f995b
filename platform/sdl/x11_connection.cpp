// Kept apart from the backend: SDL_syswm.h brings in Xlib's headers, whose macros (None, Bool,
// Status, True, False) and type names would collide with the backend's own.
#include "platform/sdl/x11_connection.h"

#include <SDL.h>
#include <SDL_syswm.h>
#if defined(SDL_VIDEO_DRIVER_X11)
#include <X11/Xatom.h>
#endif
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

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

#if defined(SDL_VIDEO_DRIVER_X11)
namespace {

// A function of the libX11 that SDL loaded at run time (the program does not link it).
template <typename Function>
Function X11Function(const char* name) {
    void* library = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (library == nullptr) return nullptr;
    auto function = reinterpret_cast<Function>(dlsym(library, name));
    dlclose(library);  // SDL keeps it loaded
    return function;
}

// Xlib calls it from inside whichever request found the connection gone: it writes its line and
// ends the process without another word to the X server.
int OnLostXConnection(Display* display) {
    const char* name = display != nullptr ? DisplayString(display) : nullptr;
    char line[256];
    std::snprintf(line, sizeof line, "TavroAltimeter: lost the connection to the X server \"%s\"\n",
                  name != nullptr ? name : "");
    ssize_t written = write(STDERR_FILENO, line, std::strlen(line));
    (void)written;
    _exit(1);
}

}  // namespace
#endif

void EndOnLostXConnection() {
#if defined(SDL_VIDEO_DRIVER_X11)
    const char* driver = SDL_GetCurrentVideoDriver();
    if (driver == nullptr || std::strcmp(driver, "x11") != 0) return;
    // The handler is one for the process: every X connection (SDL's and the GL driver's) ends
    // the program this way.
    using Handler = int (*)(Display*);
    using SetHandler = Handler (*)(Handler);
    if (auto set = X11Function<SetHandler>("XSetIOErrorHandler")) set(OnLostXConnection);
#endif
}

bool X11KeyIsDown(SDL_Window* window, const char* keysymName) {
#if defined(SDL_VIDEO_DRIVER_X11)
    if (window == nullptr || keysymName == nullptr || *keysymName == '\0') return false;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
    using StringToKeysym = KeySym (*)(const char*);
    using KeysymToKeycode = KeyCode (*)(Display*, KeySym);
    using QueryKeymap = int (*)(Display*, char[32]);
    auto toKeysym = X11Function<StringToKeysym>("XStringToKeysym");
    auto toKeycode = X11Function<KeysymToKeycode>("XKeysymToKeycode");
    auto queryKeymap = X11Function<QueryKeymap>("XQueryKeymap");
    if (toKeysym == nullptr || toKeycode == nullptr || queryKeymap == nullptr) return false;
    const KeySym keysym = toKeysym(keysymName);
    if (keysym == NoSymbol) return false;
    const KeyCode keycode = toKeycode(info.info.x11.display, keysym);
    if (keycode == 0) return false;
    char keys[32] = {};
    queryKeymap(info.info.x11.display, keys);
    return (keys[keycode / 8] & (1 << (keycode % 8))) != 0;
#else
    (void)window;
    (void)keysymName;
    return false;
#endif
}

void X11Sync(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
    if (window == nullptr) return;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
    using Sync = int (*)(Display*, Bool);
    if (auto sync = X11Function<Sync>("XSync")) sync(info.info.x11.display, False);
#else
    (void)window;
#endif
}

bool X11HasWindowManager(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
    if (window == nullptr) return true;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return true;
    using InternAtom = Atom (*)(Display*, const char*, Bool);
    using GetProperty = int (*)(Display*, Window, Atom, long, long, Bool, Atom, Atom*, int*,
                                unsigned long*, unsigned long*, unsigned char**);
    using Free = int (*)(void*);
    auto internAtom = X11Function<InternAtom>("XInternAtom");
    auto getProperty = X11Function<GetProperty>("XGetWindowProperty");
    auto release = X11Function<Free>("XFree");
    if (internAtom == nullptr || getProperty == nullptr || release == nullptr) return true;
    Display* display = info.info.x11.display;
    const Atom check = internAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == 0) return false;  // no client ever named it: no window manager
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int status = getProperty(display, DefaultRootWindow(display), check, 0, 1, False,
                                   XA_WINDOW, &type, &format, &count, &after, &data);
    if (data != nullptr) release(data);
    return status == Success && type == XA_WINDOW && count == 1;
#else
    (void)window;
    return true;
#endif
}

}  // namespace plat

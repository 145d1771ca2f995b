// The window system on Linux: SDL2 windows with an OpenGL context, spoken to in Win32's message
// vocabulary so that the gauge's window procedure is the same function on both targets.
//
// What Win32 does and SDL does not, and how this backend makes up for it:
// - Win32 positions and sizes a window by its outer rectangle (frame included); SDL by its
//   client area. A window is created at the requested outer position (the window manager puts
//   the frame's top-left there), then, once the window manager has reported its frame extents,
//   its client area is sized so that the outer size is the requested one.
// - Win32 sends the size, move and activation messages of a new window synchronously from
//   CreateWindowEx (size and move of a pop-up window), ShowWindow (activation, and the size and
//   move of an overlapped window on its first showing) and DestroyWindow (deactivation). SDL reports them later as events. This backend
//   calls the window procedure at those same moments itself, and drops the SDL events that only
//   repeat what the procedure was told already.
// - The frame width and caption height (SM_CXFRAME, SM_CYCAPTION) are the window manager's
//   frame extents: the left border and the top border less the left border.
// - Minimising is seen through SDL's minimise and restore events, which become the messages
//   Win32 sends: a move off-screen, a size of 0 by 0 and a deactivation with the minimised flag.
#include "platform/window.h"

#include <SDL.h>
#include <SDL_image.h>
#include <poll.h>
#include <time.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/sdl/x11_connection.h"

namespace plat {
namespace {

// How long showing a window waits for the window manager to map, frame and place it (generous:
// a loaded machine is slow to answer; without a window manager a bordered window waits it out).
constexpr uint32_t kShowTimeoutMs = 5000;
constexpr uint32_t kSettleQuietMs = 100;

// X11 carries positions as 16-bit signed numbers and sizes as 16-bit unsigned ones, and SDL
// takes a few large positions as requests of its own (SDL_WINDOWPOS_CENTERED and the like). The
// gauge hands on whatever its configuration file says, so every sum of a requested position or
// size with a frame is made in 64 bits and clamped to what the window system takes.
// Sizes stay within what GL renders to (16,384 pixels a side is the usual limit).
constexpr int64_t kMinCoordinate = -32768;
constexpr int64_t kMaxCoordinate = 32767;
constexpr int64_t kMaxSize = 16384;

int ClampPosition(int64_t value) {
    return static_cast<int>(std::clamp(value, kMinCoordinate, kMaxCoordinate));
}

int ClampSize(int64_t value) { return static_cast<int>(std::clamp<int64_t>(value, 1, kMaxSize)); }

struct Borders {
    int top = 0, left = 0, bottom = 0, right = 0;
};

struct SdlWindow {
    SDL_Window* sdl = nullptr;
    uint32_t id = 0;
    WindowProc procedure = nullptr;
    std::string classKey;
    bool bordered = false;
    int requestX = 0, requestY = 0, requestWidth = 0, requestHeight = 0;
    bool shown = false;
    bool minimized = false;
    bool focused = false;
    // A window manager manages the screen (as it was when the window was last shown). Without
    // one nothing frames, places or focuses a window but the program itself.
    bool managed = true;
    bool keepForFocus = false;  // destroyed while it had the focus, with no window manager
    bool pixelFormatSet = false;
    bool needsSize = false;  // size and move messages still owed (overlapped windows)
    bool minimizeOwed = false;  // minimised while it was being shown
    // What the window procedure was last told, so that SDL's echoes of it can be dropped.
    bool toldPosition = false;
    int toldX = 0, toldY = 0;
    bool toldSize = false;
    int toldWidth = 0, toldHeight = 0;
};

std::string ClassKey(const char* name) {
    std::string key = name ? name : "";
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

uint32_t VirtualKey(SDL_Keycode key) {
    if (key >= SDLK_a && key <= SDLK_z) return 'A' + static_cast<uint32_t>(key - SDLK_a);
    if (key >= SDLK_0 && key <= SDLK_9) return '0' + static_cast<uint32_t>(key - SDLK_0);
    if (key >= SDLK_F1 && key <= SDLK_F12) return 0x70 + static_cast<uint32_t>(key - SDLK_F1);
    if (key >= SDLK_KP_1 && key <= SDLK_KP_9) return 0x61 + static_cast<uint32_t>(key - SDLK_KP_1);
    switch (key) {
        case SDLK_ESCAPE: return kVkEscape;
        case SDLK_LEFT: return kVkLeft;
        case SDLK_UP: return kVkUp;
        case SDLK_RIGHT: return kVkRight;
        case SDLK_DOWN: return kVkDown;
        case SDLK_BACKSPACE: return 0x08;
        case SDLK_TAB: return 0x09;
        case SDLK_RETURN: case SDLK_KP_ENTER: return 0x0D;
        case SDLK_LSHIFT: case SDLK_RSHIFT: return 0x10;
        case SDLK_LCTRL: case SDLK_RCTRL: return 0x11;
        case SDLK_LALT: case SDLK_RALT: return 0x12;
        case SDLK_PAUSE: return 0x13;
        case SDLK_CAPSLOCK: return 0x14;
        case SDLK_SPACE: return 0x20;
        case SDLK_PAGEUP: return 0x21;
        case SDLK_PAGEDOWN: return 0x22;
        case SDLK_END: return 0x23;
        case SDLK_HOME: return 0x24;
        case SDLK_INSERT: return 0x2D;
        case SDLK_DELETE: return 0x2E;
        case SDLK_KP_0: return 0x60;
        case SDLK_KP_PLUS: return kVkAdd;
        case SDLK_KP_MINUS: return kVkSubtract;
        // The + key: on US layouts it is the = key (+ with Shift), elsewhere a key of its own.
        case SDLK_EQUALS: case SDLK_PLUS: return kVkOemPlus;
        case SDLK_MINUS: return kVkOemMinus;
        default: return 0;
    }
}

class SdlWindowSystem final : public WindowSystem {
public:
    ~SdlWindowSystem() override {
        // The process is ending, maybe through an unhandled error that left a class registered
        // (its icon never freed by UnregisterWindowClass): the icons go, then SDL gives the
        // display back.
        for (SDL_Surface* icon : loadedIcons_) SDL_FreeSurface(icon);
        loadedIcons_.clear();
        if (applicationIcon_ != nullptr) SDL_FreeSurface(applicationIcon_);
        applicationIcon_ = nullptr;
        DestroyLingering();
        if (videoStarted_) SDL_Quit();
    }

    Instance ModuleInstance() override { return &instanceTag_; }

    IconHandle LoadIconFromFile(const char* path) override {
        SDL_Surface* icon = IMG_Load(path);
        if (icon != nullptr) loadedIcons_.insert(icon);
        return icon;
    }

    bool SetApplicationIcon(const char* path) override {
        SDL_Surface* icon = IMG_Load(path);
        if (icon == nullptr) return false;
        if (applicationIcon_ != nullptr) SDL_FreeSurface(applicationIcon_);
        applicationIcon_ = icon;
        return true;
    }

    bool RegisterWindowClass(const WindowClass& windowClass) override {
        if (windowClass.className == nullptr || windowClass.procedure == nullptr) return false;
        std::string key = ClassKey(windowClass.className);
        if (key.empty() || classes_.count(key)) return false;
        classes_[key] = windowClass;
        return true;
    }

    bool UnregisterWindowClass(const char* className, Instance) override {
        auto found = classes_.find(ClassKey(className));
        if (found == classes_.end()) return false;
        for (SdlWindow* window : windows_) {
            if (window->classKey == found->first) return false;  // the class still has windows
        }
        // The class's icon goes with it: the windows that showed it are gone.
        auto icon = static_cast<SDL_Surface*>(found->second.icon);
        if (icon != nullptr && loadedIcons_.erase(icon)) SDL_FreeSurface(icon);
        classes_.erase(found);
        return true;
    }

    WindowHandle CreateWindowEx(uint32_t, const char* className, const char* title,
                                uint32_t style, int x, int y, int width, int height,
                                Instance) override {
        auto found = classes_.find(ClassKey(className));
        if (found == classes_.end() || !StartVideo()) return nullptr;

        auto* window = new SdlWindow;
        window->procedure = found->second.procedure;
        window->classKey = found->first;
        window->bordered = (style & kWsCaption) == kWsCaption;
        window->requestX = x;
        window->requestY = y;
        window->requestWidth = width;
        window->requestHeight = height;

        // The client area is the outer size less the frame. Until this window has been framed
        // the frame is the one the window manager gave the last window, or a guess.
        Borders frame = window->bordered ? FrameBorders() : Borders{};
        int clientWidth = ClampSize(int64_t{width} - frame.left - frame.right);
        int clientHeight = ClampSize(int64_t{height} - frame.top - frame.bottom);
        const int clientX = ClampPosition(x), clientY = ClampPosition(y);
        uint32_t flags = SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN;
        if (!window->bordered) flags |= SDL_WINDOW_BORDERLESS;
        if (window->bordered && (style & kWsThickFrame)) flags |= SDL_WINDOW_RESIZABLE;

        // Double-buffered RGB with the deepest depth buffer the display offers, 32 bits down
        // to 16; the visual is fixed when the window is made.
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
        SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
        SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
        for (int depth : {32, 24, 16}) {
            SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, depth);
            // SDL places the client area; the window manager then puts the frame's top-left at
            // the requested position (north-west gravity), which is where Win32 puts it.
            window->sdl = SDL_CreateWindow(title ? title : "", clientX, clientY, clientWidth,
                                           clientHeight, flags);
            if (window->sdl != nullptr) break;
        }
        if (window->sdl == nullptr) {
            delete window;
            return nullptr;
        }
        window->id = SDL_GetWindowID(window->sdl);
        // Without a window manager no frame is drawn: the window is all client area, where it
        // was put, so that what is stored of it is what is shown.
        window->managed = X11HasWindowManager(window->sdl);
        if (window->bordered && !window->managed) {
            frame = Borders{};
            clientWidth = ClampSize(width);
            clientHeight = ClampSize(height);
            SDL_SetWindowSize(window->sdl, clientWidth, clientHeight);
        }
        auto icon = static_cast<SDL_Surface*>(found->second.icon);
        if (icon == nullptr) icon = applicationIcon_;
        if (icon != nullptr) SDL_SetWindowIcon(window->sdl, icon);
        windows_.push_back(window);

        // Win32 tells a new hidden pop-up window its client size and position before
        // returning; an overlapped window hears of them when it is first shown.
        if (style & kWsPopup) {
            TellSize(window, kSizeRestored, clientWidth, clientHeight);
            if (Alive(window)) {
                TellPosition(window, ClampPosition(int64_t{clientX} + frame.left),
                             ClampPosition(int64_t{clientY} + frame.top));
            }
        } else {
            window->needsSize = true;
        }
        return Alive(window) ? window : nullptr;
    }

    bool DestroyWindow(WindowHandle handle) override {
        SdlWindow* window = Find(handle);
        if (window == nullptr) return false;
        window->keepForFocus = !window->managed && window->shown && window->focused;
        if (window->shown && window->focused) {
            window->focused = false;
            Send(window, kWmActivate, MakeWParam(kWaInactive, window->minimized ? 1 : 0), 0);
        }
        if (!Alive(window)) return true;
        Send(window, kWmDestroy, 0, 0);
        if (!Alive(window)) return true;
        Forget(window);
        return true;
    }

    DeviceContext GetDC(WindowHandle handle) override { return Find(handle); }

    int ReleaseDC(WindowHandle handle, DeviceContext dc) override {
        return (Find(handle) != nullptr && handle == dc) ? 1 : 0;
    }

    int ChoosePixelFormat(DeviceContext dc, const PixelFormatRequest& request) override {
        constexpr uint32_t needed = kPfdDrawToWindow | kPfdSupportOpenGl;
        if (Find(dc) == nullptr || (request.flags & needed) != needed ||
            request.pixelType != kPfdTypeRgba) {
            return 0;
        }
        // The window's one visual, chosen when it was made: double-buffered RGB with depth.
        return 1;
    }

    bool SetPixelFormat(DeviceContext dc, int format, const PixelFormatRequest&) override {
        SdlWindow* window = Find(dc);
        if (window == nullptr || format != 1) return false;
        window->pixelFormatSet = true;
        return true;
    }

    RenderContext CreateContext(DeviceContext dc) override {
        SdlWindow* window = Find(dc);
        if (window == nullptr || !window->pixelFormatSet) return nullptr;
        // SDL makes a new context current; wglCreateContext does not, so the previous one is
        // put back.
        SDL_Window* previousWindow = SDL_GL_GetCurrentWindow();
        SDL_GLContext previous = SDL_GL_GetCurrentContext();
        SDL_GLContext context = SDL_GL_CreateContext(window->sdl);
        if (context == nullptr) return nullptr;
        SDL_GL_MakeCurrent(previous ? previousWindow : window->sdl, previous);
        contexts_.insert(context);
        return context;
    }

    bool MakeCurrent(DeviceContext dc, RenderContext rc) override {
        if (rc == nullptr) {
            SDL_Window* current = SDL_GL_GetCurrentWindow();
            if (SDL_GL_GetCurrentContext() == nullptr) return true;
            return SDL_GL_MakeCurrent(current, nullptr) == 0;
        }
        SdlWindow* window = Find(dc);
        if (window == nullptr || !contexts_.count(rc)) return false;
        return SDL_GL_MakeCurrent(window->sdl, rc) == 0;
    }

    bool DeleteContext(RenderContext rc) override {
        if (rc == nullptr || !contexts_.count(rc)) return false;
        if (SDL_GL_GetCurrentContext() == rc) SDL_GL_MakeCurrent(SDL_GL_GetCurrentWindow(), nullptr);
        SDL_GL_DeleteContext(rc);
        contexts_.erase(rc);
        return true;
    }

    void ShowWindow(WindowHandle handle, int command) override {
        SdlWindow* window = Find(handle);
        if (window == nullptr) return;
        if (command == kSwHide) {
            SDL_HideWindow(window->sdl);
            window->shown = false;
            return;
        }
        if (window->shown) return;
        window->managed = X11HasWindowManager(window->sdl);
        SDL_ShowWindow(window->sdl);
        window->shown = true;
        if (!window->managed) {
            // With no window manager to hand it on, the keyboard focus is the program's to
            // give: the new window takes it from the one it replaces, which only now goes.
            SDL_SetWindowInputFocus(window->sdl);
            if (!lingering_.empty()) {
                // Keys typed up to the change of focus went to the old window: SDL takes
                // them in while it still knows that window (it drops events of windows it no
                // longer has), and they reach the new one as keys of no window.
                X11Sync(window->sdl);
                SDL_PumpEvents();
                DestroyLingering();
            }
        }
        Settle(window);
        if (!Alive(window)) return;
        if (window->bordered && window->managed && bordersKnown_) FitOuterRectangle(window);
        if (!Alive(window)) return;

        // What Win32's ShowWindow tells the procedure: activation, then the size and position
        // the window ended up with.
        window->focused = true;
        Send(window, kWmActivate, MakeWParam(kWaActive, 0), 0);
        if (!Alive(window)) return;
        int w = 0, h = 0, cx = 0, cy = 0;
        SDL_GetWindowSize(window->sdl, &w, &h);
        SDL_GetWindowPosition(window->sdl, &cx, &cy);
        // The first showing of an overlapped window always brings them; otherwise only a
        // change does.
        bool always = window->needsSize;
        window->needsSize = false;
        if (always || !window->toldSize || window->toldWidth != w || window->toldHeight != h)
            TellSize(window, kSizeRestored, w, h);
        if (!Alive(window)) return;
        if (always || !window->toldPosition || window->toldX != cx || window->toldY != cy)
            TellPosition(window, cx, cy);
        if (!Alive(window)) return;
        // Minimised by the user while it was being shown: that comes after the showing.
        if (window->minimizeOwed) {
            window->minimizeOwed = false;
            SDL_WindowEvent minimized{};
            minimized.type = SDL_WINDOWEVENT;
            minimized.event = SDL_WINDOWEVENT_MINIMIZED;
            minimized.windowID = window->id;
            TranslateWindowEvent(minimized);
        }
    }

    void SetForegroundWindow(WindowHandle handle) override {
        if (SdlWindow* window = Find(handle)) SDL_RaiseWindow(window->sdl);
    }

    void SetFocus(WindowHandle handle) override {
        SdlWindow* window = Find(handle);
        if (window != nullptr && window->shown) SDL_SetWindowInputFocus(window->sdl);
    }

    void SetWindowText(WindowHandle handle, const char* text) override {
        if (SdlWindow* window = Find(handle)) SDL_SetWindowTitle(window->sdl, text ? text : "");
    }

    int GetSystemMetrics(int index) override {
        Borders frame = FrameBorders();
        switch (index) {
            case kSmCxFrame: return frame.left;
            case kSmCyCaption: return frame.top - frame.left;
            case kSmCxScreen:
            case kSmCyScreen: {
                SDL_Rect bounds{};
                if (!StartVideo() || SDL_GetDisplayBounds(0, &bounds) != 0) return 0;
                return index == kSmCxScreen ? bounds.w : bounds.h;
            }
            default: return 0;
        }
    }

    bool GetFrameExtents(WindowHandle handle, FrameExtents& extents) override {
        SdlWindow* window = Find(handle);
        if (window == nullptr) return false;
        extents = FrameExtents{};
        if (window->bordered && window->managed) {
            const Borders b = FrameBorders();
            extents = FrameExtents{b.left, b.top, b.right, b.bottom};
        }
        return true;
    }

    bool IsPointInClientArea(WindowHandle handle, int x, int y) override {
        SdlWindow* window = Find(handle);
        if (window == nullptr || window->minimized) return false;
        int left = 0, top = 0, width = 0, height = 0;
        SDL_GetWindowPosition(window->sdl, &left, &top);
        SDL_GetWindowSize(window->sdl, &width, &height);
        return x >= left && x < left + width && y >= top && y < top + height;
    }

    bool IsKeyDown(uint32_t virtualKey) override {
        return virtualKey < 256 && takenKeys_[virtualKey];
    }

    bool IsMinimized(WindowHandle handle) override {
        SdlWindow* window = Find(handle);
        return window != nullptr && window->minimized;
    }

    LResult DefWindowProc(WindowHandle handle, uint32_t message, WParam wParam,
                          LParam lParam) override {
        SdlWindow* window = Find(handle);
        if (window == nullptr) return 0;
        switch (message) {
            case kWmSysKeyDown:
                // Alt+F4 asks the window to close, as the system menu would.
                if (wParam == kVkF4 && (lParam & (LParam{1} << 29))) {
                    return Send(window, kWmSysCommand, kScClose, 0);
                }
                return 0;
            case kWmSysCommand:
                if ((wParam & 0xFFF0) == kScClose) return Send(window, kWmClose, 0, 0);
                return 0;
            case kWmClose:
                DestroyWindow(window);
                return 0;
            default:
                return 0;
        }
    }

    void PostQuitMessage(int exitCode) override {
        quitPending_ = true;
        quitCode_ = exitCode;
    }

    bool PeekMessage(Message& message) override {
        LookForReleasedKeys();
        if (posted_.empty() && StartVideo()) {
            SDL_Event event;
            while (posted_.empty() && SDL_PollEvent(&event)) Translate(event);
            // The repeats of a key-down that wait behind it in SDL's queue join it (Post).
            while (SDL_PeepEvents(&event, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1 &&
                   JoinsLastKeyDown(event) &&
                   SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1)
                Translate(event);
        }
        while (!posted_.empty()) {
            message = posted_.front();
            posted_.pop_front();
            if (message.window == nullptr) {
                message.window = KeyboardWindow();
                if (message.window == nullptr) continue;  // no window left to take it
            }
            // The keyboard's state as of the message taken, as Win32 keeps it per thread.
            if (IsKeyMessage(message.message) && message.wParam < 256)
                takenKeys_[message.wParam] =
                    message.message == kWmKeyDown || message.message == kWmSysKeyDown;
            return true;
        }
        // As in Win32, the quit message comes once nothing else is posted.
        if (quitPending_) {
            quitPending_ = false;
            message = Message{nullptr, kWmQuit, static_cast<WParam>(quitCode_), 0};
            return true;
        }
        return false;
    }

    void TranslateMessage(const Message&) override {}

    LResult DispatchMessage(const Message& message) override {
        SdlWindow* window = Find(message.window);
        if (window == nullptr) return 0;
        return window->procedure(window, message.message, message.wParam, message.lParam);
    }

    bool SwapBuffers(DeviceContext dc) override {
        SdlWindow* window = Find(dc);
        if (window == nullptr) return false;
        SDL_GL_SwapWindow(window->sdl);
        return true;
    }

    bool SetSwapInterval(int interval) override {
        return SDL_GL_GetCurrentContext() != nullptr && SDL_GL_SetSwapInterval(interval) == 0;
    }

    uint64_t Microseconds() override {
        const uint64_t ticks = SDL_GetPerformanceCounter();
        const uint64_t perSecond = SDL_GetPerformanceFrequency();
        return ticks / perSecond * 1000000u + ticks % perSecond * 1000000u / perSecond;
    }

    void WaitForMessage(uint64_t microseconds) override {
        if (!posted_.empty() || quitPending_ || !StartVideo()) return;
        // What the X connection holds already goes into SDL's queue (this also flushes the
        // requests made since the last pass); anything there ends the wait at once. The events
        // stay in SDL's queue: PeekMessage translates them in its turn (translating may call
        // the window procedure, which Win32 does inside PeekMessage, never inside the wait).
        SDL_PumpEvents();
        if (SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT)) return;
        // On X11 the wait is on the connection itself, not SDL_WaitEventTimeout. That one asks
        // the X server, over a second connection of SDL's, to send a wake-up event to one of
        // the program's windows for every event that arrives while it waits. The server may
        // take the window's destruction, made on the main connection just after, before that
        // request; the wake-up then fails with BadWindow, and Xlib ends the program (status 1)
        // when SDL closes that connection at exit. A loaded machine makes that order likely.
        const int connection = XConnection();
        if (connection < 0) {
            // No X11 window to wait on: SDL polls for the events itself then (without a
            // window it sends no wake-ups), and leaves the one it finds in its queue.
            const uint64_t milliseconds =
                std::min<uint64_t>((microseconds + 999) / 1000, 0x7FFFFFFF);
            SDL_WaitEventTimeout(nullptr, static_cast<int>(milliseconds));
            return;
        }
        // The wait ends once the time has passed: ppoll sleeps to the microsecond, where
        // SDL's own wait would round to whole milliseconds.
        const uint64_t end = Microseconds() + microseconds;
        for (;;) {
            const uint64_t now = Microseconds();
            const uint64_t rest = end > now ? end - now : 0;
            const timespec wait{static_cast<time_t>(rest / 1000000),
                                static_cast<long>(rest % 1000000) * 1000L};
            pollfd ready{connection, POLLIN, 0};
            const int n = ppoll(&ready, 1, &wait, nullptr);
            if (n >= 0 || errno != EINTR || rest == 0) break;
        }
        SDL_PumpEvents();
    }

    void WaitUntil(uint64_t time) override {
        // A relative sleep, measured again after each interruption: SDL's clock need not be
        // the one that clock_nanosleep counts by.
        for (;;) {
            const uint64_t now = Microseconds();
            if (now >= time) return;
            const uint64_t rest = time - now;
            const timespec wait{static_cast<time_t>(rest / 1000000),
                                static_cast<long>(rest % 1000000) * 1000L};
            if (nanosleep(&wait, nullptr) == 0) return;
        }
    }

    int MessageBox(WindowHandle owner, const char* text, const char* caption,
                   uint32_t flags) override {
        std::string body = text ? text : "";
        std::string title = caption ? caption : "";
        // Also on stderr: the box may be on a display nobody looks at, or none at all.
        std::string line = title + ": " + body;
        if (line.empty() || line.back() != '\n') line += '\n';
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);

        uint32_t kind = SDL_MESSAGEBOX_INFORMATION;
        switch (flags & kMbIconMask) {
            case kMbIconHand: kind = SDL_MESSAGEBOX_ERROR; break;
            case kMbIconExclamation: kind = SDL_MESSAGEBOX_WARNING; break;
            case kMbIconQuestion:
            case kMbIconInformation:
            default: kind = SDL_MESSAGEBOX_INFORMATION; break;
        }
        SdlWindow* parent = Find(owner);
        if (SDL_ShowSimpleMessageBox(kind, title.c_str(), body.c_str(),
                                     parent ? parent->sdl : nullptr) != 0) {
            return 0;
        }
        return kIdOk;
    }

private:
    bool StartVideo() {
        if (videoStarted_) return true;
        if (noDisplayReported_) return false;  // tried once: there is no display
        // The program ends on its own terms; SIGINT and SIGTERM keep their usual meaning.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            ReportNoDisplay(SDL_GetError());
            return false;
        }
        // Without a display SDL falls back on a driver that shows nothing (offscreen, dummy):
        // a gauge nobody can see. Such a driver counts only when SDL_VIDEODRIVER asks for it.
        const char* driver = SDL_GetCurrentVideoDriver();
        const char* asked = SDL_getenv("SDL_VIDEODRIVER");
        if (driver != nullptr && IsHeadlessDriver(driver) &&
            (asked == nullptr || SDL_strcasestr(asked, driver) == nullptr)) {
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
            ReportNoDisplay(nullptr);
            return false;
        }
        videoStarted_ = true;
        EndOnLostXConnection();
        return true;
    }

    static bool IsHeadlessDriver(const char* driver) {
        for (const char* headless : {"offscreen", "dummy", "evdev"}) {
            if (SDL_strcasecmp(driver, headless) == 0) return true;
        }
        return false;
    }

    // Once per process, on stderr: which display could not be had. The window that needed it
    // then fails to be made, and the program says so as it does for any such failure.
    void ReportNoDisplay(const char* detail) {
        if (noDisplayReported_) return;
        noDisplayReported_ = true;
        const char* x11 = SDL_getenv("DISPLAY");
        const char* wayland = SDL_getenv("WAYLAND_DISPLAY");
        std::string line = "TavroAltimeter: ";
        if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) {
            line += "no display to open a window on (DISPLAY is not set)";
        } else {
            line += "cannot open the display";
            if (x11 != nullptr && *x11 != '\0') line += std::string(" \"") + x11 + "\" (DISPLAY)";
            if (wayland != nullptr && *wayland != '\0')
                line += std::string(" \"") + wayland + "\" (WAYLAND_DISPLAY)";
        }
        if (detail != nullptr && *detail != '\0') line += std::string(": ") + detail;
        line += '\n';
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }

    SdlWindow* Find(const void* handle) const {
        for (SdlWindow* window : windows_) {
            if (window == handle) return window;
        }
        return nullptr;
    }

    SdlWindow* FindById(uint32_t id) const {
        for (SdlWindow* window : windows_) {
            if (window->id == id) return window;
        }
        return nullptr;
    }

    bool Alive(const SdlWindow* window) const { return Find(window) != nullptr; }

    // A key held while its window went (TranslateKey) and let go since: its key-up. Looked for
    // wherever the program waits for events, so that a release is seen before the key's next
    // press.
    void LookForReleasedKeys() {
        for (auto held = heldAcrossFocus_.begin(); held != heldAcrossFocus_.end();) {
            if (X11KeyIsDown(AnyWindow(), SDL_GetKeyName(held->second))) {
                ++held;
                continue;
            }
            keysDown_[held->first] = false;
            Post(nullptr, kWmKeyUp, held->first, static_cast<LParam>(1u | (3u << 30)));
            held = heldAcrossFocus_.erase(held);
        }
    }

    // A window of the display, for questions about it; nullptr when there is none.
    SDL_Window* AnyWindow() const {
        if (!windows_.empty()) return windows_.front()->sdl;
        return lingering_.empty() ? nullptr : lingering_.front();
    }

    // The X connection of SDL's display, -1 while no window tells it (or not on X11). It is one
    // for all windows and lasts as long as SDL's video: the first answer is kept.
    int XConnection() {
        if (xConnection_ < 0 && !windows_.empty()) xConnection_ = X11ConnectionOf(windows_.front()->sdl);
        return xConnection_;
    }

    static bool IsKeyMessage(uint32_t message) {
        return message == kWmKeyDown || message == kWmKeyUp || message == kWmSysKeyDown ||
               message == kWmSysKeyUp;
    }

    void Forget(SdlWindow* window) {
        windows_.erase(std::find(windows_.begin(), windows_.end(), window));
        // Keys not taken yet are the keyboard's, not the window's: as in Win32 they go to the
        // window that has the focus when they are taken (the one made next, when the gauge
        // makes its window again). Everything else posted to the window goes with it.
        for (Message& m : posted_) {
            if (m.window == window && IsKeyMessage(m.message)) m.window = nullptr;
        }
        posted_.erase(std::remove_if(posted_.begin(), posted_.end(),
                                     [window](const Message& m) { return m.window == window; }),
                      posted_.end());
        if (window->keepForFocus) {
            // No window manager keeps the focus anywhere while no window of the program is
            // mapped: X would drop every key typed until the next window is shown. This one
            // stays up, with the focus, until then.
            lingering_.push_back(window->sdl);
        } else {
            SDL_DestroyWindow(window->sdl);
        }
        delete window;
    }

    void DestroyLingering() {
        for (SDL_Window* sdl : lingering_) SDL_DestroyWindow(sdl);
        lingering_.clear();
    }

    // The window that takes a key nobody was named for: the focused one of ours, else the
    // newest (while a new window is being made none has the focus yet).
    SdlWindow* KeyboardWindow() const {
        SdlWindow* window = nullptr;
        for (SdlWindow* w : windows_) {
            if (w->focused) window = w;
        }
        if (window == nullptr && !windows_.empty()) window = windows_.back();
        return window;
    }

    LResult Send(SdlWindow* window, uint32_t message, WParam wParam, LParam lParam) {
        return window->procedure(window, message, wParam, lParam);
    }

    void Post(SdlWindow* window, uint32_t message, WParam wParam, LParam lParam) {
        // An auto-repeat of the key whose key-down waits last in the queue joins it: Win32
        // counts the repeats that pile up while a program is busy into that one message (its
        // repeat count, lParam bits 0 to 15), so that a held key stops when it is released.
        if (IsRepeatKeyDown(message, lParam) && !posted_.empty()) {
            Message& last = posted_.back();
            if (last.message == message && last.wParam == wParam &&
                (last.window == window || last.window == nullptr || window == nullptr)) {
                const uint32_t count = static_cast<uint32_t>(last.lParam) & 0xFFFFu;
                if (count < 0xFFFFu) {
                    last.lParam = static_cast<LParam>((static_cast<uint32_t>(last.lParam) & ~0xFFFFu) |
                                                      (count + 1) | (1u << 30));
                }
                return;
            }
        }
        posted_.push_back(Message{window, message, wParam, lParam});
    }

    static bool IsRepeatKeyDown(uint32_t message, LParam lParam) {
        return (message == kWmKeyDown || message == kWmSysKeyDown) &&
               (static_cast<uint32_t>(lParam) & (1u << 30)) != 0;
    }

    // Whether an SDL event still in SDL's queue joins the key-down posted last: an auto-repeat
    // of that key, or an event that makes no message (the text of a key).
    bool JoinsLastKeyDown(const SDL_Event& event) const {
        if (event.type == SDL_TEXTINPUT || event.type == SDL_TEXTEDITING) return true;
        if (event.type != SDL_KEYDOWN || !event.key.repeat || posted_.empty()) return false;
        const Message& last = posted_.back();
        return (last.message == kWmKeyDown || last.message == kWmSysKeyDown) &&
               last.wParam == VirtualKey(event.key.keysym.sym);
    }

    // WM_SIZE and WM_MOVE as Win32 packs them: the client size, and the client area's
    // top-left in screen coordinates, each as a 16-bit word.
    void TellSize(SdlWindow* window, WParam kind, int width, int height) {
        window->toldSize = true;
        window->toldWidth = width;
        window->toldHeight = height;
        Send(window, kWmSize, kind,
             MakeLParam(static_cast<uint16_t>(width), static_cast<uint16_t>(height)));
    }

    void TellPosition(SdlWindow* window, int x, int y) {
        window->toldPosition = true;
        window->toldX = x;
        window->toldY = y;
        Send(window, kWmMove, 0, MakeLParam(static_cast<uint16_t>(x), static_cast<uint16_t>(y)));
    }

    // The window manager's frame around a bordered window, once it has told SDL.
    bool ReadBorders(SdlWindow* window) {
        if (!window->bordered) return false;
        Borders b;
        if (SDL_GetWindowBordersSize(window->sdl, &b.top, &b.left, &b.bottom, &b.right) != 0)
            return false;
        if (b.top <= 0 && b.left <= 0 && b.bottom <= 0 && b.right <= 0) return false;
        borders_ = b;
        bordersKnown_ = true;
        return true;
    }

    // The last frame the window manager reported; before any, Win32's classic metrics (a
    // 4-pixel frame and a 19-pixel caption), which is also what Wine reports.
    Borders FrameBorders() const {
        if (bordersKnown_) return borders_;
        return Borders{23, 4, 4, 4};
    }

    // Lets the window manager map, frame and place a window that was just shown. The events
    // of that window are absorbed here: ShowWindow tells the procedure the outcome itself.
    void Settle(SdlWindow* window) {
        uint32_t start = SDL_GetTicks();
        uint32_t lastEvent = start;
        bool mapped = false, moved = false;
        for (;;) {
            SDL_PumpEvents();
            SDL_Event event;
            bool any = false;
            while (SDL_PollEvent(&event)) {
                if (event.type == SDL_WINDOWEVENT && event.window.windowID == window->id) {
                    any = true;
                    switch (event.window.event) {
                        case SDL_WINDOWEVENT_SHOWN:
                        case SDL_WINDOWEVENT_EXPOSED: mapped = true; break;
                        case SDL_WINDOWEVENT_MOVED: moved = true; break;
                        case SDL_WINDOWEVENT_CLOSE: Post(window, kWmClose, 0, 0); break;
                        case SDL_WINDOWEVENT_MINIMIZED: window->minimizeOwed = true; break;
                        case SDL_WINDOWEVENT_RESTORED: window->minimizeOwed = false; break;
                        default: break;
                    }
                    continue;
                }
                Translate(event);
                if (!Alive(window)) return;
            }
            uint32_t now = SDL_GetTicks();
            if (any) lastEvent = now;
            // Without a window manager no frame comes: nothing to wait for.
            bool framed = !window->bordered || !window->managed || (moved && ReadBorders(window));
            if (mapped && framed && now - lastEvent >= kSettleQuietMs) return;
            if (now - start >= kShowTimeoutMs) return;
            LookForReleasedKeys();
            SDL_Delay(5);
        }
    }

    // Sizes the client area so that the frame around it has the requested outer size, and puts
    // the frame's top-left at the requested position.
    void FitOuterRectangle(SdlWindow* window) {
        ReadBorders(window);
        const Borders& b = borders_;
        const int wantWidth = ClampSize(int64_t{window->requestWidth} - b.left - b.right);
        const int wantHeight = ClampSize(int64_t{window->requestHeight} - b.top - b.bottom);
        const int wantX = ClampPosition(int64_t{window->requestX} + b.left);
        const int wantY = ClampPosition(int64_t{window->requestY} + b.top);
        int w = 0, h = 0, x = 0, y = 0;
        SDL_GetWindowSize(window->sdl, &w, &h);
        SDL_GetWindowPosition(window->sdl, &x, &y);
        if (w == wantWidth && h == wantHeight && x == wantX && y == wantY) return;
        if (w != wantWidth || h != wantHeight) SDL_SetWindowSize(window->sdl, wantWidth, wantHeight);
        if (x != wantX || y != wantY) SDL_SetWindowPosition(window->sdl, wantX, wantY);
        // Wait for the window manager to carry it out; the events are the echo of this request.
        uint32_t start = SDL_GetTicks();
        while (SDL_GetTicks() - start < kShowTimeoutMs) {
            SDL_PumpEvents();
            SDL_Event event;
            while (SDL_PollEvent(&event)) {
                if (event.type == SDL_WINDOWEVENT && event.window.windowID == window->id) {
                    if (event.window.event == SDL_WINDOWEVENT_CLOSE) Post(window, kWmClose, 0, 0);
                    continue;
                }
                Translate(event);
                if (!Alive(window)) return;
            }
            SDL_GetWindowSize(window->sdl, &w, &h);
            SDL_GetWindowPosition(window->sdl, &x, &y);
            if (w == wantWidth && h == wantHeight && x == wantX && y == wantY) return;
            LookForReleasedKeys();
            SDL_Delay(5);
        }
    }

    void Translate(const SDL_Event& event) {
        switch (event.type) {
            case SDL_WINDOWEVENT: TranslateWindowEvent(event.window); break;
            case SDL_KEYDOWN:
            case SDL_KEYUP: TranslateKey(event.key); break;
            case SDL_MOUSEWHEEL: TranslateWheel(event.wheel); break;
            case SDL_MOUSEBUTTONDOWN: TakeFocusOnClick(event.button); break;
            default: break;  // SDL_QUIT among them: only WM_CLOSE ends the gauge
        }
    }

    void TranslateWindowEvent(const SDL_WindowEvent& e) {
        SdlWindow* window = FindById(e.windowID);
        if (window == nullptr) return;  // a window that is gone
        switch (e.event) {
            case SDL_WINDOWEVENT_MOVED:
                ReadBorders(window);
                if (window->minimized) return;
                if (window->toldPosition && window->toldX == e.data1 && window->toldY == e.data2)
                    return;
                TellPosition(window, e.data1, e.data2);
                break;
            case SDL_WINDOWEVENT_SIZE_CHANGED:
                if (window->minimized) return;
                if (window->toldSize && window->toldWidth == e.data1 &&
                    window->toldHeight == e.data2)
                    return;
                TellSize(window, kSizeRestored, e.data1, e.data2);
                break;
            case SDL_WINDOWEVENT_MINIMIZED:
                if (window->minimized) return;
                window->minimized = true;
                window->focused = false;
                TellPosition(window, kMinimizedPosition, kMinimizedPosition);
                if (!Alive(window)) return;
                TellSize(window, kSizeMinimized, 0, 0);
                if (!Alive(window)) return;
                Send(window, kWmActivate, MakeWParam(kWaInactive, 1), 0);
                break;
            case SDL_WINDOWEVENT_RESTORED:
            case SDL_WINDOWEVENT_MAXIMIZED: {
                bool wasMinimized = window->minimized;
                window->minimized = false;
                int w = 0, h = 0, x = 0, y = 0;
                SDL_GetWindowSize(window->sdl, &w, &h);
                SDL_GetWindowPosition(window->sdl, &x, &y);
                if (wasMinimized || !window->toldPosition || window->toldX != x ||
                    window->toldY != y) {
                    TellPosition(window, x, y);
                    if (!Alive(window)) return;
                }
                if (wasMinimized || !window->toldSize || window->toldWidth != w ||
                    window->toldHeight != h) {
                    TellSize(window,
                             e.event == SDL_WINDOWEVENT_MAXIMIZED ? kSizeMaximized : kSizeRestored,
                             w, h);
                    if (!Alive(window)) return;
                }
                if (wasMinimized) {
                    window->focused = true;
                    Send(window, kWmActivate, MakeWParam(kWaActive, 0), 0);
                }
                break;
            }
            case SDL_WINDOWEVENT_FOCUS_GAINED:
                if (window->focused) return;
                window->focused = true;
                Send(window, kWmActivate, MakeWParam(kWaActive, window->minimized ? 1 : 0), 0);
                break;
            case SDL_WINDOWEVENT_FOCUS_LOST:
                if (!window->focused) return;
                window->focused = false;
                Send(window, kWmActivate, MakeWParam(kWaInactive, window->minimized ? 1 : 0), 0);
                break;
            case SDL_WINDOWEVENT_CLOSE:
                Post(window, kWmClose, 0, 0);
                break;
            case SDL_WINDOWEVENT_EXPOSED:
                // Uncovered, or shown again: Win32 asks for the picture with WM_PAINT, one
                // for however many parts were uncovered since the last.
                if (std::none_of(posted_.begin(), posted_.end(), [window](const Message& m) {
                        return m.window == window && m.message == kWmPaint;
                    })) {
                    Post(window, kWmPaint, 0, 0);
                }
                break;
            default:
                break;
        }
    }

    void TranslateKey(const SDL_KeyboardEvent& e) {
        uint32_t vk = VirtualKey(e.keysym.sym);
        if (vk == 0) return;
        // A key belongs to the window with the keyboard focus. When SDL names a window that is
        // gone (the gauge re-creates its window), the focused one of ours takes it; while the
        // new one is still being made none has the focus, and the newest window takes it, as
        // Win32 hands a queued key to the window that has the focus when it is taken.
        // Between two windows there is none: the key is posted to none and taken by the
        // window that has the focus when it is taken.
        SdlWindow* window = FindById(e.windowID);
        if (window == nullptr) window = KeyboardWindow();
        bool down = e.type == SDL_KEYDOWN;
        if (!down && keysDown_[vk] && IsFunctionKey(vk) &&
            X11KeyIsDown(AnyWindow(), SDL_GetKeyName(e.keysym.sym))) {
            // SDL lets go of every key when its window loses the focus (as when the gauge makes
            // its window again), but the key is still held: Win32 sends no key-up then, and
            // the key's next key-downs are its auto-repeats. The real release is looked for
            // in PeekMessage (SDL itself drops it).
            // The X server's state is read when the key-up is taken, not when it was made: a
            // key typed again meanwhile looks held. Only the function keys wait so (a held one
            // must not toggle again and again); arrows and letters come in quick runs, and
            // each press of those must stay a press of its own.
            heldAcrossFocus_[vk] = e.keysym.sym;
            return;
        }
        const bool before = keysDown_[vk] || e.repeat;
        keysDown_[vk] = down;
        heldAcrossFocus_.erase(vk);
        bool alt = (e.keysym.mod & KMOD_ALT) != 0;
        bool system = alt || vk == kVkF10;
        uint32_t lParam = 1u;  // repeat count
        if (alt) lParam |= 1u << 29;
        if (!down || before) lParam |= 1u << 30;  // the key was down before
        if (!down) lParam |= 1u << 31;
        uint32_t message = down ? (system ? kWmSysKeyDown : kWmKeyDown)
                                : (system ? kWmSysKeyUp : kWmKeyUp);
        Post(window, message, vk, static_cast<LParam>(lParam));
    }

    // A click on a window gives it the keyboard focus. A window manager does that itself;
    // without one nothing would, and the keys would stay with whichever window had them.
    void TakeFocusOnClick(const SDL_MouseButtonEvent& e) {
        SdlWindow* window = FindById(e.windowID);
        if (window == nullptr || window->managed || !window->shown || window->minimized) return;
        SDL_RaiseWindow(window->sdl);
        SDL_SetWindowInputFocus(window->sdl);
    }

    // WM_MOUSEWHEEL as Win32 posts it: the distance in the high word of wParam (kWheelDelta per
    // notch, positive away from the user), the cursor's screen position in lParam. SDL names
    // the window under the cursor, which is where Win32 sends the wheel too.
    // F1 to F24 (Win32's VK_F1 to VK_F24).
    static bool IsFunctionKey(uint32_t vk) { return vk >= 0x70 && vk <= 0x87; }

    void TranslateWheel(const SDL_MouseWheelEvent& e) {
        SdlWindow* window = FindById(e.windowID);
        if (window == nullptr) return;
        float notches = e.preciseY;
        if (e.direction == SDL_MOUSEWHEEL_FLIPPED) notches = -notches;
        const long distance = std::clamp(std::lround(notches * kWheelDelta), -32768L, 32767L);
        if (distance == 0) return;
        int left = 0, top = 0;
        SDL_GetWindowPosition(window->sdl, &left, &top);
        const int x = ClampPosition(int64_t{left} + e.mouseX);
        const int y = ClampPosition(int64_t{top} + e.mouseY);
        Post(window, kWmMouseWheel,
             MakeWParam(0, static_cast<uint16_t>(static_cast<int16_t>(distance))),
             MakeLParam(static_cast<uint16_t>(static_cast<int16_t>(x)),
                        static_cast<uint16_t>(static_cast<int16_t>(y))));
    }

    char instanceTag_ = 0;
    bool videoStarted_ = false;
    bool noDisplayReported_ = false;
    int xConnection_ = -1;
    std::map<std::string, WindowClass> classes_;
    std::vector<SdlWindow*> windows_;
    std::vector<SDL_Window*> lingering_;  // destroyed windows kept up for the focus (above)
    std::set<void*> contexts_;
    std::set<SDL_Surface*> loadedIcons_;
    SDL_Surface* applicationIcon_ = nullptr;
    std::deque<Message> posted_;
    bool quitPending_ = false;
    int quitCode_ = 0;
    bool bordersKnown_ = false;
    Borders borders_;
    bool takenKeys_[256] = {};
    // The keys down as SDL reported them, and those held through a change of focus (by SDL
    // keycode), for the "key was down before" flag of Win32's key messages.
    bool keysDown_[256] = {};
    std::map<uint32_t, SDL_Keycode> heldAcrossFocus_;
};

}  // namespace

WindowSystem& RealWindowSystem() {
    static SdlWindowSystem system;
    return system;
}

}  // namespace plat

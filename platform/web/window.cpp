// The window system in a browser: one GLFW window on the page's canvas (emscripten's GLFW with
// its legacy GL emulation), spoken to in Win32's message vocabulary like the other backends.
//
// What a browser page is instead of a desktop window:
// - The canvas fills the viewport as the largest centred square, in device pixels, and follows
//   rotation and resizing: a change of the viewport is a size message, nothing else. Position
//   and outer size mean nothing here, so the frame extents are unknown (the window procedure
//   then stores no geometry) and no move message is ever sent.
// - No key reaches the window procedure: the keys that move, size, re-frame or close a window
//   have nothing to act on in a page.
// - The knob: the mouse wheel over the canvas, and a vertical drag over its lower left quarter
//   (where a knob sits on a real altimeter) for touch screens, become WM_MOUSEWHEEL messages;
//   kDragPixelsPerNotch CSS pixels of drag upwards are one notch up.
// - Waiting yields to the browser (ASYNCIFY): emscripten_sleep returns to the event loop, which
//   runs the page's events, the WebSocket's callbacks and the compositor, then resumes the loop
//   where it stood. A buffer swap waits for the next animation frame, so that the frame drawn
//   is the one the browser shows.
// - A message box is a line on the console and a notice on the page; it returns at once.
// - A browser without WebGL gets a line that says so in place of the gauge (the page's
//   "no-webgl" state), and the window error that follows stays on the console.
// - Until the first frame is on screen the page shows its loading picture ("first-frame" ends
//   it). The pictures' files are removed from the in-memory file system once that frame is
//   drawn: their textures are uploaded by then, and a page never makes a second context.
// - The knob's wheel and drag are ignored while the page's settings turn the knob off.
#include "platform/window.h"

#include <GLFW/glfw3.h>
#include <emscripten.h>
#include <emscripten/html5.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <string>

#include "platform/gl.h"

// Where WebGL differs from the GL 1.1 calls of the renderer, the program's own definitions of
// those calls take the place of the emulation's, so the renderer's calls go through unchanged
// and leave no GL error behind:
// - WebGL has only smooth shading, and no perspective-correction hint (the emulation raises
//   GL_INVALID_ENUM for it);
// - WebGL takes a texture's internal format only as the same unsized format as its pixels (the
//   renderer asks for GL_LUMINANCE8 and for 3 components); the texels are the same.
extern "C" {
void emscripten_glTexImage2D(GLenum target, GLint level, GLint internalFormat, GLsizei width,
                             GLsizei height, GLint border, GLenum format, GLenum type,
                             const void* pixels);

EM_JS(void, tavro_gl_hint, (GLenum target, GLenum mode), { GLctx.hint(target, mode); });

void glShadeModel(GLenum) {}

void glHint(GLenum target, GLenum mode) {
    if (target == GL_PERSPECTIVE_CORRECTION_HINT) return;
    tavro_gl_hint(target, mode);
}

void glTexImage2D(GLenum target, GLint level, GLint, GLsizei width, GLsizei height, GLint border,
                  GLenum format, GLenum type, const void* pixels) {
    emscripten_glTexImage2D(target, level, static_cast<GLint>(format), width, height, border,
                            format, type, pixels);
}
}

namespace plat {
namespace {

constexpr int kIdOk = 1;
// CSS pixels of vertical drag per notch of the knob; a wheel notch's distance in the browser's
// units (Chromium and most others: 100 pixels, or 3 lines, a notch).
constexpr double kDragPixelsPerNotch = 12.0;
constexpr double kWheelPixelsPerNotch = 100.0;
constexpr double kWheelLinesPerNotch = 3.0;

// The page's layout: the side of the largest square the viewport holds, in device pixels.
EM_JS(int, tavro_viewport_side, (), {
    var ratio = window.devicePixelRatio || 1;
    var css = Math.max(1, Math.floor(Math.min(window.innerWidth, window.innerHeight)));
    return Math.max(1, Math.round(css * ratio));
});

// Sizes the canvas: its drawing buffer in device pixels, its box in CSS pixels.
EM_JS(void, tavro_size_canvas, (int side), {
    var canvas = Module["canvas"];
    var ratio = window.devicePixelRatio || 1;
    canvas.width = side;
    canvas.height = side;
    canvas.style.width = (side / ratio) + "px";
    canvas.style.height = (side / ratio) + "px";
});

// True when the browser gives a WebGL context at all, asked on a canvas of its own so that the
// page's canvas is left to GLFW; the probe's context is let go at once.
EM_JS(int, tavro_webgl_available, (), {
    try {
        var probe = document.createElement("canvas");
        var gl = probe.getContext("webgl") || probe.getContext("experimental-webgl");
        if (!gl) return 0;
        var lose = gl.getExtension("WEBGL_lose_context");
        if (lose) lose.loseContext();
        return 1;
    } catch (e) {
        return 0;
    }
});

// Tells the page around the canvas what the gauge is doing ("no-webgl", "first-frame").
EM_JS(void, tavro_page_state, (const char* state), {
    if (Module["tavroPageState"]) Module["tavroPageState"](UTF8ToString(state));
});

// The pictures' files, once their textures are uploaded. The data file's files are views of
// the one buffer it was downloaded into, which the loader keeps for the life of the page: the
// other files get copies of their own, and the buffer is then handed away (transferred), which
// frees its bytes.
EM_JS(void, tavro_free_pictures, (), {
    var buffers = [];
    FS.readdir("/").forEach(function(name) {
        var path = "/" + name;
        var node;
        try { node = FS.lookupPath(path).node; } catch (e) { return; }
        if (!FS.isFile(node.mode) || !node.contents || !node.contents.buffer) return;
        var buffer = node.contents.buffer;
        if (buffer !== HEAPU8.buffer && buffers.indexOf(buffer) < 0) buffers.push(buffer);
        var dot = name.lastIndexOf(".");
        var kind = dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
        if (kind === "txr" || kind === "bmp") {
            try { FS.unlink(path); } catch (e) {}
        } else {
            node.contents = node.contents.slice(0, node.usedBytes);
        }
    });
    buffers.forEach(function(buffer) {
        try {
            structuredClone(buffer, { transfer: [buffer] });
        } catch (e) {
            try { new MessageChannel().port1.postMessage(buffer, [buffer]); } catch (e2) {}
        }
    });
});

// False while the page's settings turn the knob off.
EM_JS(int, tavro_knob_enabled, (), { return Module["tavroKnob"] === false ? 0 : 1; });

EM_JS(void, tavro_show_notice, (const char* caption, const char* text), {
    var notice = document.getElementById("notice");
    if (notice) {
        notice.textContent = UTF8ToString(caption) + ": " + UTF8ToString(text);
        notice.hidden = false;
    }
});

// One animation frame: the browser composites what was drawn, then the loop goes on.
EM_ASYNC_JS(void, tavro_next_animation_frame, (), {
    await new Promise(function(resolve) {
        // A hidden page gets no animation frames; a timer keeps the loop (and its queries) going.
        if (document.hidden) setTimeout(resolve, 100); else requestAnimationFrame(resolve);
    });
});

class WebWindowSystem final : public WindowSystem {
public:
    Instance ModuleInstance() override { return this; }

    IconHandle LoadIconFromFile(const char* path) override {
        // The page's icon is its favicon; the file only has to be there, as on the desktop.
        FILE* file = std::fopen(path, "rb");
        if (!file) return nullptr;
        std::fclose(file);
        return this;
    }
    bool SetApplicationIcon(const char* path) override { return LoadIconFromFile(path) != nullptr; }

    bool RegisterWindowClass(const WindowClass& windowClass) override {
        if (classRegistered_) return false;
        classRegistered_ = true;
        procedure_ = windowClass.procedure;
        return true;
    }
    bool UnregisterWindowClass(const char*, Instance) override {
        if (!classRegistered_ || window_) return false;
        classRegistered_ = false;
        return true;
    }

    WindowHandle CreateWindowEx(uint32_t, const char*, const char* title, uint32_t, int, int, int,
                                int, Instance) override {
        if (window_ || !classRegistered_) return nullptr;
        if (!glfwStarted_) {
            if (!glfwInit()) return nullptr;
            glfwStarted_ = true;
        }
        if (!tavro_webgl_available()) {
            NoWebGl();
            return nullptr;
        }
        side_ = tavro_viewport_side();
        glfwWindowHint(GLFW_DEPTH_BITS, 24);
        window_ = glfwCreateWindow(side_, side_, title ? title : "", nullptr, nullptr);
        if (!window_) {
            NoWebGl();
            return nullptr;
        }
        tavro_size_canvas(side_);
        ListenForTheKnob();
        if (!resizeListening_) {
            resizeListening_ = true;
            emscripten_set_resize_callback(EMSCRIPTEN_EVENT_TARGET_WINDOW, this, true, &WebWindowSystem::OnResize);
        }
        SetWindowText(window_, title);
        return window_;
    }

    bool DestroyWindow(WindowHandle window) override {
        if (!window || window != window_) return false;
        Call(kWmActivate, MakeWParam(kWaInactive, 0), 0);
        glfwDestroyWindow(window_);
        window_ = nullptr;
        contextCurrent_ = false;
        queue_.clear();
        return true;
    }

    DeviceContext GetDC(WindowHandle window) override { return window == window_ ? window : nullptr; }
    int ReleaseDC(WindowHandle window, DeviceContext dc) override {
        return (window == window_ && dc == window_) ? 1 : 0;
    }
    int ChoosePixelFormat(DeviceContext dc, const PixelFormatRequest&) override {
        return dc == window_ ? 1 : 0;
    }
    bool SetPixelFormat(DeviceContext dc, int format, const PixelFormatRequest&) override {
        return dc == window_ && format == 1;
    }
    RenderContext CreateContext(DeviceContext dc) override { return dc == window_ ? dc : nullptr; }
    bool MakeCurrent(DeviceContext dc, RenderContext rc) override {
        if (rc == nullptr) {
            contextCurrent_ = false;
            return true;
        }
        if (dc != window_ || rc != window_) return false;
        glfwMakeContextCurrent(window_);
        contextCurrent_ = true;
        return true;
    }
    bool DeleteContext(RenderContext rc) override { return rc != nullptr && rc == window_; }

    void ShowWindow(WindowHandle window, int) override {
        if (window != window_) return;
        // Shown at its size and active, as a newly shown window is; the size is told again
        // from the queue, after whatever the caller sets up once it is shown.
        Call(kWmSize, kSizeRestored, MakeLParam(static_cast<uint16_t>(side_), static_cast<uint16_t>(side_)));
        Call(kWmActivate, MakeWParam(kWaActive, 0), 0);
        sizeOwed_ = true;
    }
    void SetForegroundWindow(WindowHandle) override {}
    void SetFocus(WindowHandle) override {}
    void SetWindowText(WindowHandle window, const char* text) override {
        if (window != window_ || !text) return;
        emscripten_set_window_title(text);
    }
    int GetSystemMetrics(int) override { return 0; }
    bool GetFrameExtents(WindowHandle, FrameExtents&) override { return false; }
    bool IsPointInClientArea(WindowHandle window, int, int) override { return window != nullptr && window == window_; }
    bool IsMinimized(WindowHandle) override { return false; }
    LResult DefWindowProc(WindowHandle, uint32_t, WParam, LParam) override { return 0; }
    void PostQuitMessage(int) override { queue_.push_back(Message{nullptr, kWmQuit, 0, 0}); }

    bool PeekMessage(Message& message) override {
        FollowViewport();
        if (queue_.empty()) return false;
        message = queue_.front();
        queue_.pop_front();
        return true;
    }
    void TranslateMessage(const Message&) override {}
    LResult DispatchMessage(const Message& message) override {
        if (!message.window || message.window != window_ || !procedure_) return 0;
        return procedure_(message.window, message.message, message.wParam, message.lParam);
    }
    bool SwapBuffers(DeviceContext dc) override {
        if (dc != window_ || !contextCurrent_) return false;
        tavro_next_animation_frame();
        if (!firstFrameShown_) {
            firstFrameShown_ = true;
            tavro_free_pictures();
            tavro_page_state("first-frame");
        }
        return true;
    }
    bool SetSwapInterval(int) override { return true; }
    uint64_t Microseconds() override { return static_cast<uint64_t>(emscripten_get_now() * 1000.0); }
    void WaitForMessage(uint64_t microseconds) override {
        if (!queue_.empty()) return;
        // Whole milliseconds, rounded up; the browser's timers are no finer.
        emscripten_sleep(static_cast<unsigned>(std::min<uint64_t>((microseconds + 999) / 1000, 1000)));
    }
    // The browser shows the canvas when the program yields to it, and a sleep here would yield
    // at once: the frame is on screen at the end of its drawing whatever this waits, so it
    // returns at once and the loop's next wait does the pacing.
    void WaitUntil(uint64_t) override {}
    int MessageBox(WindowHandle, const char* text, const char* caption, uint32_t) override {
        std::fprintf(stderr, "%s: %s\n", caption ? caption : "", text ? text : "");
        if (!noWebGl_) tavro_show_notice(caption ? caption : "", text ? text : "");
        return kIdOk;
    }

private:
    void NoWebGl() {
        noWebGl_ = true;
        tavro_page_state("no-webgl");
    }

    // The wheel and the drag post WM_MOUSEWHEEL, whose window procedure checks the point with
    // IsPointInClientArea: the whole canvas is the client area.
    void ListenForTheKnob() {
        if (knobListening_) return;
        knobListening_ = true;
        emscripten_set_wheel_callback("#canvas", this, true, &WebWindowSystem::OnWheel);
        emscripten_set_touchstart_callback("#canvas", this, true, &WebWindowSystem::OnTouch);
        emscripten_set_touchmove_callback("#canvas", this, true, &WebWindowSystem::OnTouch);
        emscripten_set_touchend_callback("#canvas", this, true, &WebWindowSystem::OnTouch);
        emscripten_set_touchcancel_callback("#canvas", this, true, &WebWindowSystem::OnTouch);
    }

    void PostWheel(double notches) {
        if (!window_ || !tavro_knob_enabled()) return;
        const double distance = std::clamp(notches * kWheelDelta, -32768.0, 32767.0);
        const auto units = static_cast<int16_t>(distance);
        if (units == 0) return;
        queue_.push_back(Message{window_, kWmMouseWheel, MakeWParam(0, static_cast<uint16_t>(units)), 0});
    }

    static EM_BOOL OnWheel(int, const EmscriptenWheelEvent* event, void* self) {
        // deltaY grows towards the user; a notch away from the user turns the knob up.
        double perNotch = kWheelPixelsPerNotch;
        if (event->deltaMode == DOM_DELTA_LINE) perNotch = kWheelLinesPerNotch;
        if (event->deltaMode == DOM_DELTA_PAGE) perNotch = 1.0;
        static_cast<WebWindowSystem*>(self)->PostWheel(-event->deltaY / perNotch);
        return EM_TRUE;
    }

    static EM_BOOL OnTouch(int type, const EmscriptenTouchEvent* event, void* self) {
        auto* system = static_cast<WebWindowSystem*>(self);
        const EmscriptenTouchPoint* touch = nullptr;
        for (int i = 0; i < event->numTouches; ++i)
            if (event->touches[i].isChanged) touch = &event->touches[i];
        if (touch == nullptr) return EM_FALSE;
        if (type == EMSCRIPTEN_EVENT_TOUCHSTART) {
            double width = 0, height = 0;
            emscripten_get_element_css_size("#canvas", &width, &height);
            // Only a drag that starts over the knob, the lower left quarter, turns it.
            system->dragging_ = tavro_knob_enabled() && event->numTouches == 1 && touch->targetX < width / 2 &&
                                touch->targetY >= height / 2;
            system->dragId_ = touch->identifier;
            system->dragY_ = static_cast<double>(touch->targetY);
            return system->dragging_ ? EM_TRUE : EM_FALSE;
        }
        if (!system->dragging_ || touch->identifier != system->dragId_) return EM_FALSE;
        if (type == EMSCRIPTEN_EVENT_TOUCHMOVE) {
            const double up = system->dragY_ - static_cast<double>(touch->targetY);
            system->dragY_ = static_cast<double>(touch->targetY);
            system->PostWheel(up / kDragPixelsPerNotch);
        } else {
            system->dragging_ = false;
        }
        return EM_TRUE;
    }

    LResult Call(uint32_t message, WParam wParam, LParam lParam) {
        return procedure_ ? procedure_(window_, message, wParam, lParam) : 0;
    }

    // The viewport is measured again only after the browser said that it changed: asked at
    // every pass of the loop, it would cost the page more than its idle frames do.
    static EM_BOOL OnResize(int, const EmscriptenUiEvent*, void* self) {
        static_cast<WebWindowSystem*>(self)->viewportChanged_ = true;
        return EM_FALSE;
    }

    // A new viewport size (rotation, resizing, full screen) becomes a size message.
    void FollowViewport() {
        if (!window_ || (!viewportChanged_ && !sizeOwed_)) return;
        viewportChanged_ = false;
        const int side = tavro_viewport_side();
        if (side == side_ && !sizeOwed_) return;
        sizeOwed_ = false;
        if (side != side_) {
            side_ = side;
            glfwSetWindowSize(window_, side_, side_);
            tavro_size_canvas(side_);
        }
        queue_.push_back(Message{window_, kWmSize, kSizeRestored,
                                 MakeLParam(static_cast<uint16_t>(side_), static_cast<uint16_t>(side_))});
    }

    bool glfwStarted_ = false;
    bool classRegistered_ = false;
    WindowProc procedure_ = nullptr;
    GLFWwindow* window_ = nullptr;
    bool contextCurrent_ = false;
    bool sizeOwed_ = false;
    int side_ = 1;
    std::deque<Message> queue_;
    bool knobListening_ = false;
    bool firstFrameShown_ = false;
    bool resizeListening_ = false;
    bool viewportChanged_ = false;
    bool noWebGl_ = false;
    bool dragging_ = false;  // a drag over the knob goes on
    int dragId_ = 0;
    double dragY_ = 0;       // where it was last, CSS pixels from the canvas's top
};

}  // namespace

WindowSystem& RealWindowSystem() {
    static WebWindowSystem system;
    return system;
}

}  // namespace plat

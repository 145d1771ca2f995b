/*
 * Makes a desktop OpenGL context on a pbuffer, sets the gauge's projection in it and returns its
 * pixels as rows that WritePpm can store. Construction stops at the first EGL step that fails,
 * leaving a text in error_ and ok_ false, so Ok() has to be checked before any drawing. Handles
 * are kept as they are made, which lets the destructor release a half-built context too.
 */
#include "tests/render/offscreen.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <algorithm>
#include <cstdio>

#include "platform/gl.h"

OffscreenGl::OffscreenGl(int width, int height) : width_(width), height_(height) {
    auto getPlatformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!getPlatformDisplay) {
        error_ = "no eglGetPlatformDisplayEXT";
        return;
    }
    EGLDisplay display =
        getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) {
        error_ = "no surfaceless EGL display";
        return;
    }
    // Kept only once eglInitialize has succeeded, so the destructor never terminates a display
    // that was not initialised.
    display_ = display;
    const EGLint configAttributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RED_SIZE, 8,
                                       EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_DEPTH_SIZE, 24,
                                       EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!eglChooseConfig(display, configAttributes, &config, 1, &count) || count < 1) {
        error_ = "no EGL config";
        return;
    }
    // EGL's default API is OpenGL ES; without this call eglCreateContext would not give the
    // desktop context that glMatrixMode needs.
    eglBindAPI(EGL_OPENGL_API);
    const EGLint surfaceAttributes[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    EGLSurface surface = eglCreatePbufferSurface(display, config, surfaceAttributes);
    if (surface == EGL_NO_SURFACE) {
        error_ = "no pbuffer";
        return;
    }
    surface_ = surface;
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
    if (context == EGL_NO_CONTEXT) {
        error_ = "no context";
        return;
    }
    context_ = context;
    if (!eglMakeCurrent(display, surface, surface, context)) {
        error_ = "context not made current";
        return;
    }
    ok_ = true;
}

OffscreenGl::~OffscreenGl() {
    if (display_ == nullptr) return;
    // EGL puts off destroying a context or surface that is still current, so both are released
    // first.
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (context_) eglDestroyContext(display_, context_);
    if (surface_) eglDestroySurface(display_, surface_);
    eglTerminate(display_);
}

void OffscreenGl::SetGaugeProjection() {
    glViewport(0, 0, width_, height_);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluPerspective(45.0, static_cast<double>(width_) / height_, 0.1, 100.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
}

std::vector<uint8_t> OffscreenGl::ReadRgb() {
    std::vector<uint8_t> bottomUp(static_cast<size_t>(width_) * height_ * 3);
    // The default alignment of 4 would pad rows: at width 5, 15 bytes become 16 and overrun the
    // buffer.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width_, height_, GL_RGB, GL_UNSIGNED_BYTE, bottomUp.data());
    std::vector<uint8_t> rgb(bottomUp.size());
    const size_t row = static_cast<size_t>(width_) * 3;
    // OpenGL delivers the bottom row first; at height 400, output row 0 comes from row 399.
    for (int y = 0; y < height_; ++y)
        std::copy_n(bottomUp.data() + row * (height_ - 1 - y), row, rgb.data() + row * y);
    return rgb;
}

bool WritePpm(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fprintf(f, "P6\n%d %d\n255\n", width, height);
    const bool ok = std::fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
    // fclose comes first so that the file is closed even after a short write; its own failure
    // counts too, as buffered bytes may be written only then.
    return std::fclose(f) == 0 && ok;
}

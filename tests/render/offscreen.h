#pragma once
// An offscreen OpenGL context for the pixel tests, the reference renderer and the frame
// benchmark: EGL on Mesa's surfaceless platform with a pbuffer of the given size, so no display
// is needed and llvmpipe gives the same pixels run to run.
#include <cstdint>
#include <string>
#include <vector>

class OffscreenGl {
public:
    OffscreenGl(int width, int height);
    ~OffscreenGl();
    OffscreenGl(const OffscreenGl&) = delete;
    OffscreenGl& operator=(const OffscreenGl&) = delete;

    bool Ok() const { return ok_; }
    const std::string& Error() const { return error_; }
    int Width() const { return width_; }
    int Height() const { return height_; }

    // The projection the gauge window sets for its client size: viewport, 45° perspective
    // with near plane 0.1 and far plane 100, model-view identity.
    void SetGaugeProjection();
    // The colour buffer as RGB rows, top row first.
    std::vector<uint8_t> ReadRgb();

private:
    int width_, height_;
    bool ok_ = false;
    std::string error_;
    void* display_ = nullptr;
    void* surface_ = nullptr;
    void* context_ = nullptr;
};

// Writes RGB rows (top first) as a binary PPM; false on failure.
bool WritePpm(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb);

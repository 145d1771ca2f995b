// render_reference: draws one frame of the gauge offscreen with the real drawing code and the
// pictures of a run directory, and writes it as a PPM. The end-to-end tests compare live
// windows with it.
//
//   render_reference --pictures DIR --altitude FEET --pressure SETTING [--mode position|size]
//                    [--flag 1] [--light PERCENT] [--tint white|red] [--notice TEXT]
//                    [--size PIXELS | --width W --height H] [--frames N] --out FILE.ppm
//
// --flag 1 draws the no-data flag. --light draws at a light level (100, the default: the day
// picture) in the tint; --notice adds a lighting key's notice.
//
// It draws N frames (default 2) of the same values in a fresh context after the renderer's
// start-up and writes the last one; --frames 1 shows the first frame of a new window.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "render/drawing.h"
#include "render/gauge.h"
#include "tests/render/offscreen.h"

int main(int argc, char** argv) {
    std::string pictures = ".", out, mode, tint = "white", notice;
    long altitude = 0, pressure = 0, width = 400, height = 400, frames = 2, flag = 0, light = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--pictures") pictures = value;
        else if (key == "--altitude") altitude = std::strtol(value.c_str(), nullptr, 10);
        else if (key == "--pressure") pressure = std::strtol(value.c_str(), nullptr, 10);
        else if (key == "--mode") mode = value;
        else if (key == "--size") width = height = std::strtol(value.c_str(), nullptr, 10);
        else if (key == "--width") width = std::strtol(value.c_str(), nullptr, 10);
        else if (key == "--height") height = std::strtol(value.c_str(), nullptr, 10);
        else if (key == "--frames") frames = std::strtol(value.c_str(), nullptr, 10);
        else if (key == "--flag") flag = std::strtol(value.c_str(), nullptr, 10);
        else if (key == "--light") light = std::strtol(value.c_str(), nullptr, 10);
        else if (key == "--tint") tint = value;
        else if (key == "--notice") notice = value;
        else if (key == "--out") out = value;
        else {
            std::fprintf(stderr, "render_reference: unknown option %s\n", key.c_str());
            return 2;
        }
    }
    if (out.empty() || width < 16 || width > 4096 || height < 16 || height > 4096 ||
        frames < 1 || frames > 1000 || (!mode.empty() && mode != "position" && mode != "size") ||
        light < 0 || light > 100 || (tint != "white" && tint != "red")) {
        std::fprintf(stderr, "usage: render_reference --pictures DIR --altitude FEET "
                             "--pressure SETTING [--mode position|size] [--light 0..100] "
                             "[--tint white|red] [--notice TEXT] [--size N | --width W "
                             "--height H] [--frames 1..1000] --out FILE\n");
        return 2;
    }
    OffscreenGl gl(static_cast<int>(width), static_cast<int>(height));
    if (!gl.Ok()) {
        std::fprintf(stderr, "render_reference: %s\n", gl.Error().c_str());
        return 1;
    }
    // The pictures are named relative to the current directory, as the program reads them.
    out = std::filesystem::absolute(out).string();
    if (chdir(pictures.c_str()) != 0 || !UploadGaugeTextures()) {
        std::fprintf(stderr, "render_reference: no pictures in %s\n", pictures.c_str());
        return 1;
    }
    SetFixedGaugeState();
    gl.SetGaugeProjection();
    const PictureLight lighting{static_cast<int>(light),
                                tint == "red" ? NightTint::Red : NightTint::White};
    for (long frame = 0; frame < frames; ++frame)
        DrawGaugePicture(static_cast<int32_t>(altitude), static_cast<uint32_t>(pressure),
                         mode == "position", mode == "size", flag != 0, lighting, notice);
    const std::vector<uint8_t> rgb = gl.ReadRgb();
    if (!WritePpm(out, gl.Width(), gl.Height(), rgb)) {
        std::fprintf(stderr, "render_reference: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}

// frame_bench: frames per second of the gauge's complete frame (DrawGaugePicture, as both frame
// routines draw it after their reading) drawn offscreen at 400 × 400, against a bare baseline
// that draws the same 22 textured quads with the same textures, sizes, matrices and blend
// states from a prepared list. Both run in the same context, in alternating rounds; each
// frame ends with glFinish, as a buffer swap would wait for it.
// Beside them the same gauge frames at the night level (35 %, the warm tint), in rounds of
// their own between the day ones: the CPU time of a night frame (the process's, the software
// renderer's threads included) over a day frame's.
//
//   frame_bench [pictures folder] [frames per round] [rounds]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/gl.h"
#include "render/drawing.h"
#include "render/gauge.h"
#include "render/geometry.h"
#include "render/readouts.h"
#include "tests/render/offscreen.h"

namespace {

using namespace geom;

struct Quad {
    GLuint texture;
    bool multiply;  // GL_DST_COLOR, GL_ZERO; else GL_ONE, GL_ONE
    float matrix[16];
    float x0, y0, x1, y1;
    float s0, t0, s1, t1;
};

// The model-view matrix of a translation and a turn about the viewing axis.
void Matrix(float out[16], float tx, float ty, float tz, float degrees = 0.0f, float px = 0.0f) {
    glLoadIdentity();
    glTranslatef(tx, ty, tz);
    glRotatef(degrees, 0, 0, 1);
    glTranslatef(px, 0, 0);
    glGetFloatv(GL_MODELVIEW_MATRIX, out);
}

// The quads of one frame at a fixed reading, with the same sizes and textures the gauge uses.
std::vector<Quad> BaselineQuads() {
    std::vector<Quad> q;
    auto add = [&](GLuint texture, bool multiply, float tx, float ty, float tz, float half,
                   float offset = 0.0f, float degrees = 0.0f) {
        Quad quad{texture, multiply, {}, -half, -half, half, half, 0, offset, 1, offset + 1};
        Matrix(quad.matrix, tx, ty, tz, degrees);
        q.push_back(quad);
    };
    const DrumReadout r = ComputeDrumReadout(1234);
    add(GaugeTextures[kSlotTwoDigitDrum], false, 1.2f, 0.53f, -3.36f, 1, float(r.twoDigitOffset));
    add(GaugeTextures[kSlotHundredsDrum], false, 0.99f, -0.264f, -1.7f, 1, float(r.hundredsOffset));
    add(GaugeTextures[kSlotThousandsDrum], false, 0.79f, -0.264f, -1.7f, 1, float(r.thousandsOffset));
    add(GaugeTextures[kSlotTenThousandsDrum], false, 0.65f, -0.264f, -1.7f, 1,
        float(r.tenThousandsOffset));
    add(GaugeTextures[kSlotDialMask], true, 0, 0, -2.3f, 1);
    add(GaugeTextures[kSlotDialFace], false, 0, 0, -2.3f, 1);
    add(GaugeTextures[kSlotNeedleMask], true, 0, 0, -1.8f, 0.65f, 0, -174.24f);
    add(GaugeTextures[kSlotNeedleFace], false, 0, 0, -1.8f, 0.65f, 0, -174.24f);
    for (const float textX : {kMillibarTextX, kInchTextX})
        for (int i = 0; i < 7; ++i) {
            const GlyphCell g = GlyphCellOf(static_cast<uint8_t>('0' + i));
            Quad quad{FontTexture, false, {}, kGlyphLeft, 0, kGlyphRight, kGlyphHeight,
                      g.s0, g.tBottom, g.s1, g.tTop};
            Matrix(quad.matrix, textX + kGlyphAdvance * i, kPressureTextY, kTextZ);
            q.push_back(quad);
        }
    return q;
}

void DrawBaseline(const std::vector<Quad>& quads) {
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glEnable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glColor3f(1, 1, 1);
    for (const Quad& q : quads) {
        glBlendFunc(q.multiply ? GL_DST_COLOR : GL_ONE, q.multiply ? GL_ZERO : GL_ONE);
        glBindTexture(GL_TEXTURE_2D, q.texture);
        glLoadMatrixf(q.matrix);
        glBegin(GL_QUADS);
        glTexCoord2f(q.s0, q.t0);
        glVertex2f(q.x0, q.y0);
        glTexCoord2f(q.s1, q.t0);
        glVertex2f(q.x1, q.y0);
        glTexCoord2f(q.s1, q.t1);
        glVertex2f(q.x1, q.y1);
        glTexCoord2f(q.s0, q.t1);
        glVertex2f(q.x0, q.y1);
        glEnd();
    }
}

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One round: its frames per second, and the CPU seconds per frame in `cpu`.
template <typename F>
double FramesPerSecond(int frames, F draw, double* cpu = nullptr) {
    const double cpuStart = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        draw(i);
        glFinish();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (cpu) *cpu = (ProcessCpuSeconds() - cpuStart) / frames;
    return frames / elapsed.count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::string pictures = argc > 1 ? argv[1] : TAVRO_ART_DIR;
    const int frames = argc > 2 ? std::atoi(argv[2]) : 60;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 41;
    OffscreenGl gl(400, 400);
    if (!gl.Ok()) {
        std::fprintf(stderr, "frame_bench: %s\n", gl.Error().c_str());
        return 1;
    }
    if (chdir(pictures.c_str()) != 0 || !UploadGaugeTextures()) {
        std::fprintf(stderr, "frame_bench: no pictures in %s\n", pictures.c_str());
        return 1;
    }
    SetFixedGaugeState();
    gl.SetGaugeProjection();
    const std::vector<Quad> quads = BaselineQuads();
    glMatrixMode(GL_MODELVIEW);

    // Short alternating rounds, so that load from other processes falls on both alike; the
    // median round of each counts.
    std::vector<double> gauge, baseline, night, dayCpu, nightCpu;
    for (int round = 0; round < rounds; ++round) {
        // Readings that change every frame, as a climbing aircraft's would; the night rounds
        // draw the same readings as the day round before them.
        const int first = round * frames;
        double cpu = 0;
        gauge.push_back(FramesPerSecond(frames, [first](int i) {
            DrawGaugePicture(1000 + 7 * (first + i), 16208 + ((first + i) % 64), false, false);
        }, &cpu));
        dayCpu.push_back(cpu);
        baseline.push_back(FramesPerSecond(frames, [&](int) { DrawBaseline(quads); }));
        night.push_back(FramesPerSecond(frames, [first](int i) {
            DrawGaugePicture(1000 + 7 * (first + i), 16208 + ((first + i) % 64), false, false,
                             false, PictureLight{35, NightTint::White});
        }, &cpu));
        nightCpu.push_back(cpu);
    }
    const double g = Median(gauge), b = Median(baseline), n = Median(night);
    const double dc = Median(dayCpu), nc = Median(nightCpu);
    std::printf("frame: %zu quads per frame at 400x400\n", quads.size());
    std::printf("frame: gauge %.1f frames/s, baseline %.1f frames/s, ratio %.3f (goal >= 0.9)\n",
                g, b, g / b);
    std::printf("frame: night (35 %%) %.1f frames/s; CPU per frame night %.3f ms, day %.3f ms, "
                "ratio %.3f (goal <= 1.05)\n",
                n, nc * 1e3, dc * 1e3, nc / dc);
    return 0;
}

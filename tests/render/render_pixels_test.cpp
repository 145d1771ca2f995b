// Pixel tests of the renderer: real frames drawn offscreen at 400 × 400 from the generated
// pictures, read back and checked against the generator's own images, sampled through the
// geometry the pictures were painted for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/gl.h"
#include "render/image.h"
#include "render/drawing.h"
#include "render/gauge.h"
#include "render/geometry.h"
#include "render/readouts.h"
#include "tests/render/offscreen.h"

namespace {

using namespace geom;
constexpr int kSize = 400;
constexpr double kPi = 3.14159265358979323846;

struct Rgb {
    double r, g, b;
};

// A picture as the renderer sees it: bilinear sampling, repeating in both directions; t = 0 is
// the bottom row (the first one of the record).
Rgb Sample(const Bitmap& image, double s, double t) {
    const double x = s * image.width - 0.5, y = t * image.height - 0.5;
    const double fx = std::floor(x), fy = std::floor(y);
    const double ax = x - fx, ay = y - fy;
    const size_t stride = BitmapRowStride(image.width);
    auto at = [&](long ix, long iy, int c) {
        ix = ((ix % image.width) + image.width) % image.width;
        iy = ((iy % image.height) + image.height) % image.height;
        return static_cast<double>(image.rgb[static_cast<size_t>(iy) * stride + ix * 3 + c]);
    };
    double out[3];
    for (int c = 0; c < 3; ++c) {
        const long ix = static_cast<long>(fx), iy = static_cast<long>(fy);
        out[c] = (at(ix, iy, c) * (1 - ax) + at(ix + 1, iy, c) * ax) * (1 - ay) +
                 (at(ix, iy + 1, c) * (1 - ax) + at(ix + 1, iy + 1, c) * ax) * ay;
    }
    return {out[0], out[1], out[2]};
}

// A frame read back, top row first.
struct Frame {
    std::vector<uint8_t> rgb;
    const uint8_t* At(int px, int py) const { return &rgb[(static_cast<size_t>(py) * kSize + px) * 3]; }
    // The pixel under a dial point.
    const uint8_t* AtDial(double dx, double dy) const {
        return At(static_cast<int>(DialToPixelX(dx, kSize)), static_cast<int>(DialToPixelY(dy, kSize)));
    }
};

// Visits the pixels whose centres lie in a dial rectangle, with the centre's dial point.
template <typename F>
void ForPixels(double x0, double y0, double x1, double y1, F f) {
    for (int py = static_cast<int>(DialToPixelY(y1, kSize)); py <= DialToPixelY(y0, kSize); ++py)
        for (int px = static_cast<int>(DialToPixelX(x0, kSize)); px <= DialToPixelX(x1, kSize); ++px) {
            const double dx = PixelToDialX(px + 0.5, kSize), dy = PixelToDialY(py + 0.5, kSize);
            if (dx >= x0 && dx <= x1 && dy >= y0 && dy <= y1) f(px, py, dx, dy);
        }
}

class GaugePixels : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gl_ = new OffscreenGl(kSize, kSize);
        ASSERT_TRUE(gl_->Ok()) << gl_->Error();
        ASSERT_EQ(chdir(TAVRO_ART_DIR), 0);
        ASSERT_TRUE(UploadGaugeTextures());
        SetFixedGaugeState();
        gl_->SetGaugeProjection();
        for (int slot = 0; slot < kGaugeSlotCount; ++slot)
            ASSERT_TRUE(LoadBitmapFile(kGaugeImageFiles[slot], pictures_[slot]));
        ASSERT_TRUE(LoadBitmapFile(kFontImageFile, font_));
    }
    static void TearDownTestSuite() {
        delete gl_;
        gl_ = nullptr;
    }

    static Frame Render(int32_t altitude, uint32_t pressure = 16208, bool position = false,
                        bool size = false) {
        DrawGaugePicture(altitude, pressure, position, size);
        return Frame{gl_->ReadRgb()};
    }
    static Frame RenderLit(int32_t altitude, const PictureLight& light, bool flag = false,
                           const std::string& notice = {}) {
        DrawGaugePicture(altitude, 16208, false, false, flag, light, notice);
        return Frame{gl_->ReadRgb()};
    }

    // Mean difference between the frame's red channel and the strip seen through a drum at a
    // given offset, over the digit area of a column (where the dial mask is fully open).
    static double DrumMismatch(const Frame& f, int slot, const Placement& drum, double x0,
                               double x1, double offset) {
        double sum = 0;
        int n = 0;
        ForPixels(x0, kCounterY - 0.07, x1, kCounterY + 0.07, [&](int px, int py, double dx, double dy) {
            const DrumPoint p = DrumTexel(drum, dx, dy, offset);
            sum += std::fabs(f.At(px, py)[0] - Sample(pictures_[slot], p.s, p.t).r);
            ++n;
        });
        return sum / n;
    }
    static double ColumnMismatch(const Frame& f, int slot, const Placement& drum, double column,
                                 double offset) {
        return DrumMismatch(f, slot, drum, column - 0.048, column + 0.048, offset);
    }

    // The digit (0 to 9) that a single-digit drum shows, with the mismatch of the best and of
    // the second best candidate.
    struct Reading {
        int value;
        double best, second;
    };
    static Reading ReadColumn(const Frame& f, int slot, const Placement& drum, double column) {
        Reading r{-1, 1e9, 1e9};
        for (int k = 0; k < 10; ++k) {
            const double m = ColumnMismatch(f, slot, drum, column, kDigitZeroOffset + kDigitStep * k);
            if (m < r.best) {
                r.second = r.best;
                r.best = m;
                r.value = k;
            } else if (m < r.second) {
                r.second = m;
            }
        }
        return r;
    }
    // The 20-foot mark (0, 20, ... 80) of the two-digit drum.
    static Reading ReadTwoDigit(const Frame& f) {
        Reading r{-1, 1e9, 1e9};
        for (int m = 0; m < 5; ++m) {
            const double v = DrumMismatch(f, kSlotTwoDigitDrum, kTwoDigitDrum, kTensColumnX - 0.048,
                                          kUnitsColumnX + 0.048, kMarkZeroOffset + kMarkStep * m);
            if (v < r.best) {
                r.second = r.best;
                r.best = v;
                r.value = 20 * m;
            } else if (v < r.second) {
                r.second = v;
            }
        }
        return r;
    }
    // The offset (0 to 1) at which a drum's strip fits the frame best.
    static double FitOffset(const Frame& f, int slot, const Placement& drum, double x0, double x1) {
        double best = 1e9, bestOffset = -1;
        for (double o = 0; o < 1.0; o += 0.001) {
            const double m = DrumMismatch(f, slot, drum, x0, x1, o);
            if (m < best) {
                best = m;
                bestOffset = o;
            }
        }
        return bestOffset;
    }

    // Mismatch between the frame and glyph `code` drawn as character `index` of a text
    // starting at plane x = textX, over the part of the quad its ink may use.
    static double GlyphMismatch(const Frame& f, float textX, int index, uint8_t code) {
        const double penX = textX + kGlyphAdvance * index;
        const double x0 = (penX + 0.2) * kTextToDial, x1 = (penX + 0.42) * kTextToDial;
        const double y0 = (kPressureTextY + 0.02) * kTextToDial;
        const double y1 = (kPressureTextY + 0.50) * kTextToDial;
        const GlyphCell cell = GlyphCellOf(code);
        double sum = 0;
        int n = 0;
        ForPixels(x0, y0, x1, y1, [&](int px, int py, double dx, double dy) {
            const double qx = dx / kTextToDial - penX, qy = dy / kTextToDial - kPressureTextY;
            const double s = cell.s0 + (qx - kGlyphLeft) / (kGlyphRight - kGlyphLeft) * kGlyphCellSize;
            const double t = cell.tBottom + qy / kGlyphHeight * kGlyphCellSize;
            sum += std::fabs(f.At(px, py)[0] - Sample(font_, s, t).r);
            ++n;
        });
        return sum / n;
    }
    static std::string ReadText(const Frame& f, float textX) {
        std::string text;
        for (int i = 0; i < 7; ++i) {
            char best = '?';
            double bestMismatch = 1e9;
            for (const char c : std::string(" 0123456789")) {
                const double m = GlyphMismatch(f, textX, i, static_cast<uint8_t>(c));
                if (m < bestMismatch) {
                    bestMismatch = m;
                    best = c;
                }
            }
            text += best;
        }
        return text;
    }

    // The needle's direction in degrees clockwise from the top, from the bright pixels on a
    // circle of dial radius 0.30 (inside the numerals; the counterweight ends at 0.17), leaving
    // out the part of the circle that crosses the counter window (directions within 60° of the
    // top), where the digits are bright too.
    static double NeedleDirection(const Frame& f) {
        double sx = 0, sy = 0;
        int n = 0;
        for (int i = 0; i < 1440; ++i) {
            const double a = i * 2 * kPi / 1440;
            const double x = 0.30 * std::sin(a), y = 0.30 * std::cos(a);
            if (y > kCounterY - kCounterHalfHeight - 0.03 && x > kCounterLeft - 0.03 &&
                x < kCounterRight + 0.03)
                continue;  // the counter window and its bezel
            const uint8_t* p = f.AtDial(x, y);
            if (p[0] > 180 && p[1] > 180 && p[2] > 180) {
                sx += std::sin(a);
                sy += std::cos(a);
                ++n;
            }
        }
        if (n == 0) return -1;
        double deg = std::atan2(sx, sy) * 180 / kPi;
        return deg < 0 ? deg + 360 : deg;
    }

    static OffscreenGl* gl_;
    static Bitmap pictures_[kGaugeSlotCount];
    static Bitmap font_;
};

OffscreenGl* GaugePixels::gl_ = nullptr;
Bitmap GaugePixels::pictures_[kGaugeSlotCount];
Bitmap GaugePixels::font_;

TEST_F(GaugePixels, EachDrumWindowShowsItsDigit) {
    // The needle points away from the counter window at these altitudes, and the two-digit
    // drum stands on a mark.
    const struct { int32_t altitude; int tenThousands, thousands, hundreds, mark; } cases[] = {
        {1240, 0, 1, 2, 40}, {35460, 3, 5, 4, 60}, {80300, 8, 0, 3, 0},
        {47620, 4, 7, 6, 20}, {69580, 6, 9, 5, 80}, {12280, 1, 2, 2, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.altitude);
        const Frame f = Render(c.altitude);
        const Reading tt = ReadColumn(f, kSlotTenThousandsDrum, kTenThousandsDrum, kTenThousandsColumnX);
        const Reading th = ReadColumn(f, kSlotThousandsDrum, kThousandsDrum, kThousandsColumnX);
        const Reading hu = ReadColumn(f, kSlotHundredsDrum, kHundredsDrum, kHundredsColumnX);
        const Reading two = ReadTwoDigit(f);
        EXPECT_EQ(tt.value, c.tenThousands);
        EXPECT_EQ(th.value, c.thousands);
        EXPECT_EQ(hu.value, c.hundreds);
        EXPECT_EQ(two.value, c.mark);
        // A clear reading: the right digit fits far better than any other.
        for (const Reading& r : {tt, th, hu, two}) {
            EXPECT_LT(r.best, 6.0);
            EXPECT_GT(r.second, 3 * r.best + 10);
        }
    }
}

TEST_F(GaugePixels, RollingDrumsStandBetweenTwoDigits) {
    // 1295 ft: the hundreds drum at 1.5451, shown as 0.5451, between 2 (0.502) and 3 (0.6);
    // the two-digit drum rolls with every foot.
    const Frame f = Render(1295);
    const double hundreds = FitOffset(f, kSlotHundredsDrum, kHundredsDrum, kHundredsColumnX - 0.048,
                                      kHundredsColumnX + 0.048);
    EXPECT_NEAR(hundreds, 0.5451, 0.004);
    const double two = FitOffset(f, kSlotTwoDigitDrum, kTwoDigitDrum, kTensColumnX - 0.048,
                                 kUnitsColumnX + 0.048);
    EXPECT_NEAR(two, std::fmod(95 / 20.0 * 0.195 + 0.63, 1.0), 0.004);
    // The thousands drum rolls at 1995 ft: 10.45151, shown as 0.45151.
    const Frame g = Render(1995);
    const double thousands = FitOffset(g, kSlotThousandsDrum, kThousandsDrum,
                                       kThousandsColumnX - 0.048, kThousandsColumnX + 0.048);
    EXPECT_NEAR(thousands, 0.45151, 0.004);
}

TEST_F(GaugePixels, NeedlePointsAtTheAltitudeWithinTheThousand) {
    // Direction clockwise from the 0 at the top: 0.36° per foot. 2500 ft passes 630 to the
    // needle (larger values are not reduced again), −400 turns it anticlockwise.
    const struct { int32_t altitude; double direction; } cases[] = {
        {250, 90}, {500, 180}, {640, 230.4}, {750, 270}, {2500, 180}, {1250, 90}, {-400, 216},
        {380, 136.8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.altitude);
        EXPECT_NEAR(NeedleDirection(Render(c.altitude)), c.direction, 1.5);
    }
}

TEST_F(GaugePixels, NeedleTipReachesIntoTheGraduations) {
    // Directions between two 20-ft graduations (odd tens of feet), one in each quarter. Along
    // the needle's direction the needle shows as the difference to the frame 500 ft on, where
    // it points the other way; the tip is the farthest point where that difference is bright.
    auto brightness = [](const uint8_t* p) { return (p[0] + p[1] + p[2]) / 3.0; };
    for (const int32_t altitude : {130, 370, 610, 850}) {
        SCOPED_TRACE(altitude);
        const double a = std::fmod(0.36 * altitude + 360.0, 360.0) * kPi / 180;
        const Frame with = Render(altitude);
        const Frame without = Render(altitude + 500);
        double tip = 0;
        for (double r = 0.60; r < 0.98; r += 0.001) {
            const double x = r * std::sin(a), y = r * std::cos(a);
            if (brightness(with.AtDial(x, y)) - brightness(without.AtDial(x, y)) > 120) tip = r;
        }
        EXPECT_GT(tip, kShortTickInnerRadius + 0.015);
        EXPECT_LT(tip, kTickOuterRadius);
        // Between two graduations the ring itself is dark face: what lights it there is the
        // needle.
        const double x = (kShortTickInnerRadius + 0.01) * std::sin(a);
        const double y = (kShortTickInnerRadius + 0.01) * std::cos(a);
        EXPECT_LT(brightness(without.AtDial(x, y)), 60);
        EXPECT_GT(brightness(with.AtDial(x, y)), 180);
    }
}

TEST_F(GaugePixels, PressureReadoutsShowBothTexts) {
    const struct { uint32_t setting; const char* millibars; const char* inches; } cases[] = {
        {16208, "1 0 1 3", "2 9 9 2"},
        {15968, "  9 9 8", "2 9 4 7"},
        {16000, "1 0 0 0", "2 9 5 3"},
        {0, "  0  0", "0   0"},
        {65535, "4 0 9 5", "1 2 0 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        const Frame f = Render(250, c.setting);
        auto padded = [](std::string s) { return s.append(7 - s.size(), ' '); };
        EXPECT_EQ(ReadText(f, kMillibarTextX), padded(c.millibars));
        EXPECT_EQ(ReadText(f, kInchTextX), padded(c.inches));
    }
}

TEST_F(GaugePixels, NegativeMarkerAndShiftedThousandsBelowZero) {
    auto redPixels = [](const Frame& f) {
        int n = 0;
        ForPixels(kTenThousandsColumnX - 0.045, kCounterY - 0.07, kTenThousandsColumnX + 0.045,
                  kCounterY + 0.07, [&](int px, int py, double, double) {
                      const uint8_t* p = f.At(px, py);
                      if (p[0] > 150 && p[1] < 90 && p[2] < 90) ++n;
                  });
        return n;
    };
    const Frame below = Render(-250);
    const Frame above = Render(250);
    EXPECT_GT(redPixels(below), 100);
    EXPECT_EQ(redPixels(above), 0);
    EXPECT_EQ(ReadColumn(above, kSlotTenThousandsDrum, kTenThousandsDrum, kTenThousandsColumnX).value, 0);

    // The thousands drum is drawn at x = 0.87: its column moves right on the dial and still
    // shows its digit whole; the hundreds show 2.
    const double shifted = kThousandsColumnX + (kThousandsDrumNegative.x - kThousandsDrum.x) *
                                                   PlaneToDial(kThousandsDrum.z);
    const Reading th = ReadColumn(below, kSlotThousandsDrum, kThousandsDrumNegative, shifted);
    EXPECT_EQ(th.value, 0);
    EXPECT_LT(th.best, 6.0);
    EXPECT_EQ(ReadColumn(below, kSlotHundredsDrum, kHundredsDrum, kHundredsColumnX).value, 2);
    // The marker's strip, seen through its own square, fills the column.
    EXPECT_LT(ColumnMismatch(below, kSlotNegativeMarker, kNegativeMarker, kTenThousandsColumnX,
                             ComputeDrumReadout(-250).tenThousandsOffset),
              8.0);
}

TEST_F(GaugePixels, OverlaysAddOnlyTheirGreenChannel) {
    const Frame plain = Render(640);
    for (const bool position : {true, false}) {
        SCOPED_TRACE(position ? "position" : "size");
        const Frame f = Render(640, 16208, position, !position);
        const Bitmap& overlay = pictures_[position ? kSlotPositionOverlay : kSlotSizeOverlay];
        const double toOverlay = 1.0 / PlaneToDial(kOverlayZ);
        int wrong = 0, lit = 0;
        for (int py = 0; py < kSize; ++py)
            for (int px = 0; px < kSize; ++px) {
                const uint8_t* a = plain.At(px, py);
                const uint8_t* b = f.At(px, py);
                ASSERT_EQ(a[0], b[0]);
                ASSERT_EQ(a[2], b[2]);
                const double ox = PixelToDialX(px + 0.5, kSize) * toOverlay;
                const double oy = PixelToDialY(py + 0.5, kSize) * toOverlay;
                double expected = 0;
                if (std::fabs(ox) < kOverlayHalfSize && std::fabs(oy) < kOverlayHalfSize)
                    expected = Sample(overlay, (ox + 1) / 2, (oy + 1) / 2).g;
                const double added = b[1] - a[1];
                if (std::fabs(added - std::min(expected, 255.0 - a[1])) > 24) ++wrong;
                if (added > 100) ++lit;
            }
        EXPECT_GT(lit, 2000);
        EXPECT_LT(wrong, kSize * kSize / 200);
    }
}

TEST_F(GaugePixels, TextAndDialLeaveTheStateTheNextStepDrawsIn) {
    // PrintText: the font bound, the pen after the last drawn glyph; codes below 32 take no
    // room, a space does.
    const struct { const char* text; float advance; } cases[] = {
        {"", 0.0f}, {"1 0 1 3", 1.75f}, {"\t1\x01", 0.25f}, {" ", 0.25f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        glBindTexture(GL_TEXTURE_2D, 0);
        PrintText(c.text, 0.4f, -1.93f);
        GLfloat m[16];
        glGetFloatv(GL_MODELVIEW_MATRIX, m);
        EXPECT_FLOAT_EQ(m[12], 0.4f + c.advance);
        EXPECT_FLOAT_EQ(m[13], -1.93f);
        EXPECT_FLOAT_EQ(m[14], -10.0f);
        GLint bound = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
        EXPECT_EQ(static_cast<GLuint>(bound), FontTexture);
    }
    // DrawDialAndNeedle: additive blending on, depth test off, the needle face bound, white.
    glEnable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    DrawDialAndNeedle(90.0f);
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
    EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
    GLint source = 0, destination = 0, bound = 0;
    glGetIntegerv(GL_BLEND_SRC, &source);
    glGetIntegerv(GL_BLEND_DST, &destination);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(source, GL_ONE);
    EXPECT_EQ(destination, GL_ONE);
    EXPECT_EQ(static_cast<GLuint>(bound), GaugeTextures[kSlotNeedleFace]);
    // The needle's matrix: turned 90° clockwise on the needle plane.
    GLfloat m[16];
    glGetFloatv(GL_MODELVIEW_MATRIX, m);
    EXPECT_NEAR(m[0], 0.0f, 1e-6);
    EXPECT_NEAR(m[1], -1.0f, 1e-6);
    EXPECT_NEAR(m[14], -1.8f, 1e-6);
}

// ---- The picture at a light level ----

TEST_F(GaugePixels, AtTheDayLevelEveryPictureIsTheDayPictureWhateverTheTint) {
    const struct { int32_t altitude; bool flag, position, size; const char* notice; } cases[] = {
        {1240, false, false, false, ""},
        {-250, false, false, false, ""},  // the hatched flag below zero
        {0, true, false, false, ""},      // the no-data flag
        {35460, false, true, false, ""},
        {7, false, false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.altitude);
        DrawGaugePicture(c.altitude, 16208, c.position, c.size, c.flag);
        const std::vector<uint8_t> day = gl_->ReadRgb();
        for (const NightTint tint : {NightTint::White, NightTint::Red}) {
            DrawGaugePicture(c.altitude, 16208, c.position, c.size, c.flag, PictureLight{100, tint});
            EXPECT_TRUE(gl_->ReadRgb() == day);
        }
    }
}

TEST_F(GaugePixels, AtNightTheLitPartsTakeTheLevelInTheTintAndBlackStaysBlack) {
    // The tints: a warm white (red strongest, blue weakest) and a deep red.
    const LightColour warm = TintColour(NightTint::White), red = TintColour(NightTint::Red);
    EXPECT_EQ(warm.r, 1.0f);
    EXPECT_GT(warm.g, warm.b);
    EXPECT_GE(warm.b, 0.55f);
    EXPECT_EQ(red.r, 1.0f);
    EXPECT_LT(red.g, 0.25f);
    EXPECT_LT(red.b, 0.25f);
    const struct { int level; NightTint tint; } cases[] = {
        {35, NightTint::White}, {35, NightTint::Red}, {5, NightTint::White}, {95, NightTint::Red},
    };
    // Digits, needle, markings and readouts all lit: the needle away from the counter.
    const Frame day = Render(1240);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        SCOPED_TRACE(c.tint == NightTint::Red ? "red" : "white");
        const Frame night = RenderLit(1240, PictureLight{c.level, c.tint});
        const LightColour tint = TintColour(c.tint);
        const double factor[3] = {tint.r * c.level / 100.0, tint.g * c.level / 100.0,
                                  tint.b * c.level / 100.0};
        int white = 0, black = 0, off = 0;
        for (size_t i = 0; i < day.rgb.size(); i += 3) {
            const uint8_t* d = &day.rgb[i];
            const uint8_t* n = &night.rgb[i];
            if (d[0] == 0 && d[1] == 0 && d[2] == 0) {
                ++black;
                EXPECT_TRUE(n[0] == 0 && n[1] == 0 && n[2] == 0) << "pixel " << i / 3;
            }
            // The white of the markings: the level ± 3 points of its day value in each channel of
            // the tint (at least the rounding of the blending steps, where the tint leaves a
            // channel few); every other pixel the same within rounding.
            const bool isWhite = d[0] > 220 && d[1] > 220 && d[2] > 220;
            for (int k = 0; k < 3; ++k) {
                const double expected = d[k] * factor[k];
                const double slack = isWhite ? std::max(0.03 * d[k] * factor[k] * 100.0 / c.level, 2.0)
                                             : 2.5;
                if (std::fabs(n[k] - expected) > slack) ++off;
            }
            white += isWhite;
        }
        EXPECT_GT(white, 5000);
        EXPECT_GT(black, 5000);
        EXPECT_EQ(off, 0);
    }
}

TEST_F(GaugePixels, AtNightTheFlagsKeepTheirRedAndWhiteInEitherTint) {
    // The flags are scaled by the level without the tint: under a red light the red of the
    // hatch still stands apart from its white, and the "OFF" plate from its letters.
    for (const NightTint tint : {NightTint::White, NightTint::Red}) {
        SCOPED_TRACE(tint == NightTint::Red ? "red" : "white");
        // The needle points down at 500 ft; its counterweight ends below the band looked at.
        const struct { int32_t altitude; bool flag; double x0, y0, x1, y1; } flags[] = {
            {500, true, -0.6, kNoDataFlagY - 0.1, 0.6, kNoDataFlagY + 0.14},
            {-250, false, kTenThousandsColumnX - 0.04, kCounterY - 0.07, kTenThousandsColumnX + 0.04,
             kCounterY + 0.07},
        };
        for (const auto& f : flags) {
            SCOPED_TRACE(f.altitude);
            const Frame day = RenderLit(f.altitude, PictureLight{}, f.flag);
            const Frame night = RenderLit(f.altitude, PictureLight{35, tint}, f.flag);
            int redPixels = 0, whitePixels = 0, wrong = 0;
            ForPixels(f.x0, f.y0, f.x1, f.y1, [&](int px, int py, double, double) {
                const uint8_t* d = day.At(px, py);
                const uint8_t* n = night.At(px, py);
                for (int k = 0; k < 3; ++k)
                    if (std::fabs(n[k] - 0.35 * d[k]) > 2.0) ++wrong;
                if (d[0] > 150 && d[1] < 90) ++redPixels;
                if (d[1] > 200) ++whitePixels;
            });
            EXPECT_GT(redPixels, 200);
            EXPECT_GT(whitePixels, 200);
            EXPECT_EQ(wrong, 0);
        }
    }
}

TEST_F(GaugePixels, TheNoticeAddsGreenTextCentredBetweenHubAndCounter) {
    for (const PictureLight& light : {PictureLight{}, PictureLight{35, NightTint::Red}}) {
        SCOPED_TRACE(light.level);
        const Frame plain = RenderLit(640, light);
        const Frame with = RenderLit(640, light, false, "NIGHT 40%");
        int lit = 0;
        int top = kSize, bottom = 0, left = kSize, right = 0;
        for (int py = 0; py < kSize; ++py)
            for (int px = 0; px < kSize; ++px) {
                const uint8_t* a = plain.At(px, py);
                const uint8_t* b = with.At(px, py);
                ASSERT_EQ(a[0], b[0]);
                ASSERT_EQ(a[2], b[2]);
                if (b[1] - a[1] > 100) {
                    ++lit;
                    left = std::min(left, px);
                    right = std::max(right, px);
                    top = std::min(top, py);
                    bottom = std::max(bottom, py);
                }
            }
        EXPECT_GT(lit, 150);
        EXPECT_NEAR((left + right + 1) / 2.0, kSize / 2.0, 3.0);
        // Below the counter window's bezel, above the hub.
        EXPECT_GT(top, DialToPixelY(kCounterY - kCounterHalfHeight, kSize));
        EXPECT_LT(bottom, DialToPixelY(0.0, kSize));
    }
}

TEST_F(GaugePixels, EveryPictureKeepsItsTexelsWithinAPixelUpToTheWindowSizeOfItsResolution) {
    // A picture of N texels across a square that spans the fraction f of the viewport's height
    // shows texels of f · H / N pixels in a window H pixels high: no texel is larger than a
    // pixel up to H = N / f. Each step of the resolution (the dial mask is 512 texels across at
    // the first) promises about 350 pixels more, for every picture alike.
    auto span = [](double side, double z) { return side / (2 * -z * kTanHalfFieldOfView); };
    const struct { int slot; double across, up; } squares[] = {
        {kSlotDialMask, span(2 * kDialHalfSize, kDialZ), span(2 * kDialHalfSize, kDialZ)},
        {kSlotDialFace, span(2 * kDialHalfSize, kDialZ), span(2 * kDialHalfSize, kDialZ)},
        {kSlotNeedleMask, span(2 * kNeedleHalfSize, kNeedleZ), span(2 * kNeedleHalfSize, kNeedleZ)},
        {kSlotNeedleFace, span(2 * kNeedleHalfSize, kNeedleZ), span(2 * kNeedleHalfSize, kNeedleZ)},
        {kSlotTwoDigitDrum, span(2, kTwoDigitDrum.z), span(2, kTwoDigitDrum.z)},
        {kSlotHundredsDrum, span(2, kHundredsDrum.z), span(2, kHundredsDrum.z)},
        {kSlotThousandsDrum, span(2, kThousandsDrum.z), span(2, kThousandsDrum.z)},
        {kSlotTenThousandsDrum, span(2, kTenThousandsDrum.z), span(2, kTenThousandsDrum.z)},
        {kSlotNegativeMarker, span(2, kNegativeMarker.z), span(2, kNegativeMarker.z)},
        {kSlotPositionOverlay, span(2 * kOverlayHalfSize, kOverlayZ), span(2 * kOverlayHalfSize, kOverlayZ)},
        {kSlotSizeOverlay, span(2 * kOverlayHalfSize, kOverlayZ), span(2 * kOverlayHalfSize, kOverlayZ)},
        // A glyph cell, 1/16 of the sheet each way, on its quad.
        {-1, 16 * span(kGlyphRight - kGlyphLeft, kTextZ), 16 * span(kGlyphHeight, kTextZ)},
    };
    const int scale = pictures_[kSlotDialMask].width / 512;
    ASSERT_TRUE(scale == 1 || scale == 2 || scale == 4) << pictures_[kSlotDialMask].width;
    for (const auto& q : squares) {
        const Bitmap& picture = q.slot < 0 ? font_ : pictures_[q.slot];
        SCOPED_TRACE(q.slot < 0 ? kFontImageFile : kGaugeImageFiles[q.slot]);
        EXPECT_GE(std::min(picture.width / q.across, picture.height / q.up), 350.0 * scale);
    }
}

// The texture set when pictures are missing, in a folder of its own.
class MissingPictures : public GaugePixels {
protected:
    void SetUp() override {
        folder_ = std::filesystem::temp_directory_path() /
                  ("render-missing-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder_);
        for (const char* name : kGaugeImageFiles)
            std::filesystem::copy_file(std::string(TAVRO_ART_DIR) + "/" + name, folder_ / name,
                                       std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(std::string(TAVRO_ART_DIR) + "/" + kFontImageFile,
                                   folder_ / kFontImageFile,
                                   std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(chdir(folder_.c_str()), 0);
        std::copy(std::begin(GaugeTextures), std::end(GaugeTextures), saved_);
        savedFont_ = FontTexture;
    }
    void TearDown() override {
        // Back to the complete set for the other tests.
        std::copy(std::begin(saved_), std::end(saved_), GaugeTextures);
        FontTexture = savedFont_;
        ASSERT_EQ(chdir(TAVRO_ART_DIR), 0);
        std::filesystem::remove_all(folder_);
    }
    std::filesystem::path folder_;
    uint32_t saved_[kGaugeSlotCount];
    uint32_t savedFont_;
};

TEST_F(MissingPictures, WithoutTheDialMaskNoTextureIsMade) {
    std::filesystem::remove(folder_ / "alti_mask.txr");
    GLuint probe = 0;
    glGenTextures(1, &probe);  // the next free name before the load
    EXPECT_FALSE(UploadGaugeTextures());
    GLuint after = 0;
    glGenTextures(1, &after);
    EXPECT_EQ(after, probe + 1) << "texture names were generated";
    EXPECT_TRUE(std::equal(std::begin(saved_), std::end(saved_), GaugeTextures));
    EXPECT_EQ(FontTexture, savedFont_);
}

TEST_F(MissingPictures, AnotherMissingPictureKeepsItsNameWithoutAnImage) {
    // Without the needle face its square is drawn untextured, in the current colour: white.
    std::filesystem::remove(folder_ / "ago.txr");
    ASSERT_TRUE(UploadGaugeTextures());
    EXPECT_NE(GaugeTextures[kSlotNeedleFace], 0u);
    const Frame f = Render(250);
    // A point of the needle square away from the needle itself (pointing right at 250 ft).
    const uint8_t* p = f.AtDial(-0.5, 0.5);
    EXPECT_EQ(p[0], 255);
    EXPECT_EQ(p[1], 255);
    EXPECT_EQ(p[2], 255);
    // Outside the needle square the gauge is as drawn from the complete set.
    EXPECT_LT(f.AtDial(0.9, -0.9)[0], 200);
}

}  // namespace

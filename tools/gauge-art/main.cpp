// gauge-art: paints the gauge's twelve pictures, its no-data flag and its icon from the geometry the renderer
// draws with (render/geometry.h, where the projection algebra is explained) and writes them
// as 24-bit Windows bitmaps, bottom row first, into the folder given as its argument:
//   gauge-art [--scale 1|2|4] <output folder>
//
// Every picture is painted in its own texture coordinates: s from 0 (left) to 1 (right) and
// t from 0 (bottom) to 1 (top). The dial pictures map the dial square (±1) onto s, t; the drum
// strips place their columns and digits through geom::DrumTexel, so that each digit stands
// centred in its window at the offset the counter computes for it.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/picture_files.h"
#include "render/gauge.h"
#include "render/geometry.h"
#include "render/image.h"

namespace {

using namespace geom;

constexpr double kPi = 3.14159265358979323846;
constexpr const char* kSans = "DejaVu Sans";
constexpr const char* kMono = "DejaVu Sans Mono";

// ---- A picture: a cairo RGB surface with s/t coordinates ----

struct Picture {
    int width, height;
    cairo_surface_t* surface;
    cairo_t* cr;

    Picture(int w, int h)
        : width(w), height(h), surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h)),
          cr(cairo_create(surface)) {
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_set_font_options(cr, options);
        cairo_font_options_destroy(options);
    }
    ~Picture() {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    double X(double s) const { return s * width; }
    double Y(double t) const { return (1.0 - t) * height; }

    uint32_t* Row(int y) {
        cairo_surface_flush(surface);
        return reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface) +
                                           y * cairo_image_surface_get_stride(surface));
    }
    void Done() { cairo_surface_mark_dirty(surface); }
};

// Dial-plane pictures (dial, overlays, needle) map a square of half size `half` onto s, t.
struct SquareMap {
    double half;
    double S(double x) const { return (x / half + 1.0) / 2.0; }
    double T(double y) const { return (y / half + 1.0) / 2.0; }
};

void SetGrey(cairo_t* cr, double v) { cairo_set_source_rgb(cr, v, v, v); }

// Writes text centred (by its ink) on the pixel point (px, py), its ink `inkHeight` pixels
// high, optionally narrowed horizontally.
void CentredText(Picture& p, const std::string& text, double px, double py, double inkHeight,
                 const char* family, bool bold, double xScale = 1.0) {
    cairo_t* cr = p.cr;
    cairo_save(cr);
    cairo_select_font_face(cr, family, CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 100.0);
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    const double scale = e.height > 0 ? inkHeight / e.height : 1.0;
    cairo_translate(cr, px, py);
    cairo_scale(cr, scale * xScale, scale);
    cairo_move_to(cr, -(e.x_bearing + e.width / 2.0), -(e.y_bearing + e.height / 2.0));
    cairo_text_path(cr, text.c_str());
    cairo_fill(cr);
    cairo_restore(cr);
}

void RoundedRect(cairo_t* cr, double x0, double y0, double x1, double y1, double r) {
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    cairo_new_sub_path(cr);
    cairo_arc(cr, x1 - r, y0 + r, r, -kPi / 2, 0);
    cairo_arc(cr, x1 - r, y1 - r, r, 0, kPi / 2);
    cairo_arc(cr, x0 + r, y1 - r, r, kPi / 2, kPi);
    cairo_arc(cr, x0 + r, y0 + r, r, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
}

// ---- Writing bitmaps ----

void Put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(v & 0xFF);
    b.push_back((v >> 8) & 0xFF);
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// A 24-bit BI_RGB bitmap, bottom row first, rows padded to 4 bytes.
bool WriteBitmap(Picture& p, const std::string& path) {
    const uint32_t stride = (p.width * 3 + 3) & ~3u;
    const uint32_t imageSize = stride * p.height;
    std::vector<uint8_t> b;
    b.push_back('B');
    b.push_back('M');
    Put32(b, 54 + imageSize);
    Put32(b, 0);
    Put32(b, 54);
    Put32(b, 40);
    Put32(b, p.width);
    Put32(b, p.height);
    Put16(b, 1);
    Put16(b, 24);
    Put32(b, 0);
    Put32(b, imageSize);
    Put32(b, 2835);
    Put32(b, 2835);
    Put32(b, 0);
    Put32(b, 0);
    for (int y = p.height - 1; y >= 0; --y) {
        const uint32_t* row = p.Row(y);
        for (int x = 0; x < p.width; ++x) {
            b.push_back(row[x] & 0xFF);
            b.push_back((row[x] >> 8) & 0xFF);
            b.push_back((row[x] >> 16) & 0xFF);
        }
        for (uint32_t pad = p.width * 3; pad < stride; ++pad) b.push_back(0);
    }
    return WriteFile(path, b);
}

// ---- The dial: mask and face ----

// How far the dial mask is open at a dial point: 1 in the middle of the counter window,
// falling to 0.5 at its upper and lower edges (the shadow of a curved drum), 0 outside.
double CounterOpening(double x, double y) {
    const double dy = std::fabs(y - kCounterY);
    if (x < kCounterLeft || x > kCounterRight || dy > kCounterHalfHeight) return 0.0;
    if (dy <= kCounterOpenHalfHeight) return 1.0;
    const double f = (dy - kCounterOpenHalfHeight) / (kCounterHalfHeight - kCounterOpenHalfHeight);
    return 1.0 - 0.5 * f * f;
}

// The mask, supersampled 4 × 4 per texel so that the window's edges are smooth.
void PaintDialMask(Picture& p) {
    const SquareMap m{kDialHalfSize};
    for (int y = 0; y < p.height; ++y) {
        uint32_t* row = p.Row(y);
        for (int x = 0; x < p.width; ++x) {
            double sum = 0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i) {
                    const double s = (x + (i + 0.5) / 4.0) / p.width;
                    const double t = 1.0 - (y + (j + 0.5) / 4.0) / p.height;
                    sum += CounterOpening((2 * s - 1) * m.half, (2 * t - 1) * m.half);
                }
            const auto v = static_cast<uint32_t>(std::lround(sum / 16.0 * 255.0));
            row[x] = (v << 16) | (v << 8) | v;
        }
    }
    p.Done();
}

// Where the pressure texts appear on the dial: the box around the ink of the seven glyph
// squares of a text starting at plane x = textX.
struct Box {
    double x0, y0, x1, y1;
};
Box PressureBox(float textX) {
    const double left = (textX + kGlyphLeft) * kTextToDial;
    const double right = (textX + 6 * kGlyphAdvance + kGlyphRight) * kTextToDial;
    const double bottom = kPressureTextY * kTextToDial;
    const double top = (kPressureTextY + kGlyphHeight) * kTextToDial;
    return {left - 0.02, bottom - 0.012, right + 0.02, top + 0.012};
}

// The dial's frame of reference: dial units (the centre at 0, 1 at the rim of the face) to
// pixels of its picture.
struct DialCanvas {
    Picture& p;
    cairo_t* cr;
    SquareMap m{kDialHalfSize};
    double unit;  // pixels per dial unit

    explicit DialCanvas(Picture& picture) : p(picture), cr(picture.cr), unit(picture.width / 2.0) {}
    double px(double x) const { return p.X(m.S(x)); }
    double py(double y) const { return p.Y(m.T(y)); }
};

// The instrument case and its four screws.
void PaintCase(const DialCanvas& c) {
    cairo_t* cr = c.cr;
    const double unit = c.unit;
    Picture& p = c.p;
    // The instrument case: dark grey metal, a little lighter towards the top left.
    cairo_pattern_t* caseShade = cairo_pattern_create_linear(0, 0, p.width, p.height);
    cairo_pattern_add_color_stop_rgb(caseShade, 0, 0.20, 0.20, 0.21);
    cairo_pattern_add_color_stop_rgb(caseShade, 1, 0.09, 0.09, 0.10);
    cairo_set_source(cr, caseShade);
    cairo_paint(cr);
    cairo_pattern_destroy(caseShade);

    // Four mounting screws in the corners.
    for (const double sx : {-1.0, 1.0})
        for (const double sy : {-1.0, 1.0}) {
            const double cx = c.px(sx * 0.855), cy = c.py(sy * 0.855), r = 0.05 * unit;
            cairo_pattern_t* head =
                cairo_pattern_create_radial(cx - r * 0.3, cy - r * 0.3, 0, cx, cy, r);
            cairo_pattern_add_color_stop_rgb(head, 0, 0.55, 0.55, 0.56);
            cairo_pattern_add_color_stop_rgb(head, 1, 0.18, 0.18, 0.19);
            cairo_set_source(cr, head);
            cairo_arc(cr, cx, cy, r, 0, 2 * kPi);
            cairo_fill(cr);
            cairo_pattern_destroy(head);
            SetGrey(cr, 0.06);
            cairo_set_line_width(cr, 0.012 * unit);
            cairo_move_to(cr, cx - r * 0.7, cy + r * 0.7);
            cairo_line_to(cr, cx + r * 0.7, cy - r * 0.7);
            cairo_stroke(cr);
        }
}

// The bezel ring and the matte black face.
void PaintBezelAndFace(const DialCanvas& c) {
    cairo_t* cr = c.cr;
    const double unit = c.unit;
    Picture& p = c.p;
    const double cx = c.px(0), cy = c.py(0);
    cairo_pattern_t* ring = cairo_pattern_create_linear(0, 0, 0, p.height);
    cairo_pattern_add_color_stop_rgb(ring, 0, 0.42, 0.42, 0.44);
    cairo_pattern_add_color_stop_rgb(ring, 1, 0.12, 0.12, 0.13);
    cairo_set_source(cr, ring);
    cairo_arc(cr, cx, cy, 0.985 * unit, 0, 2 * kPi);
    cairo_fill(cr);
    cairo_pattern_destroy(ring);
    cairo_pattern_t* face =
        cairo_pattern_create_radial(cx, cy - 0.2 * unit, 0, cx, cy, 0.95 * unit);
    cairo_pattern_add_color_stop_rgb(face, 0, 0.085, 0.085, 0.09);
    cairo_pattern_add_color_stop_rgb(face, 1, 0.035, 0.035, 0.04);
    cairo_set_source(cr, face);
    cairo_arc(cr, cx, cy, 0.95 * unit, 0, 2 * kPi);
    cairo_fill(cr);
    cairo_pattern_destroy(face);
}

// The scale: graduations and numerals.
void PaintScale(const DialCanvas& c) {
    cairo_t* cr = c.cr;
    const double unit = c.unit;
    Picture& p = c.p;
    // Fifty graduations of 20 ft, every fifth long, clockwise from 0 at the top.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    for (int i = 0; i < 50; ++i) {
        const double a = i * 2 * kPi / 50;
        const bool longTick = i % 5 == 0;
        const double inner = longTick ? kLongTickInnerRadius : kShortTickInnerRadius;
        SetGrey(cr, 0.93);
        cairo_set_line_width(cr, (longTick ? 0.024 : 0.011) * unit);
        cairo_move_to(cr, c.px(inner * std::sin(a)), c.py(inner * std::cos(a)));
        cairo_line_to(cr, c.px(kTickOuterRadius * std::sin(a)),
                      c.py(kTickOuterRadius * std::cos(a)));
        cairo_stroke(cr);
    }
    // Numerals 0 to 9, one per 100 ft.
    for (int k = 0; k < 10; ++k) {
        const double a = k * 2 * kPi / 10;
        SetGrey(cr, 0.95);
        CentredText(p, std::to_string(k), c.px(kNumeralRadius * std::sin(a)),
                    c.py(kNumeralRadius * std::cos(a)), 2 * kNumeralHalfHeight * unit, kSans, true);
    }
}

// The counter window's bezel (the window itself is cut out of the finished face).
void PaintCounterBezel(const DialCanvas& c) {
    cairo_t* cr = c.cr;
    const double unit = c.unit;
    SetGrey(cr, 0.30);
    RoundedRect(cr, c.px(kCounterLeft - 0.025), c.py(kCounterY - kCounterHalfHeight - 0.025),
                c.px(kCounterRight + 0.025), c.py(kCounterY + kCounterHalfHeight + 0.025),
                0.03 * unit);
    cairo_fill(cr);
    SetGrey(cr, 0.0);
    RoundedRect(cr, c.px(kCounterLeft - 0.008), c.py(kCounterY - kCounterHalfHeight - 0.008),
                c.px(kCounterRight + 0.008), c.py(kCounterY + kCounterHalfHeight + 0.008),
                0.02 * unit);
    cairo_fill(cr);
}

// The two pressure readouts and the decimal point of the inch one.
void PaintPressureReadouts(const DialCanvas& c) {
    cairo_t* cr = c.cr;
    const double unit = c.unit;
    Picture& p = c.p;
    // The two pressure readouts: black boxes under the texts, framed, with their units.
    const struct {
        float textX;
        const char* label;
    } readouts[] = {{kMillibarTextX, "MB"}, {kInchTextX, "IN HG"}};
    for (const auto& r : readouts) {
        const Box b = PressureBox(r.textX);
        SetGrey(cr, 0.30);
        RoundedRect(cr, c.px(b.x0 - 0.018), c.py(b.y0 - 0.018), c.px(b.x1 + 0.018),
                    c.py(b.y1 + 0.018), 0.025 * unit);
        cairo_fill(cr);
        SetGrey(cr, 0.0);
        RoundedRect(cr, c.px(b.x0), c.py(b.y0), c.px(b.x1), c.py(b.y1), 0.015 * unit);
        cairo_fill(cr);
        SetGrey(cr, 0.80);
        CentredText(p, r.label, c.px((b.x0 + b.x1) / 2), c.py(b.y1 + 0.055), 0.038 * unit, kSans,
                    true);
    }
    // The decimal point of the inch readout, between its 2nd and 3rd digit (29.92): under the
    // space character between them, centred on its quad.
    {
        const double x =
            (kInchTextX + 3 * kGlyphAdvance + (kGlyphLeft + kGlyphRight) / 2) * kTextToDial;
        const double y = (kPressureTextY + 0.12) * kTextToDial;
        SetGrey(cr, 0.95);
        cairo_arc(cr, c.px(x), c.py(y), 0.011 * unit, 0, 2 * kPi);
        cairo_fill(cr);
    }
}

// The legends.
void PaintLegends(const DialCanvas& c) {
    cairo_t* cr = c.cr;
    const double unit = c.unit;
    Picture& p = c.p;
    SetGrey(cr, 0.90);
    CentredText(p, "ALT", c.px(0), c.py(-0.15), 0.05 * unit, kSans, true);
    SetGrey(cr, 0.55);
    CentredText(p, "TAVRO", c.px(0), c.py(-0.215), 0.028 * unit, kSans, true);
    CentredText(p, "20 FT", c.px(0.47), c.py(0.135), 0.026 * unit, kSans, true);
}

// Where the mask lets the drums through, the face adds nothing.
void CutOutDrumWindows(Picture& p, Picture& mask) {
    for (int y = 0; y < p.height; ++y) {
        uint32_t* row = p.Row(y);
        const uint32_t* open = mask.Row(y);
        for (int x = 0; x < p.width; ++x) {
            const uint32_t keep = 255 - (open[x] & 0xFF);
            uint32_t out = 0;
            for (int c = 0; c < 3; ++c) {
                const uint32_t v = (row[x] >> (8 * c)) & 0xFF;
                out |= ((v * keep + 127) / 255) << (8 * c);
            }
            row[x] = out;
        }
    }
}

void PaintDialFace(Picture& p, Picture& mask) {
    const DialCanvas c(p);
    PaintCase(c);
    PaintBezelAndFace(c);
    PaintScale(c);
    PaintCounterBezel(c);
    PaintPressureReadouts(c);
    PaintLegends(c);
    CutOutDrumWindows(p, mask);
    p.Done();
}

// ---- The needle ----

// The needle as it lies in its picture: pointing to the left (it is turned a quarter turn
// clockwise at zero feet), the hub at the centre, the counterweight to the right.
// Paints the needle's coverage in white (for the mask) or its colours (for the face).
void PaintNeedle(Picture& p, bool coverageOnly) {
    cairo_t* cr = p.cr;
    const SquareMap m{kNeedleHalfSize};
    const double unit = p.width / (2.0 * kNeedleHalfSize);  // pixels per needle-plane unit
    const double toPlane = 1.0 / PlaneToDial(kNeedleZ);     // dial units to needle-plane units
    auto px = [&](double x) { return p.X(m.S(x)); };
    auto py = [&](double y) { return p.Y(m.T(y)); };
    const double tip = kNeedleTipRadius * toPlane;
    const double tail = kNeedleTailRadius * toPlane;

    auto light = [&](double v) { SetGrey(cr, coverageOnly ? 1.0 : v); };
    // Pointer: a long slender blade that narrows towards the graduations and ends in a short
    // point inside their ring, so that its last part is no wider than a graduation.
    cairo_move_to(cr, px(-tip), py(0));
    cairo_line_to(cr, px(-tip + 0.03), py(0.0075));
    cairo_line_to(cr, px(-0.30), py(0.013));
    cairo_line_to(cr, px(-0.03), py(0.024));
    cairo_line_to(cr, px(-0.03), py(-0.024));
    cairo_line_to(cr, px(-0.30), py(-0.013));
    cairo_line_to(cr, px(-tip + 0.03), py(-0.0075));
    cairo_close_path(cr);
    light(0.96);
    cairo_fill(cr);
    // Counterweight: a broad rounded paddle.
    RoundedRect(cr, px(0.0), py(0.04), px(tail), py(-0.04), 0.03 * unit);
    light(0.80);
    cairo_fill(cr);
    // Hub and cap.
    cairo_arc(cr, px(0), py(0), 0.05 * unit, 0, 2 * kPi);
    light(0.45);
    cairo_fill(cr);
    if (!coverageOnly) {
        cairo_arc(cr, px(0), py(0), 0.025 * unit, 0, 2 * kPi);
        SetGrey(cr, 0.12);
        cairo_fill(cr);
    }
    p.Done();
}

// The mask is the complement of the needle's coverage: white where the dial shows.
void InvertInto(Picture& coverage) {
    for (int y = 0; y < coverage.height; ++y) {
        uint32_t* row = coverage.Row(y);
        for (int x = 0; x < coverage.width; ++x) row[x] = ~row[x] & 0x00FFFFFFu;
    }
    coverage.Done();
}

// ---- The drum strips ----

double Frac(double v) { return v - std::floor(v); }

// The strip band of a column of dial half width `halfWidth` around dial x = `columnX`, in s.
struct Band {
    double s0, s1;
};
Band ColumnBand(const Placement& drum, double columnX, double halfWidth) {
    return {DrumTexel(drum, columnX - halfWidth, 0, 0).s, DrumTexel(drum, columnX + halfWidth, 0, 0).s};
}

// Paints the drum surface of a band over the whole height of the strip.
void PaintDrumBand(Picture& p, const Band& band) {
    cairo_t* cr = p.cr;
    cairo_pattern_t* shade = cairo_pattern_create_linear(p.X(band.s0), 0, p.X(band.s1), 0);
    cairo_pattern_add_color_stop_rgb(shade, 0.0, 0.05, 0.05, 0.05);
    cairo_pattern_add_color_stop_rgb(shade, 0.5, 0.13, 0.13, 0.13);
    cairo_pattern_add_color_stop_rgb(shade, 1.0, 0.05, 0.05, 0.05);
    cairo_set_source(cr, shade);
    cairo_rectangle(cr, p.X(band.s0), 0, p.X(band.s1) - p.X(band.s0), p.height);
    cairo_fill(cr);
    cairo_pattern_destroy(shade);
}

// Paints a digit of a drum so that it stands centred on the counter's centre line at the
// given offset: the strip height seen there is t = offset + (vc + 1)/2 (modulo 1). It is
// painted at t − 1 and t + 1 as well, so that a digit near the wrap is whole on both sides.
void PaintDrumDigit(Picture& p, const Placement& drum, double columnX, const std::string& text,
                    double offset, double xScale) {
    const DrumPoint centre = DrumTexel(drum, columnX, kCounterY, offset);
    const double toDrum = 1.0 / PlaneToDial(drum.z);
    // Ink height: 2 × the dial half height, as a fraction of the strip (v spans 2 units).
    const double inkHeight = kDigitHalfHeight * toDrum * p.height;
    SetGrey(p.cr, 0.96);
    for (const double wrap : {-1.0, 0.0, 1.0})
        CentredText(p, text, p.X(centre.s), p.Y(Frac(centre.t) + wrap), inkHeight, kSans, true,
                    xScale);
}

// The single-digit strips: hundreds, thousands, ten-thousands.
void PaintDigitStrip(Picture& p, const Placement& drum, double columnX) {
    PaintDrumBand(p, ColumnBand(drum, columnX, kColumnHalfWidth));
    for (int k = 0; k < 10; ++k)
        PaintDrumDigit(p, drum, columnX, std::to_string(k), kDigitZeroOffset + kDigitStep * k,
                       0.82);
    p.Done();
}

// The two-digit strip: marks 00, 20, 40, 60, 80, tens and units in their own columns.
void PaintTwoDigitStrip(Picture& p) {
    const Placement& drum = kTwoDigitDrum;
    PaintDrumBand(p, {ColumnBand(drum, kTensColumnX, kColumnHalfWidth).s0,
                      ColumnBand(drum, kUnitsColumnX, kColumnHalfWidth).s1});
    for (int mark = 0; mark < 5; ++mark) {
        const double offset = kMarkZeroOffset + kMarkStep * mark;
        PaintDrumDigit(p, drum, kTensColumnX, std::to_string(2 * mark), offset, 0.82);
        PaintDrumDigit(p, drum, kUnitsColumnX, "0", offset, 0.82);
    }
    p.Done();
}

// The red and white hatch of the flags, at a place `position` stripe periods along: red for the
// first half of each period, white for the second, with soft edges.
uint32_t HatchColour(double position) {
    const double w = std::clamp(0.5 + 3.0 * std::sin(2 * kPi * Frac(position)), 0.0, 1.0);
    const auto r = static_cast<uint32_t>(std::lround(230 * (1 - w) + 205 * w));
    const auto g = static_cast<uint32_t>(std::lround(230 * (1 - w) + 25 * w));
    const auto b = static_cast<uint32_t>(std::lround(225 * (1 - w) + 25 * w));
    return (r << 16) | (g << 8) | b;
}

// The negative marker: a red and white hatched flag filling the ten-thousands column over the
// whole strip height, so that it shows whatever offset the counter gives it. Ten stripes per
// strip height keep the pattern seamless where the strip repeats.
void PaintNegativeMarker(Picture& p) {
    const Band band = ColumnBand(kNegativeMarker, kTenThousandsColumnX, kColumnHalfWidth);
    for (int y = 0; y < p.height; ++y) {
        uint32_t* row = p.Row(y);
        for (int x = 0; x < p.width; ++x) {
            const double s = (x + 0.5) / p.width;
            if (s < band.s0 || s > band.s1) continue;
            const double t = 1.0 - (y + 0.5) / p.height;
            row[x] = HatchColour(t * 10.0 + (s - band.s0) / (band.s1 - band.s0) * 0.8);
        }
    }
    p.Done();
}

// The no-data flag: the marker's red and white hatch, diagonal, across a band of the dial,
// a black edge around it, and "OFF" in black on a white plate in its middle. The picture is
// the whole band (4:1), drawn opaque over the counter row.
void PaintNoDataFlag(Picture& p) {
    const double stripes = 9.0;
    for (int y = 0; y < p.height; ++y) {
        uint32_t* row = p.Row(y);
        for (int x = 0; x < p.width; ++x) {
            const double s = (x + 0.5) / p.width;
            const double t = 1.0 - (y + 0.5) / p.height;
            row[x] = HatchColour(s * stripes + t * stripes / 4.0);
        }
    }
    p.Done();
    cairo_t* cr = p.cr;
    const double w = p.width, h = p.height, edge = 0.06 * h;
    cairo_set_source_rgb(cr, 0.05, 0.05, 0.05);
    cairo_set_line_width(cr, 2 * edge);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.93, 0.93, 0.9);
    RoundedRect(cr, w * 0.34, h * 0.16, w * 0.66, h * 0.84, 0.1 * h);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.05, 0.05, 0.05);
    cairo_set_line_width(cr, 0.04 * h);
    RoundedRect(cr, w * 0.34, h * 0.16, w * 0.66, h * 0.84, 0.1 * h);
    cairo_stroke(cr);
    CentredText(p, "OFF", w / 2, h / 2, 0.44 * h, kSans, true);
    p.Done();
}

// ---- The overlays ----

void Arrow(cairo_t* cr, double x0, double y0, double x1, double y1, double width, double head) {
    const double a = std::atan2(y1 - y0, x1 - x0);
    cairo_set_line_width(cr, width);
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1 - head * 0.8 * std::cos(a), y1 - head * 0.8 * std::sin(a));
    cairo_stroke(cr);
    cairo_move_to(cr, x1, y1);
    cairo_line_to(cr, x1 - head * std::cos(a - 0.5), y1 - head * std::sin(a - 0.5));
    cairo_line_to(cr, x1 - head * std::cos(a + 0.5), y1 - head * std::sin(a + 0.5));
    cairo_close_path(cr);
    cairo_fill(cr);
}

// Position mode: a cross of four arrows and the word; size mode: arrows to the four corners.
void PaintOverlay(Picture& p, bool position) {
    cairo_t* cr = p.cr;
    const double c = p.width / 2.0, u = p.width / 2.0;
    cairo_set_source_rgb(cr, 0, 1, 0);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_width(cr, 0.035 * u);
    RoundedRect(cr, c - 0.92 * u, c - 0.92 * u, c + 0.92 * u, c + 0.92 * u, 0.12 * u);
    cairo_stroke(cr);
    if (position) {
        for (int i = 0; i < 4; ++i) {
            const double a = i * kPi / 2;
            Arrow(cr, c + 0.12 * u * std::cos(a), c + 0.12 * u * std::sin(a),
                  c + 0.62 * u * std::cos(a), c + 0.62 * u * std::sin(a), 0.06 * u, 0.2 * u);
        }
        CentredText(p, "POSITION", c, c + 0.78 * u, 0.11 * u, kSans, true);
    } else {
        for (int i = 0; i < 4; ++i) {
            const double a = kPi / 4 + i * kPi / 2;
            Arrow(cr, c + 0.1 * u * std::cos(a), c + 0.1 * u * std::sin(a),
                  c + 0.7 * u * std::cos(a), c + 0.7 * u * std::sin(a), 0.06 * u, 0.2 * u);
        }
        CentredText(p, "SIZE", c, c + 0.78 * u, 0.11 * u, kSans, true);
    }
    p.Done();
}

// ---- The glyph sheet ----

std::string Latin1ToUtf8(int code) {
    std::string s;
    if (code < 0x80) {
        s += static_cast<char>(code);
    } else {
        s += static_cast<char>(0xC0 | (code >> 6));
        s += static_cast<char>(0x80 | (code & 0x3F));
    }
    return s;
}

// Cell n (code n + 32) at column n mod 16, row n div 16 counted from the top. The ink of each
// glyph stays inside the middle part of its cell that one pen advance covers (geometry.h), and
// a few texels away from the cell's top and bottom so that linear filtering never reaches into
// the next cell. Codes 127 to 159 have no glyph in Latin-1: they show a hollow box.
void PaintGlyphSheet(Picture& p) {
    cairo_t* cr = p.cr;
    const double cell = p.width / 16.0;
    const double quadWidth = kGlyphRight - kGlyphLeft;
    const double bandCentre = (kGlyphLeft + kGlyphRight) / 2.0;  // the quad's middle
    const double bandHalf = (kGlyphAdvance / 2.0 - 0.015) / quadWidth * cell;
    const double centreX = (bandCentre - kGlyphLeft) / quadWidth * cell;
    const double margin = 0.07 * cell;
    const double baseline = 0.80 * cell;  // from the cell's top
    const double capHeight = 0.62 * cell;

    cairo_select_font_face(cr, kMono, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 100.0);
    cairo_text_extents_t capE;
    cairo_text_extents(cr, "H", &capE);
    const double size = 100.0 * capHeight / capE.height;

    for (int n = 0; n < 224; ++n) {
        const int code = n + 32;
        const double x0 = (n % 16) * cell, y0 = (n / 16) * cell;
        SetGrey(cr, 1.0);
        if (code >= 127 && code <= 159) {
            cairo_set_line_width(cr, 0.05 * cell);
            cairo_rectangle(cr, x0 + centreX - bandHalf * 0.6, y0 + baseline - capHeight,
                            bandHalf * 1.2, capHeight);
            cairo_stroke(cr);
            continue;
        }
        const std::string text = Latin1ToUtf8(code);
        cairo_set_font_size(cr, size);
        cairo_text_extents_t e;
        cairo_text_extents(cr, text.c_str(), &e);
        if (e.width <= 0 || e.height <= 0) continue;  // blanks
        // Shrink a glyph whose ink would leave its box, about the point where it stands.
        const double top = baseline + e.y_bearing, bottom = baseline + e.y_bearing + e.height;
        double scale = 1.0;
        if (e.width / 2 > bandHalf) scale = std::min(scale, bandHalf / (e.width / 2));
        if (top < margin) scale = std::min(scale, (baseline - margin) / (baseline - top));
        if (bottom > cell - margin)
            scale = std::min(scale, (cell - margin - baseline) / (bottom - baseline));
        cairo_save(cr);
        cairo_translate(cr, x0 + centreX, y0 + baseline);
        cairo_scale(cr, scale, scale);
        cairo_move_to(cr, -(e.x_bearing + e.width / 2), 0);
        cairo_text_path(cr, text.c_str());
        cairo_fill(cr);
        cairo_restore(cr);
    }
    p.Done();
}

// ---- The icon ----

// The PNG icons beside the icon file, one per size of kPngIconSizes (common/picture_files.h),
// are what the packages install in the hicolor theme.

// A small airliner seen from above, white on transparent, nose up.
void PaintPlane(cairo_t* cr, double size) {
    const double u = size / 32.0;
    cairo_scale(cr, u, u);
    cairo_set_source_rgba(cr, 0.15, 0.35, 0.75, 1.0);
    cairo_arc(cr, 16, 16, 15.5, 0, 2 * kPi);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_move_to(cr, 16, 3);  // fuselage and wings
    cairo_curve_to(cr, 17.5, 3, 17.6, 6, 17.6, 11);
    cairo_line_to(cr, 28, 17.5);
    cairo_line_to(cr, 28, 20);
    cairo_line_to(cr, 17.6, 16.5);
    cairo_line_to(cr, 17.2, 24);
    cairo_line_to(cr, 21, 27);
    cairo_line_to(cr, 21, 28.8);
    cairo_line_to(cr, 16, 27.5);
    cairo_line_to(cr, 11, 28.8);
    cairo_line_to(cr, 11, 27);
    cairo_line_to(cr, 14.8, 24);
    cairo_line_to(cr, 14.4, 16.5);
    cairo_line_to(cr, 4, 20);
    cairo_line_to(cr, 4, 17.5);
    cairo_line_to(cr, 14.4, 11);
    cairo_curve_to(cr, 14.4, 6, 14.5, 3, 16, 3);
    cairo_close_path(cr);
    cairo_fill(cr);
}

// An icon file of classic bitmap entries: 32-bit BGRA colour rows bottom first, then the
// 1-bit AND mask, for each size.
bool WriteIcon(const std::string& path) {
    const int sizes[] = {16, 32, 48};
    std::vector<std::vector<uint8_t>> entries;
    for (const int size : sizes) {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
        cairo_t* cr = cairo_create(s);
        PaintPlane(cr, size);
        cairo_destroy(cr);
        cairo_surface_flush(s);
        const uint8_t* data = cairo_image_surface_get_data(s);
        const int stride = cairo_image_surface_get_stride(s);
        const int maskStride = ((size + 31) / 32) * 4;
        std::vector<uint8_t> e;
        Put32(e, 40);
        Put32(e, size);
        Put32(e, size * 2);
        Put16(e, 1);
        Put16(e, 32);
        Put32(e, 0);
        Put32(e, size * size * 4 + maskStride * size);
        Put32(e, 0);
        Put32(e, 0);
        Put32(e, 0);
        Put32(e, 0);
        std::vector<uint8_t> mask(maskStride * size, 0);
        for (int y = size - 1; y >= 0; --y) {
            const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
            for (int x = 0; x < size; ++x) {
                // Cairo keeps premultiplied colour; icons want it straight.
                const uint32_t a = row[x] >> 24;
                uint32_t c[3];
                for (int k = 0; k < 3; ++k) {
                    const uint32_t v = (row[x] >> (8 * k)) & 0xFF;
                    c[k] = a ? std::min<uint32_t>(255, (v * 255 + a / 2) / a) : 0;
                }
                e.push_back(c[0]);
                e.push_back(c[1]);
                e.push_back(c[2]);
                e.push_back(a);
                if (a < 128) mask[(size - 1 - y) * maskStride + x / 8] |= 0x80 >> (x % 8);
            }
        }
        e.insert(e.end(), mask.begin(), mask.end());
        entries.push_back(std::move(e));
        cairo_surface_destroy(s);
    }
    std::vector<uint8_t> b;
    Put16(b, 0);
    Put16(b, 1);
    Put16(b, static_cast<uint32_t>(entries.size()));
    uint32_t offset = 6 + 16 * static_cast<uint32_t>(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        b.push_back(static_cast<uint8_t>(sizes[i]));
        b.push_back(static_cast<uint8_t>(sizes[i]));
        b.push_back(0);
        b.push_back(0);
        Put16(b, 1);
        Put16(b, 32);
        Put32(b, static_cast<uint32_t>(entries[i].size()));
        Put32(b, offset);
        offset += static_cast<uint32_t>(entries[i].size());
    }
    for (const auto& e : entries) b.insert(b.end(), e.begin(), e.end());
    return WriteFile(path, b);
}

// The same plane as a PNG of one size, for desktop icon themes (which take PNG, not .ico).
bool WritePngIcon(const std::string& path, int size) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(s);
    PaintPlane(cr, size);
    cairo_destroy(cr);
    const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    // gauge-art [--scale N] <output folder>: N (1, 2 or 4) multiplies the side of every
    // picture; the geometry stays, only the texels get smaller.
    int scale = 1;
    std::string folder;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--scale" && i + 1 < argc) {
            const std::string value = argv[++i];
            scale = value == "1" ? 1 : value == "2" ? 2 : value == "4" ? 4 : 0;
        } else if (folder.empty() && !arg.empty() && arg[0] != '-') {
            folder = arg;
        } else {
            folder.clear();
            break;
        }
    }
    if (folder.empty() || scale == 0) {
        std::fprintf(stderr, "usage: gauge-art [--scale 1|2|4] <output folder>\n");
        return 2;
    }
    const std::string dir = folder + "/";
    bool ok = true;
    auto save = [&](Picture& p, const char* name) {
        // The gauge reads no bitmap beyond these limits: a picture it would refuse is an error.
        if (p.width > kMaxBitmapSide || p.height > kMaxBitmapSide ||
            int64_t{p.width} * p.height > kMaxBitmapPixels) {
            std::fprintf(stderr, "gauge-art: %s would be %d x %d, more than the gauge reads\n",
                         name, p.width, p.height);
            ok = false;
            return;
        }
        if (!WriteBitmap(p, dir + name)) {
            std::fprintf(stderr, "gauge-art: cannot write %s%s\n", dir.c_str(), name);
            ok = false;
        }
    };

    // The base sizes give every picture texels no larger than a screen pixel up to a gauge of
    // about 355 x 355 pixels at scale 1: a picture's side in texels over the part of the
    // viewport's height that its square spans (the dial 1.05, the needle 0.87, the near drums
    // 1.42, the two-digit drum 0.72, the marker 0.34, the overlays 0.60, a glyph cell 1/16 of
    // 1.00) is at least 355. The two-digit drum and the near drums are the tightest.
    Picture dialMask(512 * scale, 512 * scale);
    PaintDialMask(dialMask);
    save(dialMask, kGaugeImageFiles[kSlotDialMask]);
    {
        Picture face(512 * scale, 512 * scale);
        PaintDialFace(face, dialMask);
        save(face, kGaugeImageFiles[kSlotDialFace]);
    }
    {
        Picture needleMask(512 * scale, 512 * scale);
        PaintNeedle(needleMask, true);
        InvertInto(needleMask);
        save(needleMask, kGaugeImageFiles[kSlotNeedleMask]);
        Picture needle(512 * scale, 512 * scale);
        PaintNeedle(needle, false);
        save(needle, kGaugeImageFiles[kSlotNeedleFace]);
    }
    {
        Picture strip(256 * scale, 256 * scale);
        PaintTwoDigitStrip(strip);
        save(strip, kGaugeImageFiles[kSlotTwoDigitDrum]);
    }
    {
        Picture strip(512 * scale, 512 * scale);
        PaintDigitStrip(strip, kHundredsDrum, kHundredsColumnX);
        save(strip, kGaugeImageFiles[kSlotHundredsDrum]);
    }
    {
        Picture strip(512 * scale, 512 * scale);
        PaintDigitStrip(strip, kThousandsDrum, kThousandsColumnX);
        save(strip, kGaugeImageFiles[kSlotThousandsDrum]);
    }
    {
        Picture strip(512 * scale, 512 * scale);
        PaintDigitStrip(strip, kTenThousandsDrum, kTenThousandsColumnX);
        save(strip, kGaugeImageFiles[kSlotTenThousandsDrum]);
    }
    {
        Picture marker(128 * scale, 128 * scale);
        PaintNegativeMarker(marker);
        save(marker, kGaugeImageFiles[kSlotNegativeMarker]);
    }
    {
        Picture flag(256 * scale, 64 * scale);
        PaintNoDataFlag(flag);
        save(flag, kNoDataFlagFile);
    }
    {
        Picture overlay(256 * scale, 256 * scale);
        PaintOverlay(overlay, true);
        save(overlay, kGaugeImageFiles[kSlotPositionOverlay]);
    }
    {
        Picture overlay(256 * scale, 256 * scale);
        PaintOverlay(overlay, false);
        save(overlay, kGaugeImageFiles[kSlotSizeOverlay]);
    }
    {
        Picture sheet(512 * scale, 512 * scale);
        PaintGlyphSheet(sheet);
        save(sheet, kFontImageFile);
    }
    if (!WriteIcon(dir + kIconFileName)) {
        std::fprintf(stderr, "gauge-art: cannot write %s%s\n", dir.c_str(), kIconFileName);
        ok = false;
    }
    for (const int size : kPngIconSizes) {
        const std::string name = "icon-" + std::to_string(size) + ".png";
        if (!WritePngIcon(dir + name, size)) {
            std::fprintf(stderr, "gauge-art: cannot write %s%s\n", dir.c_str(), name.c_str());
            ok = false;
        }
    }
    return ok ? 0 : 1;
}

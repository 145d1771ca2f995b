#pragma once
// The gauge's geometry: the constants the renderer draws with, and the layout of the pictures
// on them. tools/gauge-art paints every picture from these same numbers, and the pixel tests
// read the drawn gauge back through them, so pictures, drawing and tests cannot drift apart.
//
// How a picture point ends up on the screen
// -----------------------------------------
// The projection is gluPerspective(45°, 1, 0.1, 100) on a square window, so a point (x, y, z)
// of the model-view space lands at normalised device coordinates
//     ndc = (x / (−z), y / (−z)) / tan(22.5°).
// Two points coincide on the screen when x/(−z) and y/(−z) agree. Every layout number below is
// given as a point of the dial plane (z = −2.3, the dial square spans ±1 there), "dial units".
// A point (px, py) of a plane at depth z is seen at the dial point
//     dx = px · 2.3/(−z),   dy = py · 2.3/(−z)            (PlaneToDial)
// and conversely the dial point (dx, dy) is seen at px = dx · (−z)/2.3 on that plane.
//
// A drum square is translated by (tx, ty, tz) and has corners ±1, so the point of the square
// seen at dial point (dx, dy) is
//     u = dx · (−tz)/2.3 − tx,   v = dy · (−tz)/2.3 − ty,
// and with the drum's texture coordinates (s from 0 to 1 across, t from offset to offset + 1
// upwards) that point shows the strip texel
//     s = (u + 1)/2,   t = offset + (v + 1)/2  (the strip repeats, so t is taken modulo 1).
// DrumTexel() computes exactly that. The art tool uses it twice:
//  * horizontally, a digit column at dial x = X of width W becomes the strip band
//    s = (X·(−tz)/2.3 − tx + 1)/2 of width W·(−tz)/2.3 / 2; every strip is black outside its
//    band, because the drums are added on top of each other;
//  * vertically, the window's centre line yc shows strip height t = offset + (vc + 1)/2 with
//    vc = yc·(−tz)/2.3 − ty; digit k is painted centred there for its offset
//    0.306 + 0.098·k (marks 00, 20, ... of the two-digit strip for 0.63 + 0.195·m).
// One digit step (0.098 of the strip) is 2 · 0.098 · 2.3/1.7 = 0.265 dial units, and one mark
// of the two-digit strip 2 · 0.195 · 2.3/3.36 = 0.267: the window shows one digit and hides
// its neighbours when it is lower than one step plus the height of a digit.
//
// Where the columns go (dial units; the limits come from the drum translations):
//  * the two-digit drum's square covers dial x ≥ (−1 + 1.2)·2.3/3.36 = 0.137, the hundreds'
//    x ≥ (−1 + 0.99)·2.3/1.7 = −0.014, the thousands' x ≥ −0.284, the ten-thousands' x ≥ −0.474;
//  * the negative marker, far back at z = −7, covers only x from −0.476 to 0.181 and y from
//    −0.026 to 0.631 of the dial: the ten-thousands column, which the marker replaces below
//    zero, and with it the whole counter row, must lie inside that, so the counter sits in
//    the upper half of the dial;
//  * below zero the thousands drum is translated to x = 0.87 instead of 0.79: its column moves
//    right by 0.08 · 2.3/1.7 = 0.108 dial units. The window is wide enough to show it there,
//    and the hundreds column starts far enough to the right that the moved column never
//    overlaps it (the drums are added, so overlapping columns would mix their digits).
// The columns chosen below satisfy all of these with a margin of at least 0.02.
//
// The glyph cells: PrintText draws a cell onto the quad x from 0.1 to 0.52 and advances the pen
// 0.25, so neighbouring quads overlap. A glyph's ink must stay within one advance of the pen,
// centred on the quad (pen x 0.31 ± 0.125), so that the ink of neighbouring characters never
// meets; the rest of the cell is black. In cell units that is the middle 0.25/0.42 of its width.

namespace geom {

// Projection (set by the window code for the client size).
constexpr double kFieldOfViewY = 45.0;
constexpr double kTanHalfFieldOfView = 0.41421356237309503;  // tan(22.5°)

// Dial and needle.
constexpr double kDialZ = -2.3;
constexpr double kDialHalfSize = 1.0;
constexpr double kNeedleLift = 0.5;  // the needle plane lies this far in front of the dial
constexpr double kNeedleZ = kDialZ + kNeedleLift;
constexpr double kNeedleHalfSize = 0.65;

// Drum squares: translations, in drawing order.
struct Placement {
    double x, y, z;
};
constexpr Placement kTwoDigitDrum{1.2, 0.53, -3.36};
constexpr Placement kHundredsDrum{0.99, -0.264, -1.7};
constexpr Placement kThousandsDrum{0.79, -0.264, -1.7};
constexpr Placement kThousandsDrumNegative{0.87, -0.264, -1.7};
constexpr Placement kTenThousandsDrum{0.65, -0.264, -1.7};
constexpr Placement kNegativeMarker{-0.45, 0.92, -7.0};
constexpr double kDrumHalfSize = 1.0;

// Strip scales.
constexpr double kDigitStep = 0.098;
constexpr double kDigitZeroOffset = 0.306;
constexpr double kMarkStep = 0.195;  // one 20-foot mark of the two-digit strip
constexpr double kMarkZeroOffset = 0.63;
constexpr double kTwoDigitOffsetLimit = 2.5;

// Text.
constexpr float kTextZ = -10.0f;
constexpr float kGlyphLeft = 0.1f;
constexpr float kGlyphRight = 0.52f;
constexpr float kGlyphHeight = 0.52f;
constexpr float kGlyphAdvance = 0.25f;
constexpr float kGlyphCellSize = 0.0625f;  // 1/16 of the sheet
constexpr float kMillibarTextX = -2.4f;
constexpr float kInchTextX = 0.4f;
constexpr float kPressureTextY = -1.93f;
// The lighting keys' notice: on the text plane, seen between the hub and the counter window.
constexpr float kNoticeTextY = 0.2f;

// Overlays.
constexpr float kOverlayZ = -4.0f;
constexpr float kOverlayHalfSize = 1.0f;

// ---- Layout of the pictures, in dial units ----

// The counter row: window centre line and half height, and the band around the centre line
// where the dial mask is fully open (outside it the mask darkens towards the window's edges
// like the shadow on a curved drum).
constexpr double kCounterY = 0.30;
constexpr double kCounterHalfHeight = 0.115;
constexpr double kCounterOpenHalfHeight = 0.08;
constexpr double kCounterLeft = -0.42;
constexpr double kCounterRight = 0.40;

// Column centres and the half width of a drum's band; digits are narrower than their band.
constexpr double kTenThousandsColumnX = -0.35;
constexpr double kThousandsColumnX = -0.21;
constexpr double kHundredsColumnX = 0.065;
constexpr double kTensColumnX = 0.22;
constexpr double kUnitsColumnX = 0.33;
constexpr double kColumnHalfWidth = 0.055;
constexpr double kDigitHalfWidth = 0.042;
constexpr double kDigitHalfHeight = 0.075;

// The no-data flag: a band across the dial over the counter row, its picture 4:1.
constexpr double kNoDataFlagHalfWidth = 0.62;
constexpr double kNoDataFlagHalfHeight = 0.155;
constexpr double kNoDataFlagY = kCounterY;
static_assert(kNoDataFlagHalfWidth == 4 * kNoDataFlagHalfHeight);
static_assert(kNoDataFlagHalfWidth > -kCounterLeft + 0.1 && kNoDataFlagHalfWidth > kCounterRight + 0.1);
static_assert(kNoDataFlagHalfHeight > kCounterHalfHeight + 0.03);

// Pressure readouts (where PrintText puts the texts, seen on the dial).
constexpr double kTextToDial = kDialZ / kTextZ;  // 0.23

// The numerals and graduations ring. The needle's tip reaches into the ring of the 20-ft
// graduations, as on a real dial, so that the pointer is read against them. The needle square
// reaches kNeedleHalfSize · 2.3/1.8 = 0.83 dial units along its axis, which bounds the tip; the
// graduations start inside that, and the long ones (at the numerals) just outside the numerals.
constexpr double kNumeralRadius = 0.68;
constexpr double kNumeralHalfHeight = 0.07;
constexpr double kTickOuterRadius = 0.92;
constexpr double kShortTickInnerRadius = 0.79;
constexpr double kLongTickInnerRadius = 0.765;
constexpr double kNeedleTipRadius = 0.82;   // dial units
constexpr double kNeedleTailRadius = 0.17;  // the counterweight's end

// ---- Conversions ----

// Factor from a plane at depth z onto the dial plane.
constexpr double PlaneToDial(double z) { return kDialZ / z; }

// The tip stays a few texels inside the needle square (the picture repeats, so its edge
// texels blend with the opposite edge) and ends well inside the graduations.
static_assert(kNeedleTipRadius < kNeedleHalfSize * PlaneToDial(kNeedleZ) - 0.008);
static_assert(kNeedleTipRadius > kShortTickInnerRadius + 0.02);
static_assert(kNeedleTipRadius < kTickOuterRadius - 0.05);
static_assert(kNumeralRadius + kNumeralHalfHeight < kLongTickInnerRadius - 0.01);

// The dial point of a drum translated by p that is seen at dial point (dx, dy): its square
// coordinates u, v (±1 at the corners) and the strip texel s, t for the given offset (t is not
// reduced modulo 1).
struct DrumPoint {
    double u, v, s, t;
};
constexpr DrumPoint DrumTexel(const Placement& p, double dx, double dy, double offset) {
    const double u = dx / PlaneToDial(p.z) - p.x;
    const double v = dy / PlaneToDial(p.z) - p.y;
    return {u, v, (u + 1.0) / 2.0, offset + (v + 1.0) / 2.0};
}

// Dial units to the pixel grid of a square viewport of the given size (x to the right, y down,
// pixel centres at +0.5), and back.
constexpr double DialToPixelX(double dx, int size) {
    return (dx / (-kDialZ * kTanHalfFieldOfView) + 1.0) / 2.0 * size;
}
constexpr double DialToPixelY(double dy, int size) {
    return (1.0 - dy / (-kDialZ * kTanHalfFieldOfView)) / 2.0 * size;
}
constexpr double PixelToDialX(double px, int size) {
    return (px / size * 2.0 - 1.0) * (-kDialZ * kTanHalfFieldOfView);
}
constexpr double PixelToDialY(double py, int size) {
    return (1.0 - py / size * 2.0) * (-kDialZ * kTanHalfFieldOfView);
}

}  // namespace geom

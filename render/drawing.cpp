#include "render/drawing.h"

#include "platform/gl.h"
#include "render/gauge.h"
#include "render/geometry.h"
#include "render/readouts.h"

namespace {

// One square with corners ±half, the texture mapped once, shifted up by offset.
void DrawSquare(float half, float offset) {
    glBegin(GL_QUADS);
    glTexCoord2f(0.0f, offset);
    glVertex2f(-half, -half);
    glTexCoord2f(1.0f, offset);
    glVertex2f(half, -half);
    glTexCoord2f(1.0f, offset + 1.0f);
    glVertex2f(half, half);
    glTexCoord2f(0.0f, offset + 1.0f);
    glVertex2f(-half, half);
    glEnd();
}

// The quads' colour for a part drawn in `colour`: by day exactly the call of the day picture.
void SetColour(const PictureLight& light, const LightColour& colour) {
    if (light.Day())
        glColor3f(1.0f, 1.0f, 1.0f);
    else
        glColor3f(colour.r, colour.g, colour.b);
}

void DrawDrum(const geom::Placement& at, int slot, double offset, const PictureLight& light,
              const LightColour& colour) {
    glLoadIdentity();
    SetColour(light, colour);
    glTranslatef(static_cast<float>(at.x), static_cast<float>(at.y), static_cast<float>(at.z));
    glBindTexture(GL_TEXTURE_2D, GaugeTextures[slot]);
    DrawSquare(static_cast<float>(geom::kDrumHalfSize), static_cast<float>(offset));
}

}  // namespace

void PrintText(const std::string& text, float x, float y) {
    using namespace geom;
    glBindTexture(GL_TEXTURE_2D, FontTexture);
    glLoadIdentity();
    glTranslatef(x, y, kTextZ);
    for (const char ch : text) {
        // The cast keeps bytes above 127 from turning negative where char is signed.
        const GlyphCell g = GlyphCellOf(static_cast<uint8_t>(ch));
        // A character that is not drawn does not move the pen either, so it takes up no width.
        if (!g.drawn) continue;
        glBegin(GL_QUADS);
        glTexCoord2f(g.s0, g.tBottom);
        glVertex2f(kGlyphLeft, 0.0f);
        glTexCoord2f(g.s1, g.tBottom);
        glVertex2f(kGlyphRight, 0.0f);
        glTexCoord2f(g.s1, g.tTop);
        glVertex2f(kGlyphRight, kGlyphHeight);
        glTexCoord2f(g.s0, g.tTop);
        glVertex2f(kGlyphLeft, kGlyphHeight);
        glEnd();
        // The steps accumulate in the matrix: the third drawn glyph has its left edge at x + 0.5 +
        // 0.1. GL forbids matrix calls between glBegin and glEnd, hence one pair per glyph.
        glTranslatef(kGlyphAdvance, 0.0f, 0.0f);
    }
}

namespace {

// The flag over the counter row, opaque: it hides what lies under it, the needle passes over it.
void DrawNoDataFlag(const PictureLight& light) {
    using namespace geom;
    glDisable(GL_BLEND);
    SetColour(light, FlagColour(light));
    glBindTexture(GL_TEXTURE_2D, NoDataFlagTexture);
    const auto x = static_cast<float>(kNoDataFlagHalfWidth);
    const auto y0 = static_cast<float>(kNoDataFlagY - kNoDataFlagHalfHeight);
    const auto y1 = static_cast<float>(kNoDataFlagY + kNoDataFlagHalfHeight);
    glBegin(GL_QUADS);
    glTexCoord2f(0.0f, 0.0f);
    glVertex2f(-x, y0);
    glTexCoord2f(1.0f, 0.0f);
    glVertex2f(x, y0);
    glTexCoord2f(1.0f, 1.0f);
    glVertex2f(x, y1);
    glTexCoord2f(0.0f, 1.0f);
    glVertex2f(-x, y1);
    glEnd();
}

}  // namespace

void DrawDialAndNeedle(float angle, bool noDataFlag, const PictureLight& light) {
    using namespace geom;
    glEnable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glBlendFunc(GL_DST_COLOR, GL_ZERO);
    glLoadIdentity();
    glColor3f(1.0f, 1.0f, 1.0f);
    glTranslatef(0.0f, 0.0f, static_cast<float>(kDialZ));
    glBindTexture(GL_TEXTURE_2D, GaugeTextures[kSlotDialMask]);
    DrawSquare(static_cast<float>(kDialHalfSize), 0.0f);

    // By day the white of the mask stays on for the faces and the flag; at night each face is
    // added in the lit parts' colour and each mask multiplied in white again.
    const LightColour lit = LitPartsColour(light);
    glBlendFunc(GL_ONE, GL_ONE);
    if (!light.Day()) glColor3f(lit.r, lit.g, lit.b);
    glBindTexture(GL_TEXTURE_2D, GaugeTextures[kSlotDialFace]);
    DrawSquare(static_cast<float>(kDialHalfSize), 0.0f);
    if (noDataFlag) DrawNoDataFlag(light);

    glEnable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glBlendFunc(GL_DST_COLOR, GL_ZERO);
    if (!light.Day()) glColor3f(1.0f, 1.0f, 1.0f);
    glBindTexture(GL_TEXTURE_2D, GaugeTextures[kSlotNeedleMask]);
    glTranslatef(0.0f, 0.0f, static_cast<float>(kNeedleLift));
    glRotatef(-angle, 0.0f, 0.0f, 1.0f);
    DrawSquare(static_cast<float>(kNeedleHalfSize), 0.0f);

    glBlendFunc(GL_ONE, GL_ONE);
    if (!light.Day()) glColor3f(lit.r, lit.g, lit.b);
    glBindTexture(GL_TEXTURE_2D, GaugeTextures[kSlotNeedleFace]);
    DrawSquare(static_cast<float>(kNeedleHalfSize), 0.0f);
}

void DrawDrums(float altitude, const PictureLight& light) {
    using namespace geom;
    const DrumReadout r = ComputeDrumReadout(altitude);
    const LightColour lit = LitPartsColour(light);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glDisable(GL_DEPTH_TEST);
    // The drums add up on the cleared buffer, each black outside its own column. Every frame
    // but the first of a context finds this blending left on by DrawDialAndNeedle; setting it
    // here makes the first frame after InitGauge draw the whole counter too, instead of letting
    // each drum square cover the ones drawn before it.
    glEnable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ONE);
    DrawDrum(kTwoDigitDrum, kSlotTwoDigitDrum, r.twoDigitOffset, light, lit);
    DrawDrum(kHundredsDrum, kSlotHundredsDrum, r.hundredsOffset, light, lit);
    DrawDrum(r.negative ? kThousandsDrumNegative : kThousandsDrum, kSlotThousandsDrum,
             r.thousandsOffset, light, lit);
    if (r.negative)
        DrawDrum(kNegativeMarker, kSlotNegativeMarker, r.tenThousandsOffset, light,
                 FlagColour(light));
    else
        DrawDrum(kTenThousandsDrum, kSlotTenThousandsDrum, r.tenThousandsOffset, light, lit);
}

void DrawOverlay(int slot) {
    using namespace geom;
    // Starts from a fresh matrix, since the needle's rotation or the pen's position may still be
    // current. At z = −4 the square spans ±0.575 dial units.
    glLoadIdentity();
    glColor3f(0.0f, 1.0f, 0.0f);
    glTranslatef(0.0f, 0.0f, kOverlayZ);
    glBindTexture(GL_TEXTURE_2D, GaugeTextures[slot]);
    DrawSquare(kOverlayHalfSize, 0.0f);
}

void DrawNotice(const std::string& text) {
    using namespace geom;
    if (text.empty()) return;
    // Centred on the dial's vertical: the ink of n glyphs spans from the pen's start + 0.1 to
    // + (n − 1) · advance + 0.52.
    const float width = static_cast<float>(text.size() - 1) * kGlyphAdvance + kGlyphRight - kGlyphLeft;
    glColor3f(0.0f, 1.0f, 0.0f);
    PrintText(text, -width / 2 - kGlyphLeft, kNoticeTextY);
}

void DrawGaugePicture(int32_t altitude, uint32_t pressureSetting, bool positionMode,
                      bool sizeMode, bool noDataFlag, const PictureLight& light,
                      const std::string& notice) {
    using namespace geom;
    const double angle = NeedleAngle(altitude);
    const std::string millibarText = MillibarText(pressureSetting);
    const std::string inchText = InchText(pressureSetting);
    DrawDrums(static_cast<float>(altitude), light);
    DrawDialAndNeedle(static_cast<float>(angle), noDataFlag, light);
    // The texts' colour, as bytes like the day picture's.
    const LightColour lit = LitPartsColour(light);
    const auto r = static_cast<GLubyte>(lit.r * 255.0f + 0.5f);
    const auto g = static_cast<GLubyte>(lit.g * 255.0f + 0.5f);
    const auto b = static_cast<GLubyte>(lit.b * 255.0f + 0.5f);
    glColor3ub(r, g, b);
    PrintText(millibarText, kMillibarTextX, kPressureTextY);
    glColor3ub(r, g, b);
    PrintText(inchText, kInchTextX, kPressureTextY);
    if (positionMode) DrawOverlay(kSlotPositionOverlay);
    if (sizeMode) DrawOverlay(kSlotSizeOverlay);
    if (!notice.empty()) DrawNotice(notice);
}

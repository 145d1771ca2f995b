#include "render/readouts.h"

#include <cmath>

#include "render/geometry.h"

namespace {

// The number formed by the characters of a digit text from position `first` (1-based) to the
// end; 0 when the text is shorter.
int64_t NumberFrom(const std::string& text, size_t first) {
    int64_t value = 0;
    for (size_t i = first - 1; i < text.size(); ++i) value = value * 10 + (text[i] - '0');
    return value;
}

int DigitAt(const std::string& text, size_t position) {
    return position <= text.size() ? text[position - 1] - '0' : 0;
}

}  // namespace

std::string DrumDigitText(int64_t x) {
    const std::string digits = std::to_string(x);
    if (x > 9999) return digits;
    if (x > 999) return "0" + digits;
    if (x > 99) return "00" + digits;
    return "000" + digits;
}

DrumReadout ComputeDrumReadout(float altitude) {
    DrumReadout r;
    r.negative = altitude < 0.0f;
    // The callers pass whole numbers; the text has no fraction.
    const int64_t x = static_cast<int64_t>(std::fabs(static_cast<double>(altitude)));
    r.digitText = DrumDigitText(x);
    // A four-character text (0 to 9 feet) reads like the same text with one more leading zero:
    // counting its positions from a leading zero gives the same numbers.
    const std::string text = r.digitText.size() == 4 ? "0" + r.digitText : r.digitText;
    r.from4 = NumberFrom(text, 4);
    r.from3 = NumberFrom(text, 3);
    r.from2 = NumberFrom(text, 2);
    r.allDigits = NumberFrom(text, 1);
    r.digit3 = DigitAt(text, 3);
    r.digit2 = DigitAt(text, 2);
    r.digit1 = DigitAt(text, 1);

    using namespace geom;
    r.twoDigitOffset = static_cast<double>(r.from4) / 20.0 * kMarkStep + kMarkZeroOffset;
    if (r.twoDigitOffset > kTwoDigitOffsetLimit) r.twoDigitOffset = kMarkZeroOffset;

    if (r.from4 < 91)
        r.hundredsOffset = kDigitStep * r.digit3 + kDigitZeroOffset;
    else
        r.hundredsOffset = (static_cast<double>(r.from3) / 100.0) * kDigitStep + kDigitZeroOffset +
                           0.01 * static_cast<double>(r.from4);

    if (r.from3 < 991)
        r.thousandsOffset = kDigitStep * r.digit2 + kDigitZeroOffset;
    else
        r.thousandsOffset = (static_cast<double>(r.from2) / 1000.0) * kDigitStep +
                            kDigitZeroOffset + 0.01 * static_cast<double>(r.from3);

    if (r.from2 < 9991)
        r.tenThousandsOffset = kDigitStep * r.digit1 + kDigitZeroOffset;
    else
        r.tenThousandsOffset = (static_cast<double>(r.allDigits) / 10000.0) * kDigitStep +
                               kDigitZeroOffset + 0.01 * static_cast<double>(r.from2);
    return r;
}

double NeedleAngle(int32_t altitude) {
    const double a = static_cast<double>(altitude);
    double angle = a / 100.0 + 90.0 + a / 20.0 * 7.0;
    if (angle > 360.0) angle -= 360.0;
    return angle;
}

int32_t Millibars(uint32_t pressureSetting) {
    return static_cast<int32_t>((pressureSetting & 0xFFFFu) >> 4);
}

int32_t InchHundredths(int32_t millibars) {
    // Whole-number arithmetic: 1013 × 2992 / 1013 is exactly 2992, which a product with the
    // rounded factor 2.95360... would cut to 2991.
    return static_cast<int32_t>(static_cast<int64_t>(millibars) * 2992 / 1013);
}

std::string FormatSpacedDigits(const std::string& text) {
    std::string out;
    if (text.size() >= 1) out += text[0];
    out += ' ';
    if (text.size() >= 2) out += text[1];
    out += ' ';
    if (text.size() >= 3) out += text[2];
    out += ' ';
    if (!text.empty()) out += text.back();
    return out;
}

std::string MillibarText(uint32_t pressureSetting) {
    const int32_t mb = Millibars(pressureSetting);
    std::string text = std::to_string(mb);
    if (mb < 1000) text = " " + text;
    return FormatSpacedDigits(text);
}

std::string InchText(uint32_t pressureSetting) {
    return FormatSpacedDigits(std::to_string(InchHundredths(Millibars(pressureSetting))));
}

GlyphCell GlyphCellOf(uint8_t code) {
    GlyphCell g;
    if (code < 32) return g;
    g.drawn = true;
    g.cell = code - 32;
    const int column = g.cell % 16;
    const int row = g.cell / 16;
    g.s0 = static_cast<float>(column) / 16.0f;
    g.s1 = g.s0 + geom::kGlyphCellSize;
    g.tTop = 1.0f - static_cast<float>(row) / 16.0f;
    g.tBottom = g.tTop - geom::kGlyphCellSize;
    return g;
}

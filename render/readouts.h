#pragma once
// The numbers behind one frame of the gauge, free of any drawing: the drum counter's digit text
// and offsets, the needle angle, the two pressure texts and the glyph cells of the font.
#include <cstdint>
#include <string>

// The working values of the drum counter for one altitude.
struct DrumReadout {
    bool negative = false;
    std::string digitText;  // the magnitude led by zeros: 0000, 00010, 99999, 100000
    int64_t from4 = 0;      // the number from the 4th character to the end
    int64_t from3 = 0;
    int64_t from2 = 0;
    int64_t allDigits = 0;
    int digit3 = 0;  // hundreds
    int digit2 = 0;  // thousands
    int digit1 = 0;  // ten-thousands
    double twoDigitOffset = 0.0;
    double hundredsOffset = 0.0;
    double thousandsOffset = 0.0;
    double tenThousandsOffset = 0.0;  // of the ten-thousands drum, or of the negative marker
};

// The counter's digit text of a magnitude.
std::string DrumDigitText(int64_t magnitude);
// Everything the drum counter draws with, for an altitude in feet (a whole number).
DrumReadout ComputeDrumReadout(float altitude);

// 0.36 degree per foot plus 90, with one subtraction of 360 when above 360.
double NeedleAngle(int32_t altitude);

// The pressure setting's low 16 bits shifted right by 4.
int32_t Millibars(uint32_t pressureSetting);
// Hundredths of an inch of mercury: millibars × 2992 / 1013, cut to a whole number.
int32_t InchHundredths(int32_t millibars);
// 1st character, space, 2nd, space, 3rd, space, last character; missing ones give nothing.
std::string FormatSpacedDigits(const std::string& text);
std::string MillibarText(uint32_t pressureSetting);
std::string InchText(uint32_t pressureSetting);

// The cell of the glyph sheet that a character code draws; drawn is false for codes below 32,
// which take no room.
struct GlyphCell {
    bool drawn = false;
    int cell = 0;
    float s0 = 0, s1 = 0, tTop = 0, tBottom = 0;
};
GlyphCell GlyphCellOf(uint8_t code);

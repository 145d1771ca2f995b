/*
 * Checks how an altitude becomes drum digits, drum offsets and a needle angle, how a pressure
 * setting becomes spaced-out millibar and inch texts, and which texture cell a character code
 * gets. The tests call the functions directly on constant tables and share no state, so rows can
 * be added or reordered freely. The pressure stages are checked one by one as well as through the
 * final texts, so a failure shows which stage moved.
 */
#include <gtest/gtest.h>

#include "render/readouts.h"

namespace {

// Positions are counted in the digit text, not in the number: from2, from3 and from4 are the text
// from its second, third and fourth character on, so 01234 gives 1234, 234 and 34. The two-digit
// offset is 0.63 + from4 × 0.00975, so 34 gives 0.9615. A drum at rest stands at digit × 0.098 +
// 0.306, so a hundreds digit of 2 gives 0.502.
TEST(DrumReadout, DigitTextsAndOffsetsFollowTheCounterRules) {
    const struct {
        float altitude;
        const char* text;
        int64_t from4, from3, from2;
        // A rolling drum adds the tail that set it rolling, divided by 100: 0.95 for the hundreds
        // at 1295, but 9.95 for the thousands at 1995 and 99.95 for the ten-thousands at 9995.
        double twoDigit, hundreds, thousands, tenThousands;
        bool negative;
    } cases[] = {
        {0, "0000", 0, 0, 0, 0.63, 0.306, 0.306, 0.306, false},
        {1234, "01234", 34, 234, 1234, 0.9615, 0.502, 0.404, 0.306, false},
        // The hundreds drum rolls from 91 ft of its hundred on: 2.95 × 0.098 + 0.306 + 0.95.
        {1295, "01295", 95, 295, 1295, 1.55625, 1.5451, 0.404, 0.306, false},
        // 1995: the thousands drum rolls too: 1.995 × 0.098 + 0.306 + 9.95.
        {1995, "01995", 95, 995, 1995, 1.55625, 2.2311, 10.45151, 0.306, false},
        {99, "00099", 99, 99, 99, 1.59525, 1.39302, 0.306, 0.306, false},
        // Where each drum starts to roll: the hundreds at From4 = 91, the thousands at
        // From3 = 991, the ten-thousands at From2 = 9991; one foot earlier it still stands.
        {90, "00090", 90, 90, 90, 1.5075, 0.306, 0.306, 0.306, false},
        {91, "00091", 91, 91, 91, 1.51725, 1.30518, 0.306, 0.306, false},
        {990, "00990", 90, 990, 990, 1.5075, 1.188, 0.306, 0.306, false},
        {991, "00991", 91, 991, 991, 1.51725, 2.18718, 10.313118, 0.306, false},
        {9990, "09990", 90, 990, 9990, 1.5075, 1.188, 1.188, 0.306, false},
        {9991, "09991", 91, 991, 9991, 1.51725, 2.18718, 11.195118, 100.3139118, false},
        {100, "00100", 0, 100, 100, 0.63, 0.404, 0.306, 0.306, false},
        // Below zero the digits are those of the magnitude.
        {-250, "00250", 50, 250, 250, 1.1175, 0.502, 0.306, 0.306, true},
        // Six characters: the positions still count from the left; From4 = 000.
        {100000, "100000", 0, 0, 0, 0.63, 0.306, 0.306, 0.404, false},
        // From4 = 456 puts the two-digit formula above 2.5: it falls back to 0.63.
        {123456, "123456", 456, 3456, 23456, 0.63, 8.25288, 37.164688, 236.0758688, false},
        // 9995: the ten-thousands drum rolls: 0.9995 × 0.098 + 0.306 + 99.95.
        {9995, "09995", 95, 995, 9995, 1.55625, 2.2311, 11.23551, 100.353951, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.altitude);
        const DrumReadout r = ComputeDrumReadout(c.altitude);
        EXPECT_EQ(r.digitText, c.text);
        EXPECT_EQ(r.from4, c.from4);
        EXPECT_EQ(r.from3, c.from3);
        EXPECT_EQ(r.from2, c.from2);
        EXPECT_EQ(r.negative, c.negative);
        // These decimal fractions have no exact binary form, so the offsets get a tolerance while
        // the digits above must match exactly.
        EXPECT_NEAR(r.twoDigitOffset, c.twoDigit, 1e-9);
        EXPECT_NEAR(r.hundredsOffset, c.hundreds, 1e-9);
        EXPECT_NEAR(r.thousandsOffset, c.thousands, 1e-9);
        EXPECT_NEAR(r.tenThousandsOffset, c.tenThousands, 1e-9);
    }
}

// One-digit and two-digit values both get three zeros in front, so 9 gives four characters and 10
// gives five. From 10 to 99999 the length stays five; 100000 fills six without padding.
TEST(DrumReadout, DigitTextLeadingZerosByMagnitude) {
    const struct { int64_t x; const char* text; } cases[] = {
        {0, "0000"}, {9, "0009"}, {10, "00010"}, {99, "00099"}, {100, "00100"},
        {999, "00999"}, {1000, "01000"}, {9999, "09999"}, {10000, "10000"}, {99999, "99999"},
        {100000, "100000"},
    };
    for (const auto& c : cases) EXPECT_EQ(DrumDigitText(c.x), c.text) << c.x;
}

// The last character of 0007 is its fourth, so from4 is still 7 and digit3 the zero before it.
TEST(DrumReadout, FourCharacterTextsReadLikeFiveCharacterOnes) {
    const DrumReadout r = ComputeDrumReadout(7);
    EXPECT_EQ(r.digitText, "0007");
    EXPECT_EQ(r.from4, 7);
    EXPECT_EQ(r.digit3, 0);
    EXPECT_NEAR(r.twoDigitOffset, 0.69825, 1e-12);
    EXPECT_NEAR(r.hundredsOffset, 0.306, 1e-12);
}

// The angle is altitude × 0.36 + 90, less 360 once if it exceeds 360. So 2500 gives 990 and then
// 630, still above a full turn, while 750 gives exactly 360 and keeps it.
TEST(NeedleAngle, OneSubtractionOf360) {
    const struct { int32_t altitude; double angle; } cases[] = {
        {0, 90}, {1000, 90}, {2500, 630}, {-100, 54}, {750, 360}, {751, 0.36},
    };
    for (const auto& c : cases) EXPECT_NEAR(NeedleAngle(c.altitude), c.angle, 1e-9) << c.altitude;
}

// A setting counts sixteenths of a millibar: 15968 / 16 = 998. Inches come from the whole
// millibars, rounded down: 998 × 2992 / 1013 = 2947.69 gives 2947. Below 1000 the millibar text
// gets one space in front before it is spread out.
TEST(PressureTexts, MillibarsAndInchesSpacedOut) {
    const struct { uint32_t setting; int32_t mb; int32_t inch; const char* mbText; const char* inText; } cases[] = {
        {16208, 1013, 2992, "1 0 1 3", "2 9 9 2"},
        {15968, 998, 2947, "  9 9 8", "2 9 4 7"},
        {16000, 1000, 2953, "1 0 0 0", "2 9 5 3"},  // 1000 mb takes no leading space
        {15984, 999, 2950, "  9 9 9", "2 9 5 0"},
        {16223, 1013, 2992, "1 0 1 3", "2 9 9 2"},  // the sixteenths never show
        {0, 0, 0, "  0  0", "0   0"},
        {65535, 4095, 12095, "4 0 9 5", "1 2 0 5"},  // the 4th of five digits is left out
        {65552, 1, 2, "  1  1", "2   2"},            // only the low 16 bits count
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        EXPECT_EQ(Millibars(c.setting), c.mb);
        EXPECT_EQ(InchHundredths(c.mb), c.inch);
        EXPECT_EQ(MillibarText(c.setting), c.mbText);
        EXPECT_EQ(InchText(c.setting), c.inText);
    }
}

TEST(PressureTexts, InchValueIsExactForEveryMillibarValue) {
    // The whole-number product never loses a unit to rounding: compare with exact division.
    for (int32_t mb = 0; mb <= 4095; ++mb) {
        const int64_t product = static_cast<int64_t>(mb) * 2992;
        ASSERT_EQ(InchHundredths(mb), product / 1013) << mb;
        ASSERT_LE(static_cast<int64_t>(InchHundredths(mb)) * 1013, product);
    }
}

// The output is the first three characters and the last one, joined by three spaces; a missing
// character leaves its place empty. With 12 the third is missing and the last repeats the 2.
TEST(PressureTexts, FormatSpacedDigitsKeepsItsThreeSpaces) {
    const struct { const char* in; const char* out; } cases[] = {
        {"", "   "}, {"7", "7   7"}, {"12", "1 2  2"}, {"123", "1 2 3 3"}, {"1013", "1 0 1 3"},
        {"12095", "1 2 0 5"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatSpacedDigits(c.in), c.out) << c.in;
}

// The cell is the code minus 32 in a grid of 16 columns, with t falling from 1 at the top. For A,
// 65 - 32 = 33 is row 2, column 1: s0 = 1/16 and tTop = 1 - 2/16.
TEST(GlyphCells, CodesFrom32UseCellsFromTheTopLeft) {
    const struct { uint8_t code; bool drawn; int cell; float s0, tTop; } cases[] = {
        {32, true, 0, 0.0f, 1.0f},
        {'0', true, 16, 0.0f, 0.9375f},
        {'A', true, 33, 0.0625f, 0.875f},
        {255, true, 223, 0.9375f, 1.0f - 13.0f / 16.0f},
        {9, false, 0, 0, 0},
        {0, false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code));
        const GlyphCell g = GlyphCellOf(c.code);
        EXPECT_EQ(g.drawn, c.drawn);
        // For a code that is not drawn, only the drawn flag is checked; its other fields are left
        // open.
        if (!c.drawn) continue;
        EXPECT_EQ(g.cell, c.cell);
        EXPECT_FLOAT_EQ(g.s0, c.s0);
        EXPECT_FLOAT_EQ(g.s1, c.s0 + 0.0625f);
        EXPECT_FLOAT_EQ(g.tTop, c.tTop);
        EXPECT_FLOAT_EQ(g.tBottom, c.tTop - 0.0625f);
    }
}

}  // namespace

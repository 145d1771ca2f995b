/*
 * Runs the text helpers over tables of inputs: trimming at both ends, then conversion to integers
 * and to floating point numbers. Accepted texts are compared by value, refused ones by the message
 * of the AppError they raise. Two rejection tests get that message through ConvertErrorOf; the
 * separator test catches its errors itself, because its call takes a second argument.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "common/app_error.h"
#include "common/text.h"

namespace {

// Turns the outcome of a conversion into a string, so that a table loop can compare it with one
// EXPECT_EQ. Exceptions other than AppError pass through and fail the test.
std::string ConvertErrorOf(void (*convert)(const std::string&), const std::string& text) {
    try {
        convert(text);
    } catch (const AppError& error) {
        EXPECT_EQ(error.Kind(), "EConvertError");
        return error.Message();
    }
    // Differs from every expected message, so a conversion that wrongly succeeds shows up as a
    // mismatch.
    return "(no error)";
}

TEST(Text, TheTwoTrimmingRules) {
    // Trim: every code from 0 to 32; TrimBlanks: the six blanks only.
    const struct { const char* text; const char* trimmed; const char* blanksTrimmed; } cases[] = {
        {" \t\r\n\v\f Y \f", "Y", "Y"},
        {"\x01 Y \x1f", "Y", "\x01 Y \x1f"},
        {"\x01", "", "\x01"},
        {"   ", "", ""},
        {"a b", "a b", "a b"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Trim(c.text), c.trimmed) << c.text;
        EXPECT_EQ(TrimBlanks(c.text), c.blanksTrimmed) << c.text;
    }
}

// Both ends of the 32-bit range are included, and "0080" gives 80: leading zeros do not select
// octal.
TEST(Text, StrToIntAcceptsSignedDecimalsInRange) {
    const struct { const char* text; int32_t value; } cases[] = {
        {"120", 120}, {"-1", -1}, {"+7", 7}, {"0", 0},
        {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}, {"0080", 80},
    };
    for (const auto& c : cases) EXPECT_EQ(StrToInt(c.text), c.value) << c.text;
}

TEST(Text, StrToIntRejectsEverythingElseWithTheConversionText) {
    // A lambda without captures converts to the plain function pointer that ConvertErrorOf takes;
    // the converted value is dropped.
    const auto convert = [](const std::string& t) { StrToInt(t); };
    // The limits are each missed by one here, and " 1" shows that blanks are refused, unlike in
    // StrToFloat.
    for (const char* text : {"", "abc", "12a", "-", "2147483648", "-2147483649", " 1", "1.0",
                             "99999999999999999999"}) {
        EXPECT_EQ(ConvertErrorOf(convert, text),
                  std::string("'") + text + "' is not a valid integer value");
    }
}

TEST(Text, StrToFloatReadsNumbersWithBlanksSignAndExponent) {
    const struct { const char* text; double value; } cases[] = {
        {"16208", 16208}, {"-250", -250}, {" 3500 ", 3500}, {"+1.5", 1.5}, {"2e3", 2000},
        {"1.25E-2", 0.0125}, {".5", 0.5}, {"7.", 7},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(StrToFloat(c.text), c.value) << c.text;
}

TEST(Text, StrToFloatRejectsTextsThatAreNotNumbers) {
    const auto convert = [](const std::string& t) { StrToFloat(t); };
    for (const char* text : {"", "abc", " ", "1e", "1 2", "0x10", "--1", "1,5"}) {
        EXPECT_EQ(ConvertErrorOf(convert, text),
                  std::string("'") + text + "' is not a valid floating point value");
    }
}

TEST(Text, StrToFloatTakesTheRegionalSeparatorAsWellAsThePoint) {
    const struct {
        const char* text;
        const char* separator;
        double value;  // NAN: refused
    } cases[] = {
        {"1,5", ",", 1.5},       {"1.5", ",", 1.5},     {"-1234,25", ",", -1234.25},
        {",5", ",", 0.5},        {"7,", ",", 7},        {" 2,5e3 ", ",", 2500},
        {"1<>5", "<>", 1.5},     {"1.5", "<>", 1.5},    {"1<5", "<>", NAN},
        {"1,5", ".", NAN},       {"1,5", "", NAN},      {"1,2.5", ",", NAN},
        {"1.2,5", ",", NAN},     {"1,,5", ",", NAN},    {",", ",", NAN},
        {"1 000,5", ",", NAN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " with '" + c.separator + "'");
        // NAN compares unequal even to itself, so the marker for a refused text has to be tested
        // with isnan.
        if (std::isnan(c.value)) {
            try {
                StrToFloat(c.text, c.separator);
                ADD_FAILURE() << "accepted";
            } catch (const AppError& error) {
                EXPECT_EQ(error.Message(), std::string("'") + c.text + "' is not a valid floating point value");
            }
        } else {
            EXPECT_DOUBLE_EQ(StrToFloat(c.text, c.separator), c.value);
        }
    }
}

}  // namespace

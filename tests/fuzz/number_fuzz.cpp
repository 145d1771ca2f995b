// libFuzzer target for the number conversions: every text reads as the reference reading says
// (the same value, bit for bit, or the conversion error quoting the text as given), written
// integers read back, and the frame's rounding agrees with a rounding done by hand.
//
// Input: the first byte picks the regional separator, the next eight are a number to write and
// to round, the rest is the text to read.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/app_error.h"
#include "common/text.h"
#include "fuzz/number_reference.h"
#include "simdata/query.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "number_fuzz: %s for \"%s\"\n", what, text.c_str());
    std::abort();
}

// Runs a conversion: the error it raises as "kind: message", or "" with the result in `out`.
template <class Result, class Call>
std::string Convert(Call call, Result& out) {
    try {
        out = call();
    } catch (const AppError& error) {
        return error.Kind() + ": " + error.Message();
    }
    return "";
}

void CheckInteger(const std::string& text) {
    int32_t value = 0;
    const std::string error = Convert([&] { return StrToInt(text); }, value);
    const auto expected = fuzzref::Integer(text);
    if (!expected) {
        if (error != "EConvertError: '" + text + "' is not a valid integer value")
            Fail("integer text not refused as it should be", text);
    } else if (!error.empty() || value != *expected) {
        Fail("integer read differs from the reference", text);
    }
}

void CheckFloat(const std::string& text, const std::string& separator) {
    double value = 0;
    const std::string error = Convert(
        [&] { return separator.empty() ? StrToFloat(text) : StrToFloat(text, separator); }, value);
    const auto expected = fuzzref::Float(text, separator);
    if (!expected) {
        if (error != "EConvertError: '" + text + "' is not a valid floating point value")
            Fail("floating point text not refused as it should be", text);
    } else if (!error.empty() || !expected->Matches(value)) {
        Fail("floating point read differs from the reference", text + "\" separator \"" + separator);
    }
}

// The frame's rounding: the nearest integer, halves to the even one, in the int32 range.
void CheckRounding(double value) {
    int32_t rounded = 0;
    const std::string error = Convert([&] { return RoundServerValue(value); }, rounded);
    std::optional<double> expected;
    if (std::isfinite(value)) {
        const double below = std::floor(value);
        const double rest = value - below;  // exact for every double
        double nearest = rest < 0.5 ? below : rest > 0.5 ? below + 1 : (std::fmod(below, 2) == 0 ? below : below + 1);
        if (nearest >= -2147483648.0 && nearest <= 2147483647.0) expected = nearest;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%a", value);
    if (!expected) {
        if (error != "ERangeError: Range check error") Fail("rounding out of range not refused", text);
    } else if (!error.empty() || rounded != static_cast<int32_t>(*expected)) {
        Fail("rounding differs from the reference", text);
    }
}

void CheckWrittenInteger(int64_t value) {
    char reference[32];
    const auto [end, ec] = std::to_chars(reference, reference + sizeof reference, value);
    const std::string written = IntToStr(value);
    if (ec != std::errc() || written != std::string(reference, end)) Fail("IntToStr differs", written);
    if (value >= INT32_MIN && value <= INT32_MAX) {
        int32_t back = 0;
        if (!Convert([&] { return StrToInt(written); }, back).empty() || back != value)
            Fail("a written integer does not read back", written);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The separators that locales use: none of its own, '.', ',', and the Arabic one (two bytes).
    static const char* const kSeparators[] = {"", ".", ",", "\xD9\xAB"};
    if (size < 9) return 0;
    const std::string separator = kSeparators[data[0] % 4];
    int64_t number = 0;
    double real = 0;
    std::memcpy(&number, data + 1, 8);
    std::memcpy(&real, data + 1, 8);
    const std::string text(reinterpret_cast<const char*>(data + 9), size - 9);

    CheckInteger(text);
    CheckFloat(text, separator);
    CheckWrittenInteger(number);
    CheckWrittenInteger(static_cast<int32_t>(number));
    CheckRounding(real);
    // The texts that the fuzzer's number bytes spell, so that valid numbers come often.
    CheckFloat(IntToStr(number), separator);
    char spelled[64];
    std::snprintf(spelled, sizeof spelled, "%.17g", real);
    CheckFloat(spelled, separator);
    return 0;
}

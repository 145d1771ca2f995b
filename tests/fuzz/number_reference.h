#pragma once
// Reference readings of decimal numbers for the fuzz targets, written apart from the program's
// own scanner: the grammar is a regular expression, the values come from std::from_chars. Both
// give std::nullopt where the program must raise EConvertError.
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace fuzzref {

// An optionally signed decimal in the signed 32-bit range, nothing around it.
inline std::optional<int32_t> Integer(const std::string& text) {
    static const std::regex grammar("[+-]?[0-9]+");
    if (!std::regex_match(text, grammar)) return std::nullopt;
    // from_chars takes '-' but not '+'.
    const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
    const char* end = text.data() + text.size();
    int32_t value = 0;
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

inline std::string EscapeForRegex(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        if (std::string_view(".[]{}()\\*+?^$|-").find(c) != std::string_view::npos) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// What a floating point text must read as: exactly `value`, or, for a number too small for a
// double, zero or a subnormal with the number's sign.
struct FloatReading {
    double value = 0;
    bool underflow = false;

    bool Matches(double actual) const {
        if (!underflow) return std::memcmp(&actual, &value, sizeof value) == 0;
        return std::fabs(actual) < DBL_MIN && std::signbit(actual) == std::signbit(value);
    }
};

// Blanks, sign, digits with at most one decimal separator ('.' or `separator`) and at least one
// digit, an exponent, blanks. A value too large for a double is refused.
inline std::optional<FloatReading> Float(const std::string& text, std::string_view separator = {}) {
    // One compiled grammar per separator: compiling is far slower than matching.
    static std::map<std::string, std::regex, std::less<>> grammars;
    auto found = grammars.find(separator);
    if (found == grammars.end()) {
        std::string point = "\\.";
        if (!separator.empty() && separator != ".")
            point = "(?:\\.|" + EscapeForRegex(separator) + ")";
        found = grammars.emplace(std::string(separator),
                                 std::regex(" *([+-]?)([0-9]*)(" + point +
                                            "([0-9]*))?([eE]([+-]?)([0-9]+))? *")).first;
    }
    const std::regex& grammar = found->second;
    std::smatch m;
    if (!std::regex_match(text, m, grammar)) return std::nullopt;
    const std::string whole = m[2], fraction = m[4];
    if (whole.empty() && fraction.empty()) return std::nullopt;
    std::string number = whole + "." + fraction;
    if (m[5].matched) number += "e" + std::string(m[6]) + std::string(m[7]);
    double value = 0;
    const auto [stop, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (stop != number.data() + number.size()) return std::nullopt;
    const bool negative = m[1] == "-";
    if (error == std::errc()) return FloatReading{negative ? -value : value, false};
    // Out of range: tell an overflow from an underflow by the number's decimal magnitude.
    const std::string digits = whole + fraction;
    const size_t first = digits.find_first_not_of('0');
    long long magnitude = static_cast<long long>(whole.size()) - static_cast<long long>(first) - 1;
    long long exponent = 0;
    for (const char c : std::string(m[7])) exponent = std::min(exponent * 10 + (c - '0'), 1000000000LL);
    magnitude += m[6] == "-" ? -exponent : exponent;
    if (first == std::string::npos || magnitude > 0) return std::nullopt;
    return FloatReading{negative ? -0.0 : 0.0, true};
}

}  // namespace fuzzref

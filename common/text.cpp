/*
 * Trims text and turns it into numbers and back. Both StrToInt and StrToFloat check the whole text
 * by hand, character by character, and raise EConvertError with the text as it was given, so a
 * half-read number does not get through. Neither calls a trimming function: StrToInt refuses
 * blanks, StrToFloat skips plain spaces at the ends. The functions share no state apart from
 * errno, which StrToFloat clears before it relies on it.
 */
#include "common/text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "common/app_error.h"

// The cast to unsigned char matters: where char is signed, bytes from 128 up, such as those of
// UTF-8 letters, would compare as negative and be cut off too.
std::string Trim(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
    return std::string(text.substr(begin, end - begin));
}

namespace {
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
}  // namespace

// The result is a view into the caller's characters, so it must not outlive them.
std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

int32_t StrToInt(const std::string& text) {
    size_t i = 0;
    bool negative = false;
    // The sign is stepped over here, so a lone "-" or an empty text leaves i at the end and fails
    // on the next line.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) RaiseConvertError("'" + text + "' is not a valid integer value");
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') RaiseConvertError("'" + text + "' is not a valid integer value");
        value = value * 10 + (c - '0');
        // The limit is one above INT32_MAX so that "-2147483648" passes; "2147483648" without the
        // minus is caught after the loop. Checking at each digit also keeps value from overflowing
        // on a very long text.
        if (value > 2147483648LL) RaiseConvertError("'" + text + "' is not a valid integer value");
    }
    if (negative) value = -value;
    if (value > INT32_MAX) RaiseConvertError("'" + text + "' is not a valid integer value");
    return static_cast<int32_t>(value);
}

double StrToFloat(const std::string& text) { return StrToFloat(text, {}); }

double StrToFloat(const std::string& text, std::string_view regionalSeparator) {
    const auto fail = [&]() { RaiseConvertError("'" + text + "' is not a valid floating point value"); };
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && text[i] == ' ') ++i;
    const size_t start = i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    // Digits on both sides of the separator share one count, so "5." and ".5" pass while "." alone
    // fails.
    size_t digits = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    // Where the separator stands and how long it is, to give strtod a '.' in its place.
    size_t separatorAt = std::string::npos, separatorLength = 0;
    if (i < n && text[i] == '.') {
        separatorAt = i;
        separatorLength = 1;
    } else if (!regionalSeparator.empty() && regionalSeparator != "." &&
               std::string_view(text).substr(i, regionalSeparator.size()) == regionalSeparator) {
        separatorAt = i;
        separatorLength = regionalSeparator.size();
    }
    if (separatorLength > 0) {
        i += separatorLength;
        while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) fail();
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        size_t exponentDigits = 0;
        while (i < n && text[i] >= '0' && text[i] <= '9') ++i, ++exponentDigits;
        if (exponentDigits == 0) fail();
    }
    const size_t stop = i;
    while (i < n && text[i] == ' ') ++i;
    if (i != n) fail();
    // strtod reads the same grammar; the copy keeps it from looking past the number.
    std::string number;
    // With "," as separator, "1,5e3" has start 0, separatorAt 1 and stop 5: "1", then ".", then
    // the 3 characters "5e3" give "1.5e3", which is 1500.
    if (separatorLength > 0) {
        number.append(text, start, separatorAt - start);
        number += '.';
        number.append(text, separatorAt + separatorLength, stop - separatorAt - separatorLength);
    } else {
        number.append(text, start, stop - start);
    }
    errno = 0;
    const double value = std::strtod(number.c_str(), nullptr);
    // ERANGE is also set for numbers too small to hold, so the infinity test limits the error to
    // overflow: "1e999" raises, while "1e-999" returns what strtod gives.
    if (errno == ERANGE && std::isinf(value)) fail();
    return value;
}

std::string IntToStr(int64_t value) { return std::to_string(value); }

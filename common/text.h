#pragma once
// Text helpers shared by every module: trimming and the number conversions, with the error
// texts that users see.
#include <cstdint>
#include <string>
#include <string_view>

// Removes every character with a code from 0 to 32 at both ends.
std::string Trim(std::string_view text);

// An optionally signed decimal number in the signed 32-bit range; anything else raises
// EConvertError "'<text>' is not a valid integer value" with the text as given.
int32_t StrToInt(const std::string& text);

// Optional blanks, optional sign, digits, optionally '.' and digits, optionally an exponent,
// optional blanks; anything else (the empty text too) raises EConvertError
// "'<text>' is not a valid floating point value".
double StrToFloat(const std::string& text);
// The same, taking `regionalSeparator` as the decimal separator as well as '.' (nothing more
// when it is empty or ".").
double StrToFloat(const std::string& text, std::string_view regionalSeparator);

std::string IntToStr(int64_t value);

#pragma once
// Text helpers shared by every module: trimming and the number conversions, with the error
// texts that users see.
#include <cstdint>
#include <string>
#include <string_view>

// Two trimming rules, which differ on purpose:
// - Trim removes every character with a code from 0 to 32 at both ends: the rule of the values
//   that the program reads (a configuration value before it is compared or converted, a server's
//   address and port, a number's text).
// - TrimBlanks removes only the six blanks, space, tab, CR, LF, VT and FF, at both ends: the rule
//   of the INI file's own reading of section names, keys and values, which keeps any other
//   control character as part of the name or value (a key "\x01X" is not the key "X").
std::string Trim(std::string_view text);
std::string_view TrimBlanks(std::string_view text);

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

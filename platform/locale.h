#pragma once
// The user's regional settings, as far as the gauge reads numbers.
#include <string>

namespace plat {

// The decimal separator of the user's regional settings: on Windows the user locale's
// (LOCALE_SDECIMAL), on Linux LC_NUMERIC's as the environment chooses it (LC_ALL, LC_NUMERIC,
// LANG). "." when none can be told. The process's own C locale is not changed.
std::string RegionalDecimalSeparator();

}  // namespace plat

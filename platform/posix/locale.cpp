#include "platform/locale.h"

#include <langinfo.h>
#include <locale.h>

namespace plat {

std::string RegionalDecimalSeparator() {
    // A locale object of its own: the process keeps the C locale that strtod and printf use.
    locale_t numeric = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
    if (numeric == static_cast<locale_t>(nullptr)) return ".";
    const char* radix = nl_langinfo_l(RADIXCHAR, numeric);
    std::string separator = (radix != nullptr && *radix != '\0') ? radix : ".";
    freelocale(numeric);
    return separator;
}

}  // namespace plat

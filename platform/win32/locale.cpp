#include "platform/locale.h"

#include <windows.h>

namespace plat {

std::string RegionalDecimalSeparator() {
    // At most three characters and the terminating zero.
    char separator[8] = {};
    if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, separator, sizeof separator) <= 1) {
        return ".";
    }
    return separator;
}

}  // namespace plat

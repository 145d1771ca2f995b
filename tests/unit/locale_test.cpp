// The user's decimal separator as the platform tells it.
#include <gtest/gtest.h>

#include "platform/locale.h"

#ifndef _WIN32
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

namespace {

// Sets an environment variable for the scope, as it was before afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1); else unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Locale, TheSeparatorFollowsLcNumeric) {
    // A German locale made for this test in a directory of its own (glibc looks there first
    // through LOCPATH), so that the machine need not have it.
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("tavro-locale-" + std::to_string(std::random_device()()));
    fs::create_directories(dir);
    const std::string make = "localedef -i de_DE -f UTF-8 " + (dir / "de_DE.UTF-8").string() +
                             " >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    ScopedEnv path("LOCPATH", dir.c_str());
    ScopedEnv all("LC_ALL", nullptr);
    ScopedEnv lang("LANG", "C");
    const struct {
        const char* numeric;
        const char* separator;
    } cases[] = {
        {"de_DE.UTF-8", ","},
        {"C", "."},
        {"no_SUCH.locale", "."},  // a locale that is not there: the point
    };
    for (const auto& c : cases) {
        ScopedEnv numeric("LC_NUMERIC", c.numeric);
        EXPECT_EQ(plat::RegionalDecimalSeparator(), c.separator) << c.numeric;
    }
    {
        // LC_ALL rules over LC_NUMERIC.
        ScopedEnv numeric("LC_NUMERIC", "C");
        ScopedEnv everything("LC_ALL", "de_DE.UTF-8");
        EXPECT_EQ(plat::RegionalDecimalSeparator(), ",");
    }
    // The process's own locale stays C: printf still writes a point.
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 1.5);
    EXPECT_STREQ(text, "1.5");
    fs::remove_all(dir);
}

}  // namespace
#endif

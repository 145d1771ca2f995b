// The user's decimal separator as the platform tells it.
#include <gtest/gtest.h>

#include "platform/locale.h"

#ifndef _WIN32
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(Locale, TheSeparatorFollowsLcNumeric) {
    // A German locale made for this test in a directory of its own (glibc looks there first
    // through LOCPATH), so that the machine need not have it.
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("tavro-locale-" + std::to_string(std::random_device()()));
    fs::create_directories(dir);
    const std::string make = "localedef -i de_DE -f UTF-8 " + (dir / "de_DE.UTF-8").string() +
                             " >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    // The environment is changed in a child process, which ends with _exit: glibc keeps the
    // list that newlocale makes of LOCPATH (a leak of glibc's own, which the leak checker would
    // report at a normal exit), and the test process keeps its environment.
    const auto separatorWith = [&](const char* numeric, const char* all) -> std::string {
        int channel[2];
        if (pipe(channel) != 0) return "(no pipe)";
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            close(channel[0]);
            setenv("LOCPATH", dir.c_str(), 1);
            setenv("LANG", "C", 1);
            if (all) setenv("LC_ALL", all, 1); else unsetenv("LC_ALL");
            setenv("LC_NUMERIC", numeric, 1);
            const std::string separator = plat::RegionalDecimalSeparator();
            const ssize_t written = write(channel[1], separator.data(), separator.size());
            _exit(written == static_cast<ssize_t>(separator.size()) ? 0 : 1);
        }
        close(channel[1]);
        std::string got;
        char buffer[16];
        ssize_t n;
        while ((n = read(channel[0], buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
        close(channel[0]);
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? got : "(child failed)";
    };
    const struct {
        const char* numeric;
        const char* all;
        const char* separator;
    } cases[] = {
        {"de_DE.UTF-8", nullptr, ","},
        {"C", nullptr, "."},
        {"no_SUCH.locale", nullptr, "."},  // a locale that is not there: the point
        {"C", "de_DE.UTF-8", ","},         // LC_ALL rules over LC_NUMERIC
    };
    for (const auto& c : cases) {
        EXPECT_EQ(separatorWith(c.numeric, c.all), c.separator) << c.numeric << " " << (c.all ? c.all : "");
    }
    // The process's own locale stays C: printf still writes a point.
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 1.5);
    EXPECT_STREQ(text, "1.5");
    fs::remove_all(dir);
}

}  // namespace
#endif

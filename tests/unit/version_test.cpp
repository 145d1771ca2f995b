// The project's one version and the window titles that carry it.
#include <gtest/gtest.h>

#include <string>

#include "common/version.h"
#include "shell/main_loop.h"

TEST(Version, TextAndNumbersAgree) {
    // The comparison is exact: a suffix or a leading zero in the text would fail it.
    EXPECT_EQ(std::string(TAVRO_VERSION), std::to_string(TAVRO_VERSION_MAJOR) + "." +
                                              std::to_string(TAVRO_VERSION_MINOR) + "." +
                                              std::to_string(TAVRO_VERSION_PATCH));
}

TEST(Version, EveryWindowTitleNamesTheMajorAndMinorVersion) {
    // The closing " - " ends the minor number, so a title with v1.20 does not pass for version
    // 1.2.
    const std::string shown = "TAVRO ALTIMETER v" + std::to_string(TAVRO_VERSION_MAJOR) + "." +
                              std::to_string(TAVRO_VERSION_MINOR) + " - ";
    for (const char* title : {kNetworkTitle, kFsuipcTitle, kConnectingTitle, kReconnectedTitle}) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(std::string(title).rfind(shown, 0), 0u) << title;
    }
}

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "common/app_error.h"
#include "fakes/fake_window_system.h"
#include "platform/file.h"
#include "shell/config.h"

namespace {

struct ConfigTest : ::testing::Test {
    ShellTestEnvironment env;
};

// The error a call raises, as "kind: message"; "(none)" when it raises nothing.
template <typename Call>
std::string ErrorOf(Call call) {
    try {
        call();
    } catch (const AppError& error) {
        return error.Kind() + ": " + error.Message();
    }
    return "(none)";
}

TEST_F(ConfigTest, NoFileGivesDefaultsAndCreatesNothing) {
    NetworkMode = true;
    ServerAddress = "stale";
    WindowX = WindowY = 7;
    BorderActive = false;
    LoadConfiguration();
    EXPECT_FALSE(NetworkMode);
    EXPECT_EQ(ServerAddress, "");
    EXPECT_EQ(ServerPort, "");
    EXPECT_EQ(WindowX, 0);
    EXPECT_EQ(WindowY, 0);
    EXPECT_EQ(WindowWidth, 400);
    EXPECT_EQ(WindowHeight, 400);
    EXPECT_TRUE(BorderActive);
    EXPECT_FALSE(env.IniExists());
    EXPECT_EQ(ConfigFile->Path(),
              plat::CurrentDirectory() + plat::PathSeparator() + "VELQOAlti.INI");
}

TEST_F(ConfigTest, LoadInterpretsTheFile) {
    struct Case {
        const char* name;
        const char* ini;
        bool network;
        const char* address;
        const char* port;
        bool border;
        int32_t x, y, width, height;
    };
    const Case cases[] = {
        {"network", "[LAN]\r\nUSELAN=Y\r\nVELQOSERVER=10.0.0.2\r\nVELQOPORT=8090\r\n",
         true, "10.0.0.2", "8090", true, 0, 0, 400, 400},
        {"lower-case y", "[LAN]\nUSELAN=y\nVELQOSERVER=h\nVELQOPORT=1\n", false, "h", "1", true, 0, 0, 400, 400},
        {"Yes", "[LAN]\nUSELAN=Yes\nVELQOSERVER=h\nVELQOPORT=1\n", false, "h", "1", true, 0, 0, 400, 400},
        {"port missing keeps the address", "[LAN]\nUSELAN=Y\nVELQOSERVER= srv \n", false, "srv", "",
         true, 0, 0, 400, 400},
        {"server blank", "[LAN]\nUSELAN=Y\nVELQOSERVER=\t \nVELQOPORT=1\n", false, "", "1", true, 0, 0, 400, 400},
        {"blanks around Y and numbers", "[LAN]\nUSELAN =  Y \t\nVELQOSERVER=h\nVELQOPORT=1\n"
         "[WINDOW]\nX=  120 \nY=\t-5\n", true, "h", "1", true, 120, -5, 400, 400},
        {"names ignore case", "[lan]\nuselan=Y\nVelqoServer=h\nvelqoport=2\n[Window]\nx=3\ny=4\n"
         "[winsize]\nWidth=300\nheight=200\n[WinBorder]\nactive=Y\n", true, "h", "2", true, 3, 4, 300, 200},
        {"ACTIVE empty", "[WINBORDER]\nACTIVE=\n", false, "", "", false, 0, 0, 400, 400},
        {"ACTIVE N", "[WINBORDER]\nACTIVE=N\n", false, "", "", false, 0, 0, 400, 400},
        {"ACTIVE y", "[WINBORDER]\nACTIVE=y\n", false, "", "", false, 0, 0, 400, 400},
        {"negatives and quotes", "[WINDOW]\nX=-1\nY=\"12\"\n[WINSIZE]\nWIDTH='0'\n", false, "", "", true,
         -1, 12, 0, 400},
        {"first section and key win", "[WINDOW]\nX=1\nX=2\n[WINDOW]\nX=3\nY=9\n", false, "", "", true,
         1, 0, 400, 400},
        {"comments and lines without =", "; X=5\n[WINDOW]\n;X=6\nX\nY=8\n", false, "", "", true,
         0, 8, 400, 400},
        {"keys outside sections", "X=5\n[WINDOW]\nY=1\n", false, "", "", true, 0, 1, 400, 400},
        {"blanks in headers; no ']' is no header", "[ WINDOW ]\r\nX=4\r\n[WINSIZE\r\nY=2\r\n", false, "", "",
         true, 4, 2, 400, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.WriteIni(c.ini);
        LoadConfiguration();
        EXPECT_EQ(NetworkMode, c.network);
        EXPECT_EQ(ServerAddress, c.address);
        EXPECT_EQ(ServerPort, c.port);
        EXPECT_EQ(BorderActive, c.border);
        EXPECT_EQ(WindowX, c.x);
        EXPECT_EQ(WindowY, c.y);
        EXPECT_EQ(WindowWidth, c.width);
        EXPECT_EQ(WindowHeight, c.height);
    }
}

TEST_F(ConfigTest, MalformedNumbersRaiseTheConversionErrorAndStopTheSequence) {
    struct Case {
        const char* ini;
        const char* error;
        int32_t x;  // WindowX afterwards: values before the bad key are updated
    };
    const Case cases[] = {
        {"[WINDOW]\nX=\n", "EConvertError: '' is not a valid integer value", -9},
        {"[WINDOW]\nX=  abc \n", "EConvertError: 'abc' is not a valid integer value", -9},
        {"[WINDOW]\nX=5\nY=1.5\n", "EConvertError: '1.5' is not a valid integer value", 5},
        {"[WINDOW]\nX=5\n[WINSIZE]\nHEIGHT=2147483648\n",
         "EConvertError: '2147483648' is not a valid integer value", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        env.WriteIni(c.ini);
        WindowX = -9;
        EXPECT_EQ(ErrorOf([] { ReadWindowGeometry(); }), c.error);
        EXPECT_EQ(WindowX, c.x);
    }
}

TEST_F(ConfigTest, DisplaySettingsPaceOnlyWhenAskedAndRefuseMalformedRates) {
    struct Case {
        const char* display;  // the [DISPLAY] section's lines
        const char* error;    // the error LoadConfiguration raises, or nullptr
        int32_t fps;
        bool vsync;
    };
    const Case cases[] = {
        {"", nullptr, 0, false},
        {"FPS=\r\nVSYNC=\r\n", nullptr, 0, false},
        {"FPS=0\r\n", nullptr, 0, false},
        {"FPS= 30 \r\nVSYNC= Y \r\n", nullptr, 30, true},
        {"fps=60\r\nvsync=y\r\n", nullptr, 60, false},  // key names without case, values with
        {"VSYNC=Yes\r\n", nullptr, 0, false},
        {"FPS=+25\r\n", nullptr, 25, false},
        {"FPS=abc\r\n", "EConvertError: 'abc' is not a valid integer value", 0, false},
        {"FPS=29.97\r\n", "EConvertError: '29.97' is not a valid integer value", 0, false},
        {"FPS=-30\r\n", "EConvertError: '-30' is not a valid integer value", 0, false},
        {"FPS=2147483648\r\n", "EConvertError: '2147483648' is not a valid integer value", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display);
        env.WriteIni(std::string("[WINDOW]\r\nX=5\r\n[DISPLAY]\r\n") + c.display);
        FramesPerSecond = 99;
        VerticalSync = !c.vsync;
        const std::string error = ErrorOf([] { LoadConfiguration(); });
        EXPECT_EQ(error, c.error ? c.error : "(none)");
        EXPECT_EQ(WindowX, 5);  // read before the display settings, whatever they hold
        if (c.error == nullptr) {
            EXPECT_EQ(FramesPerSecond, c.fps);
            EXPECT_EQ(VerticalSync, c.vsync);
        }
    }
}

TEST_F(ConfigTest, ReadGivesTheDefaultOnlyForMissingKeys) {
    IniFile file(env.iniPath);
    EXPECT_EQ(file.ReadString("WINDOW", "X", "d"), "d");  // no file
    env.WriteIni("[WINDOW]\r\nX=\r\nY = a b \r\n");
    EXPECT_EQ(file.ReadString("WINDOW", "X", "d"), "");
    EXPECT_EQ(file.ReadString("WINDOW", "Y", "d"), "a b");
    EXPECT_EQ(file.ReadString("WINDOW", "Z", "d"), "d");
    EXPECT_EQ(file.ReadString("OTHER", "X", "d"), "d");
    // Every read sees the file as it is now.
    env.WriteIni("[WINDOW]\nX=42\n");
    EXPECT_EQ(file.ReadString("WINDOW", "X", "d"), "42");
}

TEST_F(ConfigTest, LongValuesComeBackCutTo2047Characters) {
    IniFile file(env.iniPath);
    for (size_t length : {2046u, 2047u, 2048u, 5000u}) {
        env.WriteIni("[S]\nK=" + std::string(length, 'v') + "\n");
        EXPECT_EQ(file.ReadString("S", "K", "").size(), std::min<size_t>(length, 2047)) << length;
    }
}

TEST_F(ConfigTest, WritesChangeOneKeyAndKeepTheRest) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // none: no file
        const char* section;
        const char* key;
        const char* value;
        std::string after;
    };
    const Case cases[] = {
        {"first write creates the file", std::nullopt, "WINDOW", "X", "5", "[WINDOW]\r\nX=5\r\n"},
        {"replaces in place, keeps comments and the key's spelling",
         "; my gauge\r\n[Window]\r\n; left edge\r\n  x = 10 \r\nY=2\r\n[LAN]\r\nUSELAN=Y\r\n",
         "WINDOW", "X", "11",
         "; my gauge\r\n[Window]\r\n; left edge\r\nx=11\r\nY=2\r\n[LAN]\r\nUSELAN=Y\r\n"},
        {"LF file comes back with CRLF", "[WINSIZE]\nWIDTH=400\nHEIGHT=400\n", "winsize", "height", "-3",
         "[WINSIZE]\r\nWIDTH=400\r\nHEIGHT=-3\r\n"},
        {"new key goes to the end of its section, before the blank line",
         "[WINDOW]\r\nX=1\r\n\r\n[WINSIZE]\r\nWIDTH=1\r\n", "WINDOW", "Y", "7",
         "[WINDOW]\r\nX=1\r\nY=7\r\n\r\n[WINSIZE]\r\nWIDTH=1\r\n"},
        {"new section goes to the end", "[LAN]\r\nUSELAN=N", "WINDOW", "X", "0",
         "[LAN]\r\nUSELAN=N\r\n\r\n[WINDOW]\r\nX=0\r\n"},
        {"the first of two sections is written", "[WINDOW]\r\nY=1\r\n[WINDOW]\r\nX=2\r\n", "WINDOW", "X", "3",
         "[WINDOW]\r\nY=1\r\nX=3\r\n[WINDOW]\r\nX=2\r\n"},
        {"a commented-out key is not the key", "[WINDOW]\r\n;X=1\r\n", "WINDOW", "X", "2",
         "[WINDOW]\r\n;X=1\r\nX=2\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(env.iniPath);
        if (c.before) env.WriteIni(*c.before);
        IniFile file(env.iniPath);
        file.WriteString(c.section, c.key, c.value);
        EXPECT_EQ(env.ReadIni(), c.after);
        EXPECT_EQ(file.ReadString(c.section, c.key, "?"), c.value);
    }
    // Nothing but the file itself is left in the directory.
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(env.directory)) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST_F(ConfigTest, IntegersAreWrittenAsPlainDecimals) {
    for (int32_t value : {0, 11, -1, 2147483647, INT32_MIN}) {
        WriteConfigInteger("WINDOW", "X", value);
        EXPECT_EQ(env.ReadIni(), "[WINDOW]\r\nX=" + std::to_string(value) + "\r\n");
        EXPECT_EQ(ReadConfigInteger("WINDOW", "X", "0"), value);
    }
}

TEST_F(ConfigTest, AFailedWriteRaisesUnableToWriteAndLeavesNothingBehind) {
    // A directory where the file should be defeats the write for every user, root included.
    std::filesystem::create_directory(env.iniPath);
    EXPECT_EQ(ErrorOf([] { WriteConfigInteger("WINDOW", "X", 1); }),
              "EIniFileException: Unable to write to " + env.iniPath);
    EXPECT_TRUE(std::filesystem::is_directory(env.iniPath));
    EXPECT_TRUE(std::filesystem::is_empty(env.iniPath));
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(env.directory)) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
    // Reading it gives the defaults.
    EXPECT_EQ(ReadConfigInteger("WINDOW", "X", "7"), 7);
}

TEST_F(ConfigTest, AFileTheUserMayNotWriteIsRefusedAndKept) {
    env.WriteIni("[WINDOW]\r\nX=1\r\n");
    namespace fs = std::filesystem;
    fs::permissions(env.iniPath, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
#ifdef _WIN32
    // Removing the write permissions sets the read-only attribute, which holds for every user.
    const bool writable = false;
#else
    // Root may write any file; then there is nothing to refuse.
    const bool writable = std::ofstream(env.iniPath, std::ios::binary | std::ios::app).good();
#endif
    if (!writable) {
        EXPECT_EQ(ErrorOf([] { WriteConfigInteger("WINDOW", "X", 2); }),
                  "EIniFileException: Unable to write to " + env.iniPath);
        EXPECT_EQ(env.ReadIni(), "[WINDOW]\r\nX=1\r\n");
    }
    fs::permissions(env.iniPath, fs::perms::owner_write, fs::perm_options::add);
    if (writable) GTEST_SKIP() << "this user may write any file (root): nothing to refuse";
}

}  // namespace

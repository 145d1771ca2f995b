#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "common/app_error.h"
#include "fakes/fake_window_system.h"
#include "platform/file.h"
#include "render/lighting.h"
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
        {"a UTF-8 byte-order mark before the first section", "\xEF\xBB\xBF[WINDOW]\r\nX=7\r\nY=8\r\n",
         false, "", "", true, 7, 8, 400, 400},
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

TEST_F(ConfigTest, LightingSettingsHaveDefaultsAndRefuseLevelsOutsideTheirRange) {
    struct Case {
        const char* display;
        const char* error;  // or nullptr
        bool enabled;
        int night;
        NightTint tint;
        LightingMode mode;
    };
    using enum NightTint;
    using enum LightingMode;
    const Case cases[] = {
        {"", nullptr, true, 35, White, FollowSimulator},
        {"LIGHTS=\r\nNIGHT=\r\nNIGHTTINT=\r\nLIGHTMODE=\r\n", nullptr, true, 35, White, FollowSimulator},
        {"LIGHTS=N\r\nNIGHT=50\r\n", nullptr, false, 50, White, FollowSimulator},
        {"LIGHTS=Y\r\nNIGHT= 5 \r\nNIGHTTINT= RED \r\n", nullptr, true, 5, Red, FollowSimulator},
        {"NIGHT=100\r\nNIGHTTINT=red\r\nLIGHTMODE=NIGHT\r\n", nullptr, true, 100, White, ForcedNight},
        {"LIGHTMODE=DAY\r\n", nullptr, true, 35, White, ForcedDay},
        {"LIGHTMODE=night\r\nLIGHTS=no\r\n", nullptr, true, 35, White, FollowSimulator},
        {"NIGHT=4\r\n", "EConvertError: '4' is not a valid integer value", true, 0, White, FollowSimulator},
        {"NIGHT=101\r\n", "EConvertError: '101' is not a valid integer value", true, 0, White, FollowSimulator},
        {"NIGHT=-35\r\n", "EConvertError: '-35' is not a valid integer value", true, 0, White, FollowSimulator},
        {"NIGHT=dim\r\n", "EConvertError: 'dim' is not a valid integer value", true, 0, White, FollowSimulator},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display);
        env.WriteIni(std::string("[DISPLAY]\r\n") + c.display);
        LightingEnabled = !c.enabled;
        CurrentLightingMode = ForcedDay;
        const std::string error = ErrorOf([] { LoadConfiguration(); });
        EXPECT_EQ(error, c.error ? c.error : "(none)");
        if (c.error) continue;
        EXPECT_EQ(LightingEnabled, c.enabled);
        EXPECT_EQ(NightLevelPercent, c.night);
        EXPECT_EQ(NightTintColour, c.tint);
        EXPECT_EQ(CurrentLightingMode, c.mode);
    }
    env.WriteIni("");
    LoadConfiguration();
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
        {"a byte-order mark stays and its first section is found", "\xEF\xBB\xBF[WINDOW]\r\nX=1\r\n",
         "WINDOW", "X", "2", "\xEF\xBB\xBF[WINDOW]\r\nX=2\r\n"},
        {"a new section after a byte-order mark", "\xEF\xBB\xBF[LAN]\nUSELAN=N\n", "WINSIZE", "WIDTH", "9",
         "\xEF\xBB\xBF[LAN]\r\nUSELAN=N\r\n\r\n[WINSIZE]\r\nWIDTH=9\r\n"},
        {"a file of a byte-order mark alone", "\xEF\xBB\xBF", "WINDOW", "X", "5",
         "\xEF\xBB\xBF[WINDOW]\r\nX=5\r\n"},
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

TEST_F(ConfigTest, WhatAnInterruptedInPlaceWriteLeavesReadsAsTheOldOrTheNewFile) {
    // A write in place (Windows) that stops part-way leaves the old or the new contents followed
    // by blank lines (the room taken first, or the old length not yet cut): both read as they
    // are, and the next write goes on from there.
    const std::string old = "[WINDOW]\r\nX=100\r\nY=2\r\n[WINSIZE]\r\nWIDTH=400\r\n";
    const std::string now = "[WINDOW]\r\nX=7\r\nY=2\r\n[WINSIZE]\r\nWIDTH=400\r\n";
    const struct {
        std::string contents;
        const char* x;
    } cases[] = {
        {old + std::string(3, '\n'), "100"},
        {now + std::string(2, '\n'), "7"},
        {"[WINDOW]\r\nX=100" + std::string(5, '\n'), "100"},  // an old file without a last line end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        env.WriteIni(c.contents);
        IniFile file(env.iniPath);
        EXPECT_EQ(file.ReadString("WINDOW", "X", "?"), c.x);
        EXPECT_EQ(file.ReadString("WINSIZE", "WIDTH", "400"), "400");
        file.WriteString("WINSIZE", "HEIGHT", "300");
        EXPECT_EQ(file.ReadString("WINDOW", "X", "?"), c.x);
        EXPECT_EQ(file.ReadString("WINSIZE", "HEIGHT", "?"), "300");
    }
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

#ifndef _WIN32
// Runs `check` in a child process as the unprivileged user "nobody" when this process is root,
// which would ignore permission bits, and as this user otherwise; returns the child's result
// (0 when every check held, else the number of the one that failed), or -1 when it did not end
// normally.
int RunUnprivileged(const std::function<int()>& check) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 ||
                               setuid(65534) != 0)) {
            _exit(100);
        }
        int result = 101;
        try {
            result = check();
        } catch (...) {
            result = 102;
        }
        _exit(result);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ConfigTest, FilesTheUserMayNotReadOrWriteAreRefusedAndKeepTheirBytes) {
    const std::string contents =
        "[LAN]\r\nUSELAN=N\r\n[WINDOW]\r\nX=1\r\nY=2\r\n[WINSIZE]\r\nWIDTH=300\r\nHEIGHT=200\r\n"
        "[WINBORDER]\r\nACTIVE=Y\r\n";
    struct Case {
        const char* name;
        mode_t mode;
        const char* readX;  // what a read of WINDOW/X gives (default "d")
    };
    const Case cases[] = {
        {"read-only", 0444, "1"},
        {"write-only: unreadable, so never replaced", 0200, "d"},
        {"no permissions at all", 0000, "d"},
    };
    // The child, as another user, must be able to reach the directory and make files in it.
    std::filesystem::permissions(env.directory, std::filesystem::perms::all);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        env.WriteIni(contents);
        ASSERT_EQ(chmod(env.iniPath.c_str(), c.mode), 0);
        const std::string path = env.iniPath;
        const int result = RunUnprivileged([&] {
            IniFile file(path);
            if (file.ReadString("WINDOW", "X", "d") != c.readX) return 1;
            if (file.ReadString("WINDOW", "MISSING", "d") != "d") return 2;
            try {
                file.WriteString("WINDOW", "X", "5");
            } catch (const AppError& error) {
                return error.Message() == "Unable to write to " + path ? 0 : 3;
            }
            return 4;  // the write was not refused
        });
        EXPECT_EQ(result, 0);
        chmod(env.iniPath.c_str(), 0644);
        EXPECT_EQ(env.ReadIni(), contents);
        // Only the file itself is in the directory: no temporary was left.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(env.directory),
                                std::filesystem::directory_iterator()), 1);
    }
}

TEST_F(ConfigTest, AWriteThroughASymbolicLinkChangesTheFileItNamesAndKeepsTheLink) {
    namespace fs = std::filesystem;
    const fs::path store = env.directory / "store";
    fs::create_directory(store);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link name -> what it holds
        std::string target;                                       // relative to the directory
        bool targetExists;
    };
    const std::string absolute = (store / "abs.ini").string();
    const Case cases[] = {
        {"relative link", {{"VELQOAlti.INI", "store/real.ini"}}, "store/real.ini", true},
        {"absolute link", {{"VELQOAlti.INI", absolute}}, "store/abs.ini", true},
        {"a chain of two links", {{"VELQOAlti.INI", "hop"}, {"hop", "store/chain.ini"}},
         "store/chain.ini", true},
        {"a link into another directory, relative to it",
         {{"VELQOAlti.INI", "store/inner"}, {"store/inner", "deep.ini"}}, "store/deep.ini", true},
        {"a dangling link: the file it names is made", {{"VELQOAlti.INI", "store/new.ini"}},
         "store/new.ini", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& link : c.links) {
            fs::remove(env.directory / link.first);
            fs::create_symlink(link.second, env.directory / link.first);
        }
        const fs::path target = env.directory / c.target;
        fs::remove(target);
        if (c.targetExists) {
            std::ofstream(target, std::ios::binary) << "; kept\r\n[WINDOW]\r\nX=1\r\n";
        }
        WriteConfigInteger("WINDOW", "X", 42);
        EXPECT_TRUE(fs::is_symlink(env.iniPath));
        for (const auto& link : c.links) {
            EXPECT_EQ(fs::read_symlink(env.directory / link.first).string(), link.second);
        }
        std::ifstream in(target, std::ios::binary);
        const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(after, c.targetExists ? "; kept\r\n[WINDOW]\r\nX=42\r\n" : "[WINDOW]\r\nX=42\r\n");
        EXPECT_EQ(ReadConfigInteger("WINDOW", "X", "0"), 42);
    }
    // A loop of links names no file: refused.
    fs::remove(env.iniPath);
    fs::remove(env.directory / "hop");
    fs::create_symlink("hop", env.iniPath);
    fs::create_symlink("VELQOAlti.INI", env.directory / "hop");
    EXPECT_EQ(ErrorOf([] { WriteConfigInteger("WINDOW", "X", 1); }),
              "EIniFileException: Unable to write to " + env.iniPath);
    EXPECT_TRUE(fs::is_symlink(env.iniPath));
}

TEST_F(ConfigTest, ATemporaryLeftByAWriteThatWasKilledGoesAtTheNextWrite) {
    namespace fs = std::filesystem;
    env.WriteIni("[WINDOW]\r\nX=1\r\n");
    // A real write killed by the file-size limit (SIGXFSZ) half-way through its temporary file.
    std::fflush(nullptr);
    const pid_t writer = fork();
    if (writer == 0) {
        const rlimit limit{16, 16};
        setrlimit(RLIMIT_FSIZE, &limit);
        IniFile(env.iniPath).WriteString("WINDOW", "Y", std::string(100, '7'));
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    // Its temporary, "VELQOAlti.INI.tmp<pid>-<count>", is still there.
    std::string left;
    const std::string prefix = "VELQOAlti.INI.tmp" + std::to_string(writer) + "-";
    for (const auto& entry : fs::directory_iterator(env.directory)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0) left = name;
    }
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(env.ReadIni(), "[WINDOW]\r\nX=1\r\n");

    // Files that only look alike, and a temporary of a writer that still runs (this process),
    // stay.
    const std::vector<std::string> kept = {
        "VELQOAlti.INI.tmp" + std::to_string(getpid()) + "-999999", "VELQOAlti.INI.tmpnotes",
        "VELQOAlti.INI.tmp" + std::to_string(writer) + "-1x", "other.ini.tmp" + std::to_string(writer) + "-1",
        "VELQOAlti.INI.tmp-" + std::to_string(writer) + "-1"};
    for (const std::string& name : kept) std::ofstream(env.directory / name) << "x";

    WriteConfigInteger("WINDOW", "X", 2);
    EXPECT_EQ(env.ReadIni(), "[WINDOW]\r\nX=2\r\n");
    EXPECT_FALSE(fs::exists(env.directory / left));
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(env.directory / name)) << name;
}
#endif

TEST_F(ConfigTest, TheReadOnlyAttributeRefusesTheWrite) {
    env.WriteIni("[WINDOW]\r\nX=1\r\n");
    namespace fs = std::filesystem;
    fs::permissions(env.iniPath, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
#ifdef _WIN32
    // Removing the write permissions sets the read-only attribute, which holds for every user.
    EXPECT_EQ(ErrorOf([] { WriteConfigInteger("WINDOW", "X", 2); }),
              "EIniFileException: Unable to write to " + env.iniPath);
    EXPECT_EQ(env.ReadIni(), "[WINDOW]\r\nX=1\r\n");
#else
    // As a user that permissions bind.
    const std::string path = env.iniPath;
    std::filesystem::permissions(env.directory, std::filesystem::perms::all);
    EXPECT_EQ(RunUnprivileged([&] {
                  try {
                      IniFile(path).WriteString("WINDOW", "X", "2");
                  } catch (const AppError&) {
                      return 0;
                  }
                  return 1;
              }),
              0);
    EXPECT_EQ(env.ReadIni(), "[WINDOW]\r\nX=1\r\n");
#endif
    fs::permissions(env.iniPath, fs::perms::owner_write, fs::perm_options::add);
}

#ifdef _WIN32
TEST_F(ConfigTest, WritesSucceedWhileTheFileIsHeldOpenWithReadAndWriteSharing) {
    struct Case {
        const char* name;
        DWORD access, sharing;
        bool writes;
    };
    const Case cases[] = {
        {"held for reading, sharing reads and writes", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
         true},
        {"held for writing, sharing reads and writes", GENERIC_READ | GENERIC_WRITE,
         FILE_SHARE_READ | FILE_SHARE_WRITE, true},
        {"held for reading, sharing reads only: refused", GENERIC_READ, FILE_SHARE_READ, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = "[WINDOW]\r\nX=100\r\nY=2\r\n[WINSIZE]\r\nWIDTH=400\r\n";
        env.WriteIni(before);
        HANDLE held = CreateFileA(env.iniPath.c_str(), c.access, c.sharing, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        // Shorter, then longer than before: both the cut and the growth happen in place.
        const std::string error = ErrorOf([] {
            WriteConfigInteger("WINDOW", "X", 7);
            WriteConfigInteger("WINSIZE", "HEIGHT", 123456);
        });
        CloseHandle(held);
        if (c.writes) {
            EXPECT_EQ(error, "(none)");
            EXPECT_EQ(env.ReadIni(), "[WINDOW]\r\nX=7\r\nY=2\r\n[WINSIZE]\r\nWIDTH=400\r\nHEIGHT=123456\r\n");
        } else {
            EXPECT_EQ(error, "EIniFileException: Unable to write to " + env.iniPath);
            EXPECT_EQ(env.ReadIni(), before);
        }
    }
}
#endif

}  // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "common/app_error.h"
#include "fakes/fake_window_system.h"
#include "render/lighting.h"
#include "shell/config.h"
#include "shell/gauge_window.h"
#include "shell/keyboard.h"
#include "shell/main_loop.h"
#include "simdata/pressure_knob.h"

namespace {

enum class Mode { Normal, Position, Size };

Mode CurrentMode() {
    EXPECT_FALSE(PositionMode && SizeMode);
    return PositionMode ? Mode::Position : SizeMode ? Mode::Size : Mode::Normal;
}

struct KeyboardTest : ::testing::Test {
    ShellTestEnvironment env;
    FakeWindowSystem& windows = env.windows;

    // The window as the main loop leaves it after the first creation.
    void MakeWindow() {
        RecreatingWindow = true;
        ASSERT_TRUE(CreateGaugeWindow(WindowTitle.c_str(), WindowWidth, WindowHeight, 32, !BorderActive));
        windows.ClearLog();
    }
};

// One pass of ApplyKeyActions: which keys are down, in which mode and with which file, and what
// is in the file, in memory and on the screen afterwards.
struct Script {
    const char* name;
    std::optional<std::string> ini;  // none: no file
    Mode mode;
    std::vector<uint32_t> down;
    std::optional<std::string> iniAfter;  // none: still no file
    int32_t x, y, width, height;          // WindowX ... afterwards
    Mode modeAfter;
    std::vector<uint32_t> stillDown;
    // CreateWindowEx calls as "x,y,width,height", in order.
    std::vector<std::string> creations;
};

TEST_F(KeyboardTest, KeyScriptsAgainstFileGeometryAndModes) {
    using namespace plat;
    const std::string geometry = "[WINDOW]\r\nX=10\r\nY=20\r\n[WINSIZE]\r\nWIDTH=300\r\nHEIGHT=200\r\n";
    const std::vector<Script> scripts = {
        {"position mode, Right from X 10", geometry, Mode::Position, {kVkRight},
         "[WINDOW]\r\nX=11\r\nY=20\r\n[WINSIZE]\r\nWIDTH=300\r\nHEIGHT=200\r\n", 11, 20, 300, 200,
         Mode::Position, {}, {"11,20,300,200"}},
        {"position mode, Left from 0 goes negative", std::nullopt, Mode::Position, {kVkLeft},
         "[WINDOW]\r\nX=-1\r\n", -1, 0, 400, 400, Mode::Position, {}, {"-1,0,400,400"}},
        {"position mode, Up then Down: order Right Left Up Down", geometry, Mode::Position,
         {kVkDown, kVkUp, kVkRight},
         "[WINDOW]\r\nX=11\r\nY=20\r\n[WINSIZE]\r\nWIDTH=300\r\nHEIGHT=200\r\n", 11, 20, 300, 200,
         Mode::Position, {}, {"11,20,300,200", "11,19,300,200", "11,20,300,200"}},
        {"size mode, Up shrinks the height", geometry, Mode::Size, {kVkUp},
         "[WINDOW]\r\nX=10\r\nY=20\r\n[WINSIZE]\r\nWIDTH=300\r\nHEIGHT=199\r\n", 10, 20, 300, 199,
         Mode::Size, {}, {"10,20,300,199"}},
        {"size mode, Right and Down from the defaults", std::nullopt, Mode::Size, {kVkRight, kVkDown},
         "[WINSIZE]\r\nWIDTH=401\r\nHEIGHT=401\r\n", 0, 0, 401, 401, Mode::Size, {},
         {"0,0,401,400", "0,0,401,401"}},
        {"size mode, Left from 0 is not bounded", "[WINSIZE]\r\nWIDTH=0\r\n", Mode::Size, {kVkLeft},
         "[WINSIZE]\r\nWIDTH=-1\r\n", 0, 0, -1, 400, Mode::Size, {}, {"0,0,-1,400"}},
        {"an arrow with no mode does nothing and stays down", geometry, Mode::Normal, {kVkRight, kVkUp},
         geometry, 10, 20, 300, 200, Mode::Normal, {kVkRight, kVkUp}, {}},
        {"F11 with the arrow held steps in the same pass", geometry, Mode::Normal, {kVkF11, kVkDown},
         "[WINDOW]\r\nX=10\r\nY=21\r\n[WINSIZE]\r\nWIDTH=300\r\nHEIGHT=200\r\n", 10, 21, 300, 200,
         Mode::Position, {}, {"10,21,300,200"}},
        {"F11 and F9 together end in size mode after the position step", geometry, Mode::Normal,
         {kVkF11, kVkF9, kVkRight},
         "[WINDOW]\r\nX=11\r\nY=20\r\n[WINSIZE]\r\nWIDTH=300\r\nHEIGHT=200\r\n", 11, 20, 300, 200,
         Mode::Size, {}, {"11,20,300,200"}},
        {"F11 in position mode goes back to normal", geometry, Mode::Position, {kVkF11, kVkLeft},
         geometry, 10, 20, 300, 200, Mode::Normal, {kVkLeft}, {}},
        {"F9 in position mode switches to size", geometry, Mode::Position, {kVkF9}, geometry, 10, 20, 300,
         200, Mode::Size, {}, {}},
        {"F11 in size mode switches to position", geometry, Mode::Size, {kVkF11}, geometry, 10, 20, 300,
         200, Mode::Position, {}, {}},
        {"F9 in size mode goes back to normal", geometry, Mode::Size, {kVkF9}, geometry, 10, 20, 300, 200,
         Mode::Normal, {}, {}},
        {"other keys do nothing", geometry, Mode::Position, {plat::kVkEscape, 'A', 0x79 /* F10 */},
         geometry, 10, 20, 300, 200, Mode::Position, {plat::kVkEscape, 'A', 0x79}, {}},
    };
    for (const Script& s : scripts) {
        SCOPED_TRACE(s.name);
        std::filesystem::remove(env.iniPath);
        if (s.ini) env.WriteIni(*s.ini);
        LoadConfiguration();
        for (bool& key : KeyState) key = false;
        PositionMode = s.mode == Mode::Position;
        SizeMode = s.mode == Mode::Size;
        MakeWindow();

        for (uint32_t key : s.down) KeyState[key] = true;
        ApplyKeyActions();

        if (s.iniAfter) {
            EXPECT_EQ(env.ReadIni(), *s.iniAfter);
        } else {
            EXPECT_FALSE(env.IniExists());
        }
        EXPECT_EQ(WindowX, s.x);
        EXPECT_EQ(WindowY, s.y);
        EXPECT_EQ(WindowWidth, s.width);
        EXPECT_EQ(WindowHeight, s.height);
        EXPECT_EQ(CurrentMode(), s.modeAfter);
        std::vector<uint32_t> down;
        for (uint32_t key = 0; key < 256; ++key) {
            if (KeyState[key]) down.push_back(key);
        }
        std::vector<uint32_t> expectedDown = s.stillDown;
        std::sort(expectedDown.begin(), expectedDown.end());
        EXPECT_EQ(down, expectedDown);

        std::vector<std::string> creations;
        for (const std::string& call : windows.CallsNamed("CreateWindowEx")) {
            // "CreateWindowEx(exstyle,class,title,style,x,y,w,h)": keep the last four fields.
            size_t comma = call.size();
            for (int i = 0; i < 4; ++i) comma = call.rfind(',', comma - 1);
            creations.push_back(call.substr(comma + 1, call.size() - comma - 2));
        }
        EXPECT_EQ(creations, s.creations);
        EXPECT_EQ(windows.CallsNamed("DestroyWindow").size(), s.creations.size());
        // A re-creation clears the guard; without one it stays as the first creation left it.
        EXPECT_EQ(RecreatingWindow, s.creations.empty());
        EXPECT_NE(GaugeWindowHandle, nullptr);
        KillGaugeWindow();
    }
}

// Shift with an arrow steps ten pixels in either mode; the window procedure notes Shift with each
// key-down, so that a later key-down without it steps one pixel again.
TEST_F(KeyboardTest, ShiftedArrowsStepTenPixels) {
    using namespace plat;
    const struct {
        const char* name;
        Mode mode;
        uint32_t arrow;
        bool shift;
        const char* iniAfter;
    } cases[] = {
        {"position, Shift+Right", Mode::Position, kVkRight, true,
         "[WINDOW]\r\nX=20\r\nY=20\r\n[WINSIZE]\r\nWIDTH=300\r\nHEIGHT=200\r\n"},
        {"position, Shift+Up", Mode::Position, kVkUp, true,
         "[WINDOW]\r\nX=10\r\nY=10\r\n[WINSIZE]\r\nWIDTH=300\r\nHEIGHT=200\r\n"},
        {"size, Shift+Left", Mode::Size, kVkLeft, true,
         "[WINDOW]\r\nX=10\r\nY=20\r\n[WINSIZE]\r\nWIDTH=290\r\nHEIGHT=200\r\n"},
        {"size, Down without Shift after a shifted one", Mode::Size, kVkDown, false,
         "[WINDOW]\r\nX=10\r\nY=20\r\n[WINSIZE]\r\nWIDTH=300\r\nHEIGHT=201\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.WriteIni("[WINDOW]\r\nX=10\r\nY=20\r\n[WINSIZE]\r\nWIDTH=300\r\nHEIGHT=200\r\n");
        LoadConfiguration();
        PositionMode = c.mode == Mode::Position;
        SizeMode = c.mode == Mode::Size;
        MakeWindow();
        // A shifted key-down of the same arrow came before: only the last one counts.
        windows.keysDown = {kVkShift};
        GaugeWindowProc(GaugeWindowHandle, kWmKeyDown, c.arrow, 1);
        windows.keysDown.clear();
        if (c.shift) windows.keysDown.insert(kVkShift);
        GaugeWindowProc(GaugeWindowHandle, kWmKeyDown, c.arrow, 1);
        ApplyKeyActions();
        EXPECT_EQ(env.ReadIni(), c.iniAfter);
        EXPECT_FALSE(KeyState[c.arrow]);
        KillGaugeWindow();
    }
}

TEST_F(KeyboardTest, F12FlipsTheBorderWithTheSizeFromTheFileAndThePositionFromMemory) {
    env.WriteIni("[WINDOW]\r\nX=5\r\nY=6\r\n[WINSIZE]\r\nWIDTH=250\r\nHEIGHT=150\r\n");
    LoadConfiguration();
    EXPECT_TRUE(BorderActive);
    WindowX = 33;  // as a move left it in memory
    WindowY = 44;
    WindowWidth = WindowHeight = 999;
    MakeWindow();
    const std::string before = env.ReadIni();

    KeyState[plat::kVkF12] = true;
    ApplyKeyActions();
    EXPECT_FALSE(BorderActive);
    EXPECT_FALSE(KeyState[plat::kVkF12]);
    EXPECT_FALSE(RecreatingWindow);
    EXPECT_EQ(WindowWidth, 250);
    EXPECT_EQ(WindowHeight, 150);
    EXPECT_EQ(windows.CallsNamed("CreateWindowEx"),
              std::vector<std::string>{"CreateWindowEx(0x40000,OpenGl,TAVRO ALTIMETER v1.2 - Freeware  "
                                       "[FSUIPC],0x86000000,33,44,250,150)"});
    EXPECT_EQ(env.ReadIni(), before);  // ACTIVE is not written, nor is the creation's geometry

    windows.ClearLog();
    KeyState[plat::kVkF12] = true;
    ApplyKeyActions();
    EXPECT_TRUE(BorderActive);
    EXPECT_EQ(windows.CallsNamed("CreateWindowEx"),
              std::vector<std::string>{"CreateWindowEx(0x40100,OpenGl,TAVRO ALTIMETER v1.2 - Freeware  "
                                       "[FSUIPC],0x6cf0000,33,44,250,150)"});
    EXPECT_EQ(env.ReadIni(), before);
}

TEST_F(KeyboardTest, AfterAStepMovesAndSizesAreStoredAgain) {
    MakeWindow();
    // Before any keyboard re-creation the guard keeps a move out of the file.
    GaugeWindowProc(GaugeWindowHandle, plat::kWmMove, 0, plat::MakeLParam(54, 73));
    EXPECT_FALSE(env.IniExists());

    PositionMode = true;
    KeyState[plat::kVkRight] = true;
    ApplyKeyActions();
    EXPECT_EQ(env.ReadIni(), "[WINDOW]\r\nX=1\r\n");

    windows.Queue(plat::kWmMove, 0, plat::MakeLParam(54, 73));
    plat::Message message;
    ASSERT_TRUE(windows.PeekMessage(message));
    windows.DispatchMessage(message);
    EXPECT_EQ(env.ReadIni(), "[WINDOW]\r\nX=50\r\nY=50\r\n");
    EXPECT_EQ(WindowX, 50);
}

TEST_F(KeyboardTest, AMalformedStoredNumberRaisesTheConversionError) {
    env.WriteIni("[WINSIZE]\r\nWIDTH=wide\r\n");
    MakeWindow();
    SizeMode = true;
    KeyState[plat::kVkLeft] = true;
    try {
        ApplyKeyActions();
        ADD_FAILURE() << "no error raised";
    } catch (const AppError& error) {
        EXPECT_EQ(error.Message(), "'wide' is not a valid integer value");
    }
}

}  // namespace

namespace {

TEST_F(KeyboardTest, TheKnobKeysStepOncePerKeyDownInEveryMode) {
    using namespace plat;
    const struct {
        const char* name;
        Mode mode;
        std::vector<uint32_t> down;
        std::optional<uint16_t> written;  // from a read-back of 16208
    } cases[] = {
        {"+ of the main keyboard", Mode::Normal, {kVkOemPlus}, 16224},
        {"+ of the keypad", Mode::Normal, {kVkAdd}, 16224},
        {"- of the main keyboard", Mode::Normal, {kVkOemMinus}, 16192},
        {"- of the keypad", Mode::Normal, {kVkSubtract}, 16192},
        {"both + keys in one pass: two steps", Mode::Normal, {kVkOemPlus, kVkAdd}, 16240},
        {"S: the standard setting", Mode::Normal, {kVkS}, kStandardPressureSetting},
        {"S with + in the same pass: steps come first, then standard", Mode::Normal,
         {kVkAdd, kVkS}, kStandardPressureSetting},
        {"in position mode", Mode::Position, {kVkOemPlus}, 16224},
        {"in size mode", Mode::Size, {kVkSubtract}, 16192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetPressureKnob();
        NoteReadBackPressure(16208);
        for (bool& key : KeyState) key = false;
        PositionMode = c.mode == Mode::Position;
        SizeMode = c.mode == Mode::Size;
        MakeWindow();
        for (uint32_t key : c.down) KeyState[key] = true;
        ApplyKeyActions();
        EXPECT_EQ(TakePressureWrite(), c.written);
        // Each entry is put back to up: the next key-down (an auto-repeat too) is the next step.
        for (uint32_t key : c.down) EXPECT_FALSE(KeyState[key]) << key;
        ApplyKeyActions();
        EXPECT_EQ(TakePressureWrite(), std::nullopt);
        // Nothing else happens: no mode change, no re-creation, no file.
        EXPECT_EQ(CurrentMode(), c.mode);
        EXPECT_TRUE(windows.CallsNamed("CreateWindowEx").empty());
        EXPECT_FALSE(env.IniExists());
        KillGaugeWindow();
    }
    ResetPressureKnob();
}

TEST_F(KeyboardTest, AKeyRepeatingAtTheKeyboardsRateStepsOncePerMessage) {
    // The main loop takes one message per pass and then applies the keys: three key-down
    // messages of a held + (the first and two repeats) are three steps.
    ResetPressureKnob();
    NoteReadBackPressure(16208);
    MakeWindow();
    for (int repeat = 0; repeat < 3; ++repeat) {
        GaugeWindowProc(GaugeWindowHandle, plat::kWmKeyDown, plat::kVkOemPlus,
                        repeat == 0 ? 1 : (1 | (1 << 30)));
        ApplyKeyActions();
    }
    GaugeWindowProc(GaugeWindowHandle, plat::kWmKeyUp, plat::kVkOemPlus, 1 | (3 << 30));
    ApplyKeyActions();
    EXPECT_EQ(TakePressureWrite(), 16256);
    KillGaugeWindow();
    ResetPressureKnob();
}

TEST_F(KeyboardTest, PageUpAndPageDownStepTheStoredNightLevelInEveryMode) {
    using namespace plat;
    const std::string geometry = "[WINDOW]\r\nX=10\r\nY=20\r\n[WINSIZE]\r\nWIDTH=300\r\nHEIGHT=200\r\n";
    const struct {
        const char* name;
        const char* display;  // lines of [DISPLAY], or nullptr for none
        Mode mode;
        std::vector<uint32_t> down;
        const char* nightAfter;  // NIGHT in the file afterwards; nullptr: not written
        int level;
        const char* notice;
    } cases[] = {
        {"PageUp from the default", nullptr, Mode::Normal, {kVkPageUp}, "40", 40, "NIGHT 40%"},
        {"PageDown from the default", nullptr, Mode::Normal, {kVkPageDown}, "30", 30, "NIGHT 30%"},
        {"from the file, not from memory", "NIGHT=62\r\n", Mode::Normal, {kVkPageDown}, "57", 57,
         "NIGHT 57%"},
        {"not below 5", "NIGHT=7\r\n", Mode::Position, {kVkPageDown}, "5", 5, "NIGHT 5%"},
        {"not above 100", "NIGHT=100\r\n", Mode::Size, {kVkPageUp}, "100", 100, "NIGHT 100%"},
        {"both in one pass: up, then down", "NIGHT=50\r\n", Mode::Position,
         {kVkPageDown, kVkPageUp}, "50", 50, "NIGHT 50%"},
        {"with the arrows of position mode", nullptr, Mode::Position, {kVkPageUp, kVkRight}, "40",
         40, "NIGHT 40%"},
        {"LIGHTS=N: nothing", "LIGHTS=N\r\n", Mode::Normal, {kVkPageUp, kVkL}, nullptr, 35, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.WriteIni(geometry + (c.display ? std::string("[DISPLAY]\r\n") + c.display : ""));
        LoadConfiguration();
        NightLevelPercent = 35;  // memory may differ from the file: the file counts
        for (bool& key : KeyState) key = false;
        PositionMode = c.mode == Mode::Position;
        SizeMode = c.mode == Mode::Size;
        MakeWindow();
        windows.now += 10 * kLightingNoticeMicroseconds;  // no earlier notice left
        for (uint32_t key : c.down) KeyState[key] = true;
        ApplyKeyActions();
        const std::optional<std::string> night = [&]() -> std::optional<std::string> {
            const auto values = IniFile(env.iniPath).ReadString("DISPLAY", "NIGHT", "(none)");
            if (values == "(none)") return std::nullopt;
            return values;
        }();
        if (c.nightAfter) {
            EXPECT_EQ(night, c.nightAfter);
        } else {
            EXPECT_EQ(night, std::nullopt);
        }
        EXPECT_EQ(NightLevelPercent, c.level);
        EXPECT_EQ(LightingNoticeAt(windows.now), c.notice);
        // The mode and the geometry's keys stay; the lighting keys are put back to up (or,
        // with LIGHTS=N, left as any unused key).
        EXPECT_EQ(CurrentMode(), c.mode);
        EXPECT_EQ(IniFile(env.iniPath).ReadString("WINDOW", "X", ""),
                  c.down.back() == kVkRight ? "11" : "10");
        for (uint32_t key : {kVkPageUp, kVkPageDown, kVkL})
            EXPECT_EQ(KeyState[key], c.nightAfter == nullptr &&
                                         std::find(c.down.begin(), c.down.end(), key) != c.down.end());
        KillGaugeWindow();
    }
}

TEST_F(KeyboardTest, LCyclesTheLightingModeOncePerPressAndShowsItForASecond) {
    env.WriteIni("[DISPLAY]\r\nNIGHT=45\r\n");
    LoadConfiguration();
    MakeWindow();
    const struct { LightingMode mode; const char* notice; } cycle[] = {
        {LightingMode::ForcedNight, "NIGHT 45%"},
        {LightingMode::ForcedDay, "DAY"},
        {LightingMode::FollowSimulator, "LIGHTS: SIM"},
        {LightingMode::ForcedNight, "NIGHT 45%"},
    };
    const std::string before = env.ReadIni();
    for (const Mode mode : {Mode::Normal, Mode::Position, Mode::Size}) {
        PositionMode = mode == Mode::Position;
        SizeMode = mode == Mode::Size;
        CurrentLightingMode = LightingMode::FollowSimulator;
        for (const auto& step : cycle) {
            // A press and two auto-repeats: one step.
            GaugeWindowProc(GaugeWindowHandle, plat::kWmKeyDown, plat::kVkL, 1);
            ApplyKeyActions();
            for (int repeat = 0; repeat < 2; ++repeat) {
                GaugeWindowProc(GaugeWindowHandle, plat::kWmKeyDown, plat::kVkL, 1 | (1 << 30));
                ApplyKeyActions();
            }
            GaugeWindowProc(GaugeWindowHandle, plat::kWmKeyUp, plat::kVkL, 1 | (3 << 30));
            EXPECT_EQ(CurrentLightingMode, step.mode);
            EXPECT_EQ(LightingNoticeAt(windows.now), step.notice);
            EXPECT_EQ(LightingNoticeAt(windows.now + kLightingNoticeMicroseconds - 1), step.notice);
            EXPECT_EQ(LightingNoticeAt(windows.now + kLightingNoticeMicroseconds), "");
            EXPECT_EQ(CurrentMode(), mode);
        }
    }
    // The mode lives in memory only; nothing is made again.
    EXPECT_EQ(env.ReadIni(), before);
    EXPECT_TRUE(windows.CallsNamed("CreateWindowEx").empty());
    CurrentLightingMode = LightingMode::FollowSimulator;
}

TEST_F(KeyboardTest, AMalformedStoredNightLevelRaisesTheConversionError) {
    env.WriteIni("[DISPLAY]\r\nNIGHT=35\r\n");
    LoadConfiguration();
    env.WriteIni("[DISPLAY]\r\nNIGHT=bright\r\n");  // edited while the gauge runs
    MakeWindow();
    KeyState[plat::kVkPageUp] = true;
    try {
        ApplyKeyActions();
        ADD_FAILURE() << "no error raised";
    } catch (const AppError& error) {
        EXPECT_EQ(error.Message(), "'bright' is not a valid integer value");
    }
    KeyState[plat::kVkPageUp] = false;
}

}  // namespace

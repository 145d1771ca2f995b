#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <tuple>

#include "common/app_error.h"
#include "common/app_error.h"
#include "fakes/fake_window_system.h"
#include "platform/file.h"
#include "shell/config.h"
#include "shell/gauge_window.h"
#include "shell/main_loop.h"
#include "simdata/pressure_knob.h"

namespace {

using Box = FakeWindowSystem::Box;

struct GaugeWindowTest : ::testing::Test {
    ShellTestEnvironment env;
    FakeWindowSystem& windows = env.windows;

    // Makes the window as the main loop does, with the guard set.
    void MakeWindow(bool borderless = false) {
        RecreatingWindow = true;
        ASSERT_TRUE(CreateGaugeWindow("Title", 300, 200, 32, borderless));
        windows.ClearLog();
    }
};

const std::vector<std::string> kCreationCalls = {
    "LoadIconFromFile(plane2.ico)",
    "RegisterWindowClass(OpenGl,0x23,0x7700)",
    "CreateWindowEx(0x40100,OpenGl,Title,0x6cf0000,10,20,300,200)",
    "Projection(292,173)",  // the size message sent during creation
    "GetDC(0x1100)",
    "ChoosePixelFormat(0x2200,size=40,version=1,flags=0x25,type=0,color=32,depth=32)",
    "SetPixelFormat(0x2200,7)",
    "CreateContext(0x2200)",
    "MakeCurrent(0x2200,0x3300)",
    "ShowWindow(0x1100,5)",
    "Projection(292,173)",  // the size message sent by showing
    "SetForegroundWindow(0x1100)",
    "SetFocus(0x1100)",
    "InitGauge()",
};

TEST_F(GaugeWindowTest, AFramedWindowIsMadeStepByStep) {
    WindowX = 10;
    WindowY = 20;
    RecreatingWindow = true;
    EXPECT_TRUE(CreateGaugeWindow("Title", 300, 200, 32, false));
    EXPECT_EQ(windows.calls, kCreationCalls);
    EXPECT_TRUE(windows.boxes.empty());
    EXPECT_EQ(GaugeWindowHandle, FakeWindowSystem::WindowHandleValue());
    EXPECT_EQ(GaugeDeviceContext, FakeWindowSystem::DeviceContextValue());
    EXPECT_EQ(GaugeRenderContext, FakeWindowSystem::RenderContextValue());
    EXPECT_TRUE(WindowActive);
    // The guard kept the creation's geometry out of the file.
    EXPECT_FALSE(env.IniExists());
}

TEST_F(GaugeWindowTest, ABorderlessWindowGetsItsProjectionBeforeInitGauge) {
    WindowX = -5;
    WindowY = 7;
    RecreatingWindow = true;
    EXPECT_TRUE(CreateGaugeWindow("Title", 128, 64, 32, true));
    const std::vector<std::string> tail(windows.calls.end() - 4, windows.calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"SetForegroundWindow(0x1100)", "SetFocus(0x1100)",
                                              "Projection(128,64)", "InitGauge()"}));
    EXPECT_EQ(windows.CallsNamed("CreateWindowEx"),
              std::vector<std::string>{"CreateWindowEx(0x40000,OpenGl,Title,0x86000000,-5,7,128,64)"});
}

TEST_F(GaugeWindowTest, AFailedStepReleasesWhatWasMadeAndTellsWhy) {
    struct Case {
        const char* failing;  // the fake call that fails, or InitGauge
        const char* text;
        std::vector<std::string> release;  // calls after the failing one, message box included
    };
    const std::string box = ",Error,0x30)";
    const std::vector<Case> cases = {
        {"CreateWindowEx", "Window creation error.", {"UnregisterWindowClass(OpenGL)"}},
        {"GetDC", "Cant't create a GL device context.",
         {"DestroyWindow(0x1100)", "UnregisterWindowClass(OpenGL)"}},
        {"ChoosePixelFormat", "Cant't Find A Suitable PixelFormat.",
         {"ReleaseDC(0x1100,0x2200)", "DestroyWindow(0x1100)", "UnregisterWindowClass(OpenGL)"}},
        {"SetPixelFormat", "Cant't set PixelFormat.",
         {"ReleaseDC(0x1100,0x2200)", "DestroyWindow(0x1100)", "UnregisterWindowClass(OpenGL)"}},
        {"CreateContext", "Cant't create a GL rendering context.",
         {"ReleaseDC(0x1100,0x2200)", "DestroyWindow(0x1100)", "UnregisterWindowClass(OpenGL)"}},
        {"MakeCurrent", "Cant't activate the GL rendering context.",
         {"MakeCurrent(0x2200,0x0)", "DeleteContext(0x3300)", "ReleaseDC(0x1100,0x2200)",
          "DestroyWindow(0x1100)", "UnregisterWindowClass(OpenGL)"}},
        {"InitGauge", "initialization failed.",
         {"MakeCurrent(0x2200,0x0)", "DeleteContext(0x3300)", "ReleaseDC(0x1100,0x2200)",
          "DestroyWindow(0x1100)", "UnregisterWindowClass(OpenGL)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        windows.ClearLog();
        ShellTestEnvironment::initCalls = 0;
        ShellTestEnvironment::failInitAt = std::string(c.failing) == "InitGauge" ? 1 : 0;
        if (!ShellTestEnvironment::failInitAt) windows.FailNext(c.failing);
        RecreatingWindow = true;
        EXPECT_FALSE(CreateGaugeWindow("Title", 300, 200, 32, false));

        // The calls after the failing one: the release in order, then the box.
        const std::string prefix = std::string(c.failing) + "(";
        auto failed = std::find_if(windows.calls.begin(), windows.calls.end(), [&](const std::string& call) {
            return call.rfind(prefix, 0) == 0;
        });
        ASSERT_NE(failed, windows.calls.end());
        std::vector<std::string> after(failed + 1, windows.calls.end());
        std::vector<std::string> expected = c.release;
        expected.push_back(std::string("MessageBox(0x0,") + c.text + box);
        EXPECT_EQ(after, expected);
        EXPECT_EQ(windows.boxes, (std::vector<Box>{{c.text, "Error", 0x30}}));

        EXPECT_EQ(GaugeWindowHandle, nullptr);
        EXPECT_EQ(GaugeDeviceContext, nullptr);
        EXPECT_EQ(GaugeRenderContext, nullptr);
        EXPECT_FALSE(windows.ClassRegistered());
        EXPECT_EQ(windows.Window(), nullptr);
    }
}

TEST_F(GaugeWindowTest, AClassThatCannotBeRegisteredIsReportedAndNothingIsReleased) {
    windows.FailNext("RegisterWindowClass");
    EXPECT_FALSE(CreateGaugeWindow("Title", 300, 200, 32, false));
    EXPECT_EQ(windows.calls.back(),
              "MessageBox(0x0,Failed To Register The Window Class.,Error,0x10)");
    EXPECT_EQ(windows.boxes, (std::vector<Box>{{"Failed To Register The Window Class.", "Error", 0x10}}));
    EXPECT_TRUE(windows.CallsNamed("UnregisterWindowClass").empty());
    EXPECT_TRUE(windows.CallsNamed("CreateWindowEx").empty());
}

TEST_F(GaugeWindowTest, AnIconThatCannotBeLoadedRaisesTheFileError) {
    windows.FailNext("LoadIconFromFile");
    try {
        CreateGaugeWindow("Title", 300, 200, 32, false);
        ADD_FAILURE() << "no error raised";
    } catch (const AppError& error) {
        EXPECT_EQ(error.Kind(), "EFOpenError");
        EXPECT_EQ(error.Message(), "Cannot open file \"" + plat::CurrentDirectory() +
                                       plat::PathSeparator() + "plane2.ico\".");
    }
    EXPECT_EQ(windows.calls, std::vector<std::string>{"LoadIconFromFile(plane2.ico)"});
}

TEST_F(GaugeWindowTest, ReleaseReportsEveryFailureAndGoesOn) {
    MakeWindow();
    for (const char* name : {"MakeCurrent", "DeleteContext", "ReleaseDC", "DestroyWindow",
                             "UnregisterWindowClass"}) {
        windows.FailNext(name);
    }
    KillGaugeWindow();
    EXPECT_EQ(windows.boxes, (std::vector<Box>{
                                 {"Release of DC and RC failed.", " Shutdown Error", 0x10},
                                 {"Release of Rendering Context failed.", " Shutdown Error", 0x10},
                                 {"Release of Device Context failed.", " Shutdown Error", 0x10},
                                 {"Could not release hWnd.", " Shutdown Error", 0x10},
                                 {"Could Not Unregister Class.", "SHUTDOWN ERROR", 0x40},
                             }));
    EXPECT_EQ(GaugeWindowHandle, nullptr);
    EXPECT_EQ(GaugeDeviceContext, nullptr);
    EXPECT_EQ(GaugeRenderContext, nullptr);
}

TEST_F(GaugeWindowTest, KillTwiceReleasesNothingTheSecondTimeAndReportsOnlyTheClass) {
    MakeWindow();
    KillGaugeWindow();
    EXPECT_EQ(windows.calls, (std::vector<std::string>{
                                 "MakeCurrent(0x2200,0x0)", "DeleteContext(0x3300)",
                                 "ReleaseDC(0x1100,0x2200)", "DestroyWindow(0x1100)",
                                 "UnregisterWindowClass(OpenGL)"}));
    EXPECT_TRUE(windows.boxes.empty());
    windows.ClearLog();
    KillGaugeWindow();
    EXPECT_EQ(windows.calls, (std::vector<std::string>{
                                 "UnregisterWindowClass(OpenGL)",
                                 "MessageBox(0x0,Could Not Unregister Class.,SHUTDOWN ERROR,0x40)"}));
}

// --- the window procedure --------------------------------------------------------------------

plat::LResult Send(uint32_t message, plat::WParam wParam, plat::LParam lParam) {
    return GaugeWindowProc(FakeWindowSystem::WindowHandleValue(), message, wParam, lParam);
}

TEST_F(GaugeWindowTest, ScreenSaverAndMonitorPowerRequestsAreSwallowed) {
    const struct {
        plat::WParam command;
        bool swallowed;
    } cases[] = {{plat::kScScreenSave, true}, {plat::kScMonitorPower, true}, {plat::kScClose, false},
                 {plat::kScScreenSave + 1, false}, {0xF172, false}};
    for (const auto& c : cases) {
        windows.ClearLog();
        const plat::LResult result = Send(plat::kWmSysCommand, c.command, 0);
        EXPECT_EQ(result, c.swallowed ? 0 : 0x5A) << c.command;
        EXPECT_EQ(windows.CallsNamed("DefWindowProc").size(), c.swallowed ? 0u : 1u) << c.command;
    }
}

TEST_F(GaugeWindowTest, MovesAreStoredOnlyWhileTheGuardIsClear) {
    struct Case {
        uint16_t x, y;  // client position as WM_MOVE reports it
        const char* storedX;
        const char* storedY;
    };
    // Frame 4, caption 19: the stored position is the frame's top-left.
    const Case cases[] = {
        {104, 73, "100", "50"},
        {4, 23, "0", "0"},
        {2, 10, "0", "0"},              // left of and above the screen edge: below 0
        {0xFFF0, 0xFFFE, "0", "0"},     // a negative position read as unsigned: beyond 32768
        {32772, 32791, "32768", "32768"},  // exactly 32768 is kept
        {32773, 32792, "0", "0"},
    };
    RecreatingWindow = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        EXPECT_EQ(Send(plat::kWmMove, 0, plat::MakeLParam(c.x, c.y)), 0);
        EXPECT_EQ(ConfigFile->ReadString("WINDOW", "X", "?"), c.storedX);
        EXPECT_EQ(ConfigFile->ReadString("WINDOW", "Y", "?"), c.storedY);
        // Read back into memory.
        EXPECT_EQ(WindowX, std::stoi(c.storedX));
        EXPECT_EQ(WindowY, std::stoi(c.storedY));
    }

    std::filesystem::remove(env.iniPath);
    RecreatingWindow = true;
    Send(plat::kWmMove, 0, plat::MakeLParam(104, 73));
    EXPECT_FALSE(env.IniExists());
}

TEST_F(GaugeWindowTest, SizesSetTheProjectionAlwaysAndStoreTheOuterSizeWhileTheGuardIsClear) {
    struct Case {
        const char* name;
        bool guard;
        plat::WParam kind;
        uint16_t width, height;
        std::optional<plat::FrameExtents> frame;  // none: the fake's frame of 4, 23, 4, 4
        std::pair<int, int> projection;
        const char* ini;  // the whole file afterwards; empty: no file
    };
    const Case cases[] = {
        {"framed: client plus frame and caption", false, plat::kSizeRestored, 292, 173, std::nullopt,
         {292, 173}, "[WINSIZE]\r\nWIDTH=300\r\nHEIGHT=200\r\n"},
        {"a frame unlike the metrics (a window manager's)", false, plat::kSizeRestored, 398, 375,
         plat::FrameExtents{1, 20, 1, 5}, {398, 375}, "[WINSIZE]\r\nWIDTH=400\r\nHEIGHT=400\r\n"},
        {"without border: the client size", false, plat::kSizeRestored, 300, 200, plat::FrameExtents{},
         {300, 200}, "[WINSIZE]\r\nWIDTH=300\r\nHEIGHT=200\r\n"},
        {"the largest words", false, plat::kSizeRestored, 65535, 40000, std::nullopt, {65535, 40000},
         "[WINSIZE]\r\nWIDTH=65543\r\nHEIGHT=40027\r\n"},
        // Minimised: the projection still follows, nothing is stored.
        {"minimised", false, plat::kSizeMinimized, 0, 0, std::nullopt, {0, 1}, ""},
        {"guarded", true, plat::kSizeRestored, 292, 173, std::nullopt, {292, 173}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(env.iniPath);
        ShellTestEnvironment::projections.clear();
        windows.frameExtents = c.frame;
        RecreatingWindow = c.guard;
        EXPECT_EQ(Send(plat::kWmSize, c.kind, plat::MakeLParam(c.width, c.height)), 0);
        EXPECT_EQ(ShellTestEnvironment::projections, (std::vector<std::pair<int, int>>{c.projection}));
        EXPECT_EQ(env.IniExists() ? env.ReadIni() : "", c.ini);
    }
}

TEST_F(GaugeWindowTest, AMinimisedWindowStoresNothingAndARestoredOneItsPlaceAgain) {
    env.WriteIni("[WINDOW]\r\nX=100\r\nY=50\r\n[WINSIZE]\r\nWIDTH=300\r\nHEIGHT=200\r\n");
    const std::string before = env.ReadIni();
    RecreatingWindow = false;
    // What Win32 sends on minimising: a move off the screen and a size of 0 by 0, while IsIconic
    // already holds.
    windows.minimized = true;
    const uint16_t off = static_cast<uint16_t>(-32000);
    EXPECT_EQ(Send(plat::kWmMove, 0, plat::MakeLParam(off, off)), 0);
    EXPECT_EQ(Send(plat::kWmSize, plat::kSizeMinimized, 0), 0);
    // Some systems report the minimised size as a plain size change.
    EXPECT_EQ(Send(plat::kWmSize, plat::kSizeRestored, 0), 0);
    EXPECT_EQ(env.ReadIni(), before);
    // Closed while minimised, the next start opens where the window was.
    LoadConfiguration();
    EXPECT_EQ(std::make_tuple(WindowX, WindowY, WindowWidth, WindowHeight),
              std::make_tuple(100, 50, 300, 200));
    // Restored, the window reports its place and size again.
    windows.minimized = false;
    Send(plat::kWmMove, 0, plat::MakeLParam(124, 93));
    Send(plat::kWmSize, plat::kSizeRestored, plat::MakeLParam(292, 173));
    EXPECT_EQ(env.ReadIni(), "[WINDOW]\r\nX=120\r\nY=70\r\n[WINSIZE]\r\nWIDTH=300\r\nHEIGHT=200\r\n");
}

TEST_F(GaugeWindowTest, AWindowMadeWithTheGuardClearStoresItsSizeThenItsPlace) {
    // What the fake can show: a creation while the guard is clear stores the window's size and
    // then its place, from the messages the creation sends. That the stored numbers are the
    // geometry the window was made with rests on the real window systems' frames, which the
    // fake only imitates: tests/e2e/test_window.py starts the real gauge from stored geometry
    // and finds the window there.
    for (bool borderless : {false, true}) {
        SCOPED_TRACE(borderless ? "without border" : "framed");
        std::filesystem::remove(env.iniPath);
        WindowX = 130;
        WindowY = 70;
        RecreatingWindow = false;
        ASSERT_TRUE(CreateGaugeWindow("Title", 360, 330, 32, borderless));
        KillGaugeWindow();
        EXPECT_TRUE(std::regex_match(env.ReadIni(),
                                     std::regex("\\[WINSIZE\\]\r\nWIDTH=-?\\d+\r\nHEIGHT=-?\\d+\r\n\r\n"
                                                "\\[WINDOW\\]\r\nX=-?\\d+\r\nY=-?\\d+\r\n")))
            << env.ReadIni();
    }
}

TEST_F(GaugeWindowTest, AnErrorInTheProcedureIsKeptUntilControlIsBack) {
    // A directory where the file should be makes the write of a move fail.
    std::filesystem::create_directory(env.iniPath);
    RecreatingWindow = false;
    EXPECT_EQ(Send(plat::kWmMove, 0, plat::MakeLParam(104, 73)), 0);  // nothing escapes
    EXPECT_EQ(Send(plat::kWmSize, 0, plat::MakeLParam(10, 10)), 0);    // a second error is dropped
    try {
        RaisePendingWindowError();
        ADD_FAILURE() << "no error raised";
    } catch (const AppError& error) {
        EXPECT_EQ(error.Kind(), "EIniFileException");
        EXPECT_EQ(error.Message(), "Unable to write to " + env.iniPath);
    }
    EXPECT_NO_THROW(RaisePendingWindowError());
}

TEST_F(GaugeWindowTest, ActivationTracksOnlyTheMinimisedState) {
    const struct {
        uint16_t state, minimised;
        bool active;
    } steps[] = {
        {plat::kWaInactive, 0, true},  // losing the focus keeps drawing
        {plat::kWaActive, 1, false},   // minimised
        {plat::kWaInactive, 1, false},
        {plat::kWaActive, 0, true},    // restored
    };
    for (const auto& step : steps) {
        EXPECT_EQ(Send(plat::kWmActivate, plat::MakeWParam(step.state, step.minimised), 0), 0);
        EXPECT_EQ(WindowActive, step.active) << step.state << "," << step.minimised;
    }
}

TEST_F(GaugeWindowTest, CloseAsksForTheQuitMessageAndKeysAreRecorded) {
    EXPECT_EQ(Send(plat::kWmClose, 0, 0), 0);
    EXPECT_EQ(windows.calls, std::vector<std::string>{"PostQuitMessage(0)"});

    EXPECT_EQ(Send(plat::kWmKeyDown, plat::kVkF11, 0), 0);
    EXPECT_TRUE(KeyState[plat::kVkF11]);
    EXPECT_EQ(Send(plat::kWmKeyUp, plat::kVkF11, 0), 0);
    EXPECT_FALSE(KeyState[plat::kVkF11]);
    Send(plat::kWmKeyDown, 0x1234, 0);  // no such key: ignored

    windows.ClearLog();
    EXPECT_EQ(Send(plat::kWmChar, 'a', 0), 0x5A);
    EXPECT_EQ(Send(plat::kWmSysKeyDown, 0x73, 0), 0x5A);  // Alt+F4 goes to the default processing
    EXPECT_EQ(windows.calls.size(), 2u);
}

// An auto-repeat key-down (lParam bit 30: the key was down before) counts for the arrows and
// the knob's keys, as every key-down does, but not for the three toggles: one press of F12, F11
// or F9 toggles once however long it is held (or when its key-up never comes).
TEST_F(GaugeWindowTest, TheTogglesTakeAPressAndNotItsRepeats) {
    constexpr plat::LParam kRepeat = 1 | (plat::LParam{1} << 30);
    const struct {
        uint32_t key;
        bool repeatCounts;
    } cases[] = {
        {plat::kVkF12, false}, {plat::kVkF11, false}, {plat::kVkF9, false},
        {plat::kVkRight, true}, {plat::kVkDown, true}, {plat::kVkOemPlus, true}, {plat::kVkEscape, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        KeyState[c.key] = false;
        Send(plat::kWmKeyDown, c.key, kRepeat);
        EXPECT_EQ(KeyState[c.key], c.repeatCounts);
        Send(plat::kWmKeyDown, c.key, 1);
        EXPECT_TRUE(KeyState[c.key]);
        KeyState[c.key] = false;
    }
}

TEST_F(GaugeWindowTest, TheWheelTurnsTheKnobOnlyOverTheClientArea) {
    WindowX = 10;
    WindowY = 20;
    MakeWindow();  // framed, outer 10,20 300 x 200: the client area is 14..305 by 43..215
    const auto wheel = [](int distance) {
        return plat::MakeWParam(0, static_cast<uint16_t>(static_cast<int16_t>(distance)));
    };
    const auto at = [](int x, int y) {
        return plat::MakeLParam(static_cast<uint16_t>(static_cast<int16_t>(x)),
                                static_cast<uint16_t>(static_cast<int16_t>(y)));
    };
    const struct {
        const char* name;
        int distance, x, y;
        std::optional<uint16_t> written;
    } cases[] = {
        {"a notch up in the middle", 120, 150, 100, 16224},
        {"two notches down", -240, 150, 100, 16176},
        {"the client area's top-left pixel", 120, 14, 43, 16224},
        {"its bottom-right pixel", 120, 305, 215, 16224},
        {"on the caption", 120, 150, 30, std::nullopt},
        {"right of the window", 120, 306, 100, std::nullopt},
        {"left of the screen (a negative position)", 120, -5, 100, std::nullopt},
    };
    for (const auto& c : cases) {
        ResetPressureKnob();
        NoteReadBackPressure(16208);
        windows.ClearLog();
        EXPECT_EQ(Send(plat::kWmMouseWheel, wheel(c.distance), at(c.x, c.y)), 0) << c.name;
        EXPECT_EQ(TakePressureWrite(), c.written) << c.name;
        EXPECT_TRUE(windows.CallsNamed("DefWindowProc").empty()) << c.name;
    }
    // A minimised window is under no cursor.
    ResetPressureKnob();
    NoteReadBackPressure(16208);
    windows.minimized = true;
    Send(plat::kWmMouseWheel, wheel(120), at(150, 100));
    EXPECT_EQ(TakePressureWrite(), std::nullopt);
    ResetPressureKnob();
}

TEST_F(GaugeWindowTest, RecreateMakesTheWindowAgainUnderTheGuardAndClearsIt) {
    WindowX = 3;
    WindowY = 4;
    BorderActive = false;
    WindowTitle = "Again";
    MakeWindow();
    RecreateGaugeWindow(150, 90);
    EXPECT_FALSE(RecreatingWindow);
    EXPECT_EQ(windows.CallsNamed("CreateWindowEx"),
              std::vector<std::string>{"CreateWindowEx(0x40000,OpenGl,Again,0x86000000,3,4,150,90)"});
    EXPECT_EQ(windows.CallsNamed("DestroyWindow").size(), 1u);
    EXPECT_FALSE(env.IniExists());
    EXPECT_EQ(GaugeWindowHandle, FakeWindowSystem::WindowHandleValue());
}

}  // namespace

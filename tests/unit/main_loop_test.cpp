#include <gtest/gtest.h>

#include <regex>

#include "fakes/fake_socket_layer.h"
#include "fakes/fake_window_system.h"
#include "net/QxDataExchange_0.h"
#include "net/QxTcpIpcUdp_0.h"
#include "render/frame.h"
#include "render/lighting.h"
#include "shell/config.h"
#include "shell/gauge_window.h"
#include "shell/keyboard.h"
#include "shell/main_loop.h"
#include "simdata/query.h"

namespace {

struct MainLoopTest : ::testing::Test {
    ShellTestEnvironment env;
    FakeWindowSystem& windows = env.windows;

    // A port on 127.0.0.1 where nothing listens any more.
    static std::string RefusedPort() {
        EnsureSocketLibrary();
        LoopbackPeer peer;
        peer.StopListening();
        return peer.PortText();
    }

    ~MainLoopTest() override {
        delete DataClient;
        DataClient = nullptr;
        delete DataExchange;
        DataExchange = nullptr;
        NetworkMode = false;
    }

    // The loop's own calls: messages, frames, swaps and titles.
    std::vector<std::string> LoopCalls() const {
        std::vector<std::string> result;
        for (const std::string& call : windows.calls) {
            for (const char* name : {"PeekMessage(", "TranslateMessage(", "DispatchMessage(", "DrawFrame",
                                     "SwapBuffers(", "SetWindowText("}) {
                if (call.rfind(name, 0) == 0) result.push_back(call);
            }
        }
        return result;
    }
};

const std::string kPeek = "PeekMessage()";
const std::string kSwap = "SwapBuffers(0x2200)";
const std::string kFrame = "DrawFrameFsuipc()";

TEST_F(MainLoopTest, OneMessagePerPassAndFramesOnlyWhenTheQueueIsEmpty) {
    windows.Queue(plat::kWmKeyDown, 'A');
    windows.Queue(plat::kWmKeyUp, 'A');
    ShellTestEnvironment::stopAtFrame = 2;  // the second frame routine asks to stop
    RunMainLoop();
    EXPECT_EQ(LoopCalls(), (std::vector<std::string>{
                               kPeek, "TranslateMessage(0x100)", "DispatchMessage(0x100)",
                               kPeek, "TranslateMessage(0x101)", "DispatchMessage(0x101)",
                               kPeek, kFrame, kSwap,
                               kPeek, kFrame,  // false: no swap, and the loop ends
                           }));
    // The window was made with the FSUIPC title and released at the end.
    EXPECT_EQ(windows.CallsNamed("CreateWindowEx"),
              std::vector<std::string>{"CreateWindowEx(0x40100,OpenGl,TAVRO ALTIMETER v1.2 - Freeware  "
                                       "[FSUIPC],0x6cf0000,0,0,400,400)"});
    EXPECT_EQ(windows.calls.back(), "UnregisterWindowClass(OpenGL)");
    EXPECT_EQ(GaugeWindowHandle, nullptr);
    EXPECT_TRUE(RecreatingWindow);  // not cleared after the first creation
    EXPECT_FALSE(env.IniExists());
}

TEST_F(MainLoopTest, ALightingKeysNoticeGoesWithTheFramesForASecond) {
    // Each frame takes 0.1 s of the fake's clock; L is taken in the first pass, at the time of
    // the first frame: the first ten frames show its notice, the ones after it none.
    static std::vector<std::string> notices;
    static FakeWindowSystem* fake;
    notices.clear();
    fake = &windows;
    DrawFrameFsuipcHook = [](GaugeModes modes) {
        notices.push_back(modes.notice);
        fake->now += 100000;
        return ++ShellTestEnvironment::frameCalls != 14;
    };
    LightingEnabled = true;
    NightLevelPercent = 35;
    CurrentLightingMode = LightingMode::FollowSimulator;
    windows.Queue(plat::kWmKeyDown, plat::kVkL, 1);
    RunMainLoop();
    std::vector<std::string> expected(10, "NIGHT 35%");
    expected.resize(14);
    EXPECT_EQ(notices, expected);
    EXPECT_EQ(CurrentLightingMode, LightingMode::ForcedNight);
    CurrentLightingMode = LightingMode::FollowSimulator;
}

TEST_F(MainLoopTest, ACloseRequestEndsThePassThatTakesTheQuitMessage) {
    windows.Queue(plat::kWmClose);
    windows.Queue(plat::kWmKeyDown, 'B');  // the quit message comes after what is already queued
    RunMainLoop();
    EXPECT_EQ(LoopCalls(), (std::vector<std::string>{
                               kPeek, "TranslateMessage(0x10)", "DispatchMessage(0x10)",
                               kPeek, "TranslateMessage(0x100)", "DispatchMessage(0x100)",
                               kPeek,  // WM_QUIT: neither translated nor dispatched, no frame
                           }));
    EXPECT_EQ(windows.calls.back(), "UnregisterWindowClass(OpenGL)");
    EXPECT_EQ(ShellTestEnvironment::frameCalls, 0);
}

TEST_F(MainLoopTest, WhileMinimisedNothingIsDrawnButBuffersAreSwapped) {
    windows.Queue(plat::kWmActivate, plat::MakeWParam(plat::kWaActive, 1));
    windows.quitAfterPeeks = 4;
    RunMainLoop();
    EXPECT_EQ(LoopCalls(), (std::vector<std::string>{
                               kPeek, "TranslateMessage(0x6)", "DispatchMessage(0x6)",
                               kPeek, kSwap, kPeek, kSwap, kPeek}));
    EXPECT_EQ(ShellTestEnvironment::frameCalls, 0);
}

TEST_F(MainLoopTest, EscapeEndsThePassAfterItsKeyActionsAndReconnection) {
    NetworkMode = true;
    ServerAddress = "127.0.0.1";
    ServerPort = RefusedPort();
    DataClient = new TQxTcpBlockClient();
    DataExchange = new TQxDataExchange();
    KeyState[plat::kVkF11] = true;  // recorded before this pass
    windows.Queue(plat::kWmKeyDown, plat::kVkEscape);
    windows.Queue(plat::kWmKeyDown, 'C');
    RunMainLoop();
    EXPECT_EQ(LoopCalls(), (std::vector<std::string>{
                               kPeek, "TranslateMessage(0x100)", "DispatchMessage(0x100)",
                               "SetWindowText(0x1100,TAVRO ALTIMETER v1.2 - [CONNECTING...])"}));
    EXPECT_TRUE(PositionMode);          // the key actions of that pass ran
    EXPECT_TRUE(KeyState[plat::kVkEscape]);  // the Escape entry is not cleared
    EXPECT_EQ(windows.Waiting(), 1u);   // the next message was not taken
    EXPECT_EQ(windows.calls.back(), "UnregisterWindowClass(OpenGL)");
    // A client that is not connected is left for the next creation.
    EXPECT_NE(DataClient, nullptr);
    EXPECT_EQ(windows.CallsNamed("CreateWindowEx"),
              std::vector<std::string>{"CreateWindowEx(0x40100,OpenGl,TAVRO ALTIMETER v1.2 - Freeware "
                                       "[NETWORK],0x6cf0000,0,0,400,400)"});
}

TEST_F(MainLoopTest, NetworkModeTriesToReconnectInEveryPass) {
    NetworkMode = true;
    ServerAddress = "127.0.0.1";
    ServerPort = RefusedPort();
    DataClient = new TQxTcpBlockClient();
    ShellTestEnvironment::stopAtFrame = 2;
    RunMainLoop();
    const std::string connecting = "SetWindowText(0x1100,TAVRO ALTIMETER v1.2 - [CONNECTING...])";
    EXPECT_EQ(LoopCalls(), (std::vector<std::string>{kPeek, "DrawFrameNetwork()", kSwap, connecting, kPeek,
                                                     "DrawFrameNetwork()", connecting}));
}

TEST_F(MainLoopTest, AReconnectionThatSucceedsShowsTheNetworkTitleAndTheClientGoesWithTheWindow) {
    EnsureSocketLibrary();
    LoopbackPeer server;
    NetworkMode = true;
    ServerAddress = "127.0.0.1";
    ServerPort = server.PortText();
    DataClient = new TQxTcpBlockClient();
    DataExchange = new TQxDataExchange();
    ShellTestEnvironment::stopAtFrame = 1;
    RunMainLoop();
    EXPECT_EQ(LoopCalls(), (std::vector<std::string>{
                               kPeek, "DrawFrameNetwork()",
                               "SetWindowText(0x1100,TAVRO ALTIMETER v1.2 - [CONNECTING...])",
                               "SetWindowText(0x1100,TAVRO ALTIMETER v1.2 - [NETWORK])"}));
    EXPECT_TRUE(server.Accept());
    // The release at the end took the connected client and its data exchange.
    EXPECT_EQ(DataClient, nullptr);
    EXPECT_EQ(DataExchange, nullptr);
}

TEST_F(MainLoopTest, AFailedFirstCreationSkipsTheLoop) {
    windows.Fail("CreateWindowEx");
    RunMainLoop();
    EXPECT_TRUE(LoopCalls().empty());
    EXPECT_EQ(windows.boxes.size(), 1u);
    EXPECT_EQ(windows.boxes[0].text, "Window creation error.");
}

TEST_F(MainLoopTest, AFailedRecreationEndsTheLoopWithoutAnotherRelease) {
    ShellTestEnvironment::failInitAt = 2;  // the border toggle's creation fails
    KeyState[plat::kVkF12] = true;
    RunMainLoop();
    EXPECT_EQ(LoopCalls(), (std::vector<std::string>{kPeek, kFrame, kSwap}));
    EXPECT_EQ(windows.boxes, (std::vector<FakeWindowSystem::Box>{{"initialization failed.", "Error", 0x30}}));
    EXPECT_EQ(windows.calls.back(), "MessageBox(0x0,initialization failed.,Error,0x30)");
    EXPECT_EQ(GaugeWindowHandle, nullptr);
}

// --- the program entry and the report of an unhandled error ----------------------------------

TEST(ErrorReport, FormatsKindModuleAddressAndMessage) {
    const struct {
        const char* kind;
        uintptr_t address;
        const char* message;
        const char* text;
    } cases[] = {
        {"EConvertError", 0x1234, "'abc' is not a valid integer value",
         "Exception EConvertError in module prog.exe at 00001234.\r\n'abc' is not a valid integer value.\r\n"},
        {"Exception", 0xABCDEF, "Server-address not set.",
         "Exception Exception in module prog.exe at 00ABCDEF.\r\nServer-address not set.\r\n"},
        // Only the low 32 bits of a 64-bit address are shown; an empty message gets no period.
        {"EIniFileException", static_cast<uintptr_t>(0x1234567890ull), "",
         "Exception EIniFileException in module prog.exe at 34567890.\r\n\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatErrorReport(c.kind, "prog.exe", c.address, c.message), c.text);
    }
}

struct ProgramTest : MainLoopTest {};

TEST_F(ProgramTest, AnOrdinaryEndGivesStatusZero) {
    env.WriteIni("[WINDOW]\r\nX=12\r\nY=34\r\n[WINBORDER]\r\nACTIVE=N\r\n");
    RecreatingWindow = false;
    windows.Queue(plat::kWmClose);
    EXPECT_EQ(RunProgram(), 0);
    EXPECT_EQ(windows.calls.front(), "SetApplicationIcon(plane2.ico)");
    EXPECT_EQ(windows.CallsNamed("CreateWindowEx"),
              std::vector<std::string>{"CreateWindowEx(0x40000,OpenGl,TAVRO ALTIMETER v1.2 - Freeware  "
                                       "[FSUIPC],0x86000000,12,34,400,400)"});
    EXPECT_TRUE(windows.boxes.empty());
}

TEST_F(ProgramTest, AnUnhandledErrorIsReportedWithStatusOne) {
    const std::string module = "unit_tests(\\.exe)?";
    struct Case {
        const char* ini;
        const char* failing;  // fake call made to fail
        std::string text;     // pattern of the box text
    };
    const Case cases[] = {
        {"[WINDOW]\r\nX=abc\r\n", "",
         "Exception EConvertError in module " + module +
             " at [0-9A-F]{8}\\.\r\n'abc' is not a valid integer value\\.\r\n"},
        {"", "SetApplicationIcon",
         "Exception EFOpenError in module " + module + " at [0-9A-F]{8}\\.\r\nCannot open file \".*plane2\\.ico\"\\.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        windows.ClearLog();
        env.WriteIni(c.ini);
        if (*c.failing) windows.FailNext(c.failing);
        EXPECT_EQ(RunProgram(), 1);
        ASSERT_EQ(windows.boxes.size(), 1u);
        EXPECT_EQ(windows.boxes[0].caption, "Application Error");
        EXPECT_EQ(windows.boxes[0].flags, plat::kMbTaskModal | plat::kMbIconError);
        EXPECT_TRUE(std::regex_match(windows.boxes[0].text, std::regex(c.text))) << windows.boxes[0].text;
        EXPECT_TRUE(windows.CallsNamed("CreateWindowEx").empty());
    }
}

TEST_F(ProgramTest, AnErrorInsideTheWindowProcedureEndsTheProgramWithTheReport) {
    // After a keyboard step the guard is clear; then the window manager moves the window (the
    // move arrives inside PeekMessage) while the file has been edited by hand.
    windows.Queue(plat::kWmKeyDown, plat::kVkF11);
    windows.Queue(plat::kWmKeyDown, plat::kVkRight);
    windows.atPeek[3] = [this] {
        env.WriteIni("[WINDOW]\r\nX=1\r\n[WINSIZE]\r\nWIDTH=abc\r\n");
        windows.SendNow(plat::kWmMove, 0, plat::MakeLParam(54, 73));
    };
    EXPECT_EQ(RunProgram(), 1);
    ASSERT_EQ(windows.boxes.size(), 1u);
    EXPECT_EQ(windows.boxes[0].caption, "Application Error");
    EXPECT_TRUE(std::regex_match(windows.boxes[0].text,
                                 std::regex("Exception EConvertError in module .* at [0-9A-F]{8}\\.\r\n"
                                            "'abc' is not a valid integer value\\.\r\n")))
        << windows.boxes[0].text;
    EXPECT_EQ(env.ReadIni(), "[WINDOW]\r\nX=50\r\nY=50\r\n[WINSIZE]\r\nWIDTH=abc\r\n");
    EXPECT_EQ(ShellTestEnvironment::frameCalls, 0);  // raised before that pass could draw
}

}  // namespace

// --- the paced loop ([DISPLAY] FPS) ----------------------------------------------------------

namespace {

constexpr uint64_t kStart = 1000000;   // the fake's clock at the start
constexpr uint64_t kBeat = 20000;      // 50 frames a second

struct PacedLoopTest : MainLoopTest {
    // What each frame routine saw: the clock, and whether skipping was on.
    static std::vector<uint64_t> frameTimes;
    static std::vector<bool> skipping;
    static FakeWindowSystem* fake;
    static int drawnFrames;  // frames 1..drawnFrames draw; later ones find nothing changed
    // How long each frame takes to draw, frame by frame; frameMicroseconds after the last.
    static std::vector<uint64_t> drawTimes;

    PacedLoopTest() {
        FramesPerSecond = 50;
        frameTimes.clear();
        skipping.clear();
        drawTimes.clear();
        fake = &windows;
        drawnFrames = 1000;
        DrawFrameFsuipcHook = &Frame;
    }

    static bool Frame(GaugeModes) {
        fake->calls.push_back("DrawFrameFsuipc()");
        frameTimes.push_back(fake->now);
        skipping.push_back(SkipUnchangedFrames);
        const size_t index = static_cast<size_t>(ShellTestEnvironment::frameCalls);
        fake->now += index < drawTimes.size() ? drawTimes[index]
                                              : ShellTestEnvironment::frameMicroseconds;
        ++ShellTestEnvironment::frameCalls;
        GaugeFrameDrawn = ShellTestEnvironment::frameCalls <= drawnFrames;
        return ShellTestEnvironment::frameCalls != ShellTestEnvironment::stopAtFrame;
    }

    std::vector<std::string> PacedCalls() const {
        std::vector<std::string> result;
        for (const std::string& call : windows.calls) {
            for (const char* name : {"PeekMessage(", "WaitForMessage(", "DispatchMessage(", "DrawFrame",
                                     "FinishFrame(", "WaitUntil(", "SwapBuffers("}) {
                if (call.rfind(name, 0) == 0) result.push_back(call);
            }
        }
        return result;
    }
};
std::vector<uint64_t> PacedLoopTest::frameTimes;
std::vector<bool> PacedLoopTest::skipping;
FakeWindowSystem* PacedLoopTest::fake = nullptr;
int PacedLoopTest::drawnFrames = 0;
std::vector<uint64_t> PacedLoopTest::drawTimes;

std::string Wait(uint64_t microseconds) { return "WaitForMessage(" + std::to_string(microseconds) + ")"; }
// The sleep before a swap, to a time counted from the fake's start.
std::string Until(uint64_t sinceStart) {
    return "WaitUntil(" + std::to_string(sinceStart == 0 ? 0 : kStart + sinceStart) + ")";
}
const std::string kFinish = "FinishFrame()";
constexpr uint64_t kMargin = FramePacer::kLeadMargin;

TEST_F(PacedLoopTest, BetweenFramesTheLoopWaitsAndEachSwapWaitsForItsTime) {
    // Each frame takes 6 ms of the 20, its swap 1 ms: drawing starts twice 6 ms and the margin
    // before the swap's time. The first frame is due at once and starts the beat.
    ShellTestEnvironment::frameMicroseconds = 6000;
    windows.swapMicroseconds = 1000;
    ShellTestEnvironment::stopAtFrame = 3;
    RunMainLoop();
    const uint64_t lead = 2 * 6000 + kMargin;
    const uint64_t firstSwap = 7000 + kBeat;  // after the first frame's swap had returned
    EXPECT_EQ(PacedCalls(), (std::vector<std::string>{
                                kPeek, kFrame, kFinish, Until(0), kSwap,
                                kPeek, Wait(firstSwap - lead - 7000), kPeek, kFrame, kFinish,
                                Until(firstSwap), kSwap,
                                kPeek, Wait(kBeat - lead - 1000), kPeek, kFrame}));
    EXPECT_EQ(frameTimes, (std::vector<uint64_t>{kStart, kStart + firstSwap - lead,
                                                 kStart + firstSwap + kBeat - lead}));
    EXPECT_EQ(skipping, (std::vector<bool>{true, true, true}));
}

TEST_F(PacedLoopTest, SwapsKeepTheBeatWhileTheDrawingTimeVaries) {
    // A frame longer than the lead is swapped late, once; the lead then covers it, and the
    // swaps after it are on the beat again, however long each drawing takes.
    drawTimes = {4000, 11000, 3000, 5000, 2000};
    ShellTestEnvironment::stopAtFrame = 5;
    RunMainLoop();
    EXPECT_EQ(PacedCalls(), (std::vector<std::string>{
                                kPeek, kFrame, kFinish, Until(0), kSwap,
                                // the beat: 24 ms; lead 2 x 4 + 1 ms
                                kPeek, Wait(11000), kPeek, kFrame, kFinish, Until(24000), kSwap,
                                // swapped at 26 ms, 2 ms late: the next is due at 44; the lead is
                                // now the whole interval, so drawing starts at once
                                kPeek, kFrame, kFinish, Until(44000), kSwap,
                                kPeek, kFrame, kFinish, Until(64000), kSwap,
                                kPeek, kFrame}));
    EXPECT_EQ(frameTimes, (std::vector<uint64_t>{kStart, kStart + 15000, kStart + 26000,
                                                 kStart + 44000, kStart + 64000}));
}

TEST(FramePacerLead, TwiceTheLongestOfTheRecentFramesPlusTheMarginAtMostAnInterval) {
    const uint64_t interval = 20000;
    FramePacer pacer(interval);
    EXPECT_EQ(pacer.Lead(), kMargin) << "nothing drawn yet";
    EXPECT_EQ(pacer.DrawAt(), 0u) << "the first frame is due at once";
    // The first frame counts from its start; later ones from their planned start, so that a
    // start later than planned counts as drawing time.
    pacer.Drew(1005000, 1009000);
    EXPECT_EQ(pacer.Lead(), 2 * 4000 + kMargin);
    pacer.Next(1009000);  // the first frame's swap: the beat starts
    EXPECT_EQ(pacer.SwapAt(), 1029000u);
    EXPECT_EQ(pacer.DrawAt(), 1029000u - 2 * 4000 - kMargin);
    pacer.Drew(pacer.DrawAt() + 2000, pacer.DrawAt() + 6000);  // woken 2 ms late, 4 ms drawing
    EXPECT_EQ(pacer.Lead(), 2 * 6000 + kMargin);
    pacer.Drew(0, 0 + 40000);  // far longer than an interval: the lead is one interval
    EXPECT_EQ(pacer.Lead(), interval);
    // Forgotten after kLeadFrames frames of 1 ms.
    for (int i = 0; i < FramePacer::kLeadFrames; ++i) {
        const uint64_t at = pacer.DrawAt();
        pacer.Drew(at, at + 1000);
    }
    EXPECT_EQ(pacer.Lead(), 2 * 1000 + kMargin);
}

TEST_F(PacedLoopTest, AMessageThatArrivesDuringTheWaitIsTakenAtOnce) {
    windows.atTime.emplace(kStart + 7000, [this] { windows.Queue(plat::kWmKeyDown, 'A'); });
    windows.atTime.emplace(kStart + 9000, [this] { windows.Queue(plat::kWmKeyDown, plat::kVkEscape); });
    RunMainLoop();
    EXPECT_EQ(PacedCalls(), (std::vector<std::string>{
                                kPeek, kFrame, kFinish, Until(0), kSwap,
                                kPeek, Wait(kBeat - kMargin), kPeek, "DispatchMessage(0x100)",
                                kPeek, Wait(kBeat - kMargin - 7000), kPeek, "DispatchMessage(0x100)"}));
    // Escape ended the loop at the moment its key arrived, not at the next frame's time.
    EXPECT_EQ(windows.now, kStart + 9000);
    EXPECT_EQ(frameTimes.size(), 1u);
}

TEST_F(PacedLoopTest, AWakeUpWithoutAMessageIsAPassThatStillRunsTheKeyActions) {
    // Something that makes no message wakes the loop (an SDL event the backend drops); the key
    // recorded before it is acted on in that pass, before the next frame is due.
    windows.atTime.emplace(kStart + 5000, [] { KeyState[plat::kVkF11] = true; });
    ShellTestEnvironment::stopAtFrame = 2;
    RunMainLoop();
    EXPECT_EQ(PacedCalls(), (std::vector<std::string>{
                                kPeek, kFrame, kFinish, Until(0), kSwap,
                                kPeek, Wait(kBeat - kMargin), kPeek,  // woken: no message, no frame
                                kPeek, Wait(kBeat - kMargin - 5000), kPeek, kFrame}));
    EXPECT_TRUE(PositionMode);
    EXPECT_EQ(frameTimes, (std::vector<uint64_t>{kStart, kStart + kBeat - kMargin}));
}

TEST_F(PacedLoopTest, AFrameThatDrewNothingIsNotSwappedAndKeepsTheBeat) {
    drawnFrames = 1;
    ShellTestEnvironment::stopAtFrame = 3;
    RunMainLoop();
    EXPECT_EQ(PacedCalls(), (std::vector<std::string>{
                                kPeek, kFrame, kFinish, Until(0), kSwap,
                                kPeek, Wait(kBeat - kMargin), kPeek, kFrame,
                                kPeek, Wait(kBeat), kPeek, kFrame}));
    EXPECT_EQ(frameTimes, (std::vector<uint64_t>{kStart, kStart + kBeat - kMargin,
                                                 kStart + 2 * kBeat - kMargin}));
}

TEST_F(PacedLoopTest, WhileMinimisedTheSwapsFollowTheBeatInsteadOfSpinning) {
    windows.Queue(plat::kWmActivate, plat::MakeWParam(plat::kWaActive, 1));
    windows.quitAfterPeeks = 6;
    RunMainLoop();
    EXPECT_EQ(PacedCalls(), (std::vector<std::string>{
                                kPeek, "DispatchMessage(0x6)",
                                kPeek, Until(0), kSwap,
                                kPeek, Wait(kBeat - kMargin), kPeek, Until(kBeat), kSwap,
                                kPeek, Wait(kBeat - kMargin), kPeek}));
    EXPECT_TRUE(frameTimes.empty());
}

TEST_F(PacedLoopTest, WithoutFpsTheLoopNeitherWaitsNorSkips) {
    FramesPerSecond = 0;
    ShellTestEnvironment::stopAtFrame = 3;
    RunMainLoop();
    EXPECT_TRUE(windows.CallsNamed("WaitForMessage").empty());
    EXPECT_EQ(skipping, (std::vector<bool>{false, false, false}));
}

TEST(FrameDeadline, FollowsTheBeatAndStartsANewOneWhenAWholeIntervalBehind) {
    const struct {
        uint64_t deadline, now, interval, next;
    } cases[] = {
        {0, 1000000, 20000, 1020000},      // the first frame: a beat from now
        {1000, 1000, 1000, 2000},          // on time
        {1000, 1700, 1000, 2000},          // late by most of an interval: still on the beat
        {1000, 1999, 1000, 2000},
        {1000, 2000, 1000, 3000},          // a whole interval late: the missed frame is dropped
        {1000, 5500, 1000, 6500},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NextFrameDeadline(c.deadline, c.now, c.interval), c.next)
            << c.deadline << " " << c.now << " " << c.interval;
    }
}

TEST_F(PacedLoopTest, VsyncAsksEveryNewContextForASwapIntervalOfOne) {
    VerticalSync = true;
    windows.FailNext("SetSwapInterval");  // a driver without the extension: the window still comes
    KeyState[plat::kVkF12] = true;        // one re-creation
    ShellTestEnvironment::stopAtFrame = 2;
    RunMainLoop();
    std::vector<std::string> around;
    for (const std::string& call : windows.calls) {
        if (call.rfind("MakeCurrent(0x2200", 0) == 0 || call.rfind("SetSwapInterval", 0) == 0 ||
            call.rfind("ShowWindow", 0) == 0) {
            around.push_back(call);
        }
    }
    EXPECT_EQ(around, (std::vector<std::string>{
                          "MakeCurrent(0x2200,0x3300)", "SetSwapInterval(1)", "ShowWindow(0x1100,5)",
                          "MakeCurrent(0x2200,0x0)",
                          "MakeCurrent(0x2200,0x3300)", "SetSwapInterval(1)", "ShowWindow(0x1100,5)",
                          "MakeCurrent(0x2200,0x0)"}));
    EXPECT_TRUE(windows.boxes.empty());

    windows.ClearLog();
    VerticalSync = false;
    ShellTestEnvironment::frameCalls = 0;
    RunMainLoop();
    EXPECT_TRUE(windows.CallsNamed("SetSwapInterval").empty());
}

}  // namespace

#include <gtest/gtest.h>

#include <regex>

#include "fakes/fake_socket_layer.h"
#include "fakes/fake_window_system.h"
#include "net/QxDataExchange_0.h"
#include "net/QxTcpIpcUdp_0.h"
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

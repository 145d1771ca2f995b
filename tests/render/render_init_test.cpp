// The renderer's start-up in a real offscreen context: which pictures decide, what the data
// sources do meanwhile, and the GL state it leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/fake_ipc_host.h"
#include "fakes/fake_socket_layer.h"
#include "fakes/fake_window_system.h"
#include "net/QxDataExchange_0.h"
#include "net/QxTcpIpcUdp_0.h"
#include "platform/gl.h"
#include "platform/ipc.h"
#include "render/gauge.h"
#include "simdata/fpcuser.h"
#include "simdata/query.h"
#include "tests/render/offscreen.h"

namespace {

constexpr const char* kNotConnected = "TAVRO ALTIMETER v1.0 - Freeware [NOT CONNECTED]";

// Runs InitGauge on a private copy of the pictures, with fakes for the window system and the
// simulator link. The GL context is shared by the whole suite, while the fakes and settings are
// new for each test, so SetUp has to reset whatever GL state and global texture names the tests
// look at.
class GaugeStartup : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gl_ = new OffscreenGl(64, 64); }
    static void TearDownTestSuite() {
        delete gl_;
        gl_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(gl_->Ok()) << gl_->Error();
        // The process id keeps test processes that run side by side out of each other's folders.
        folder_ = std::filesystem::temp_directory_path() /
                  ("render-startup-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder_);
        for (const char* name : kGaugeImageFiles) Copy(name);
        Copy(kFontImageFile);
        // The pictures are looked up in the working directory, so a picture removed from this
        // folder is missing for InitGauge.
        ASSERT_EQ(chdir(folder_.c_str()), 0);
        plat::SetWindowSystem(&windows_);
        plat::SetIpcTransport(&host_);
        host_.windowClasses.clear();  // no simulator unless a test starts one
        settings_ = GaugeSettings{};
        settings_.window = FakeWindowSystem::WindowHandleValue();
        // A state that InitGauge must set, or leave alone when it fails.
        glDisable(GL_TEXTURE_2D);
        glDisable(GL_DEPTH_TEST);
        // These globals outlive a test; zeroed here, a nonzero name afterwards shows that this
        // test's InitGauge made it.
        for (uint32_t& name : GaugeTextures) name = 0;
        FontTexture = 0;
    }
    void TearDown() override {
        // The link is closed while its transport is still set. The fakes die with the fixture
        // after this, so the global pointers to them must be cleared as well.
        IpcLinkClose();
        delete DataExchange;
        DataExchange = nullptr;
        delete DataClient;
        DataClient = nullptr;
        plat::SetIpcTransport(nullptr);
        plat::SetWindowSystem(nullptr);
        std::filesystem::remove_all(folder_);
    }
    void Copy(const char* name) {
        // TAVRO_ART_DIR must be absolute: the working directory is changed by SetUp and may be the
        // removed folder of the test before.
        std::filesystem::copy_file(std::string(TAVRO_ART_DIR) + "/" + name, folder_ / name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    void RemoveDialMask() { std::filesystem::remove(folder_ / "alti_mask.txr"); }
    void UseServer(int port) {
        settings_.networkMode = true;
        settings_.serverAddress = "127.0.0.1";
        settings_.serverPort = std::to_string(port);
    }
    bool Init() const { return InitGauge(settings_); }
    bool TitleSet() const { return !windows_.CallsNamed("SetWindowText").empty(); }
    static bool TexturesMade() { return GaugeTextures[0] != 0 && FontTexture != 0; }

    static OffscreenGl* gl_;
    GaugeSettings settings_;
    std::filesystem::path folder_;
    FakeWindowSystem windows_;
    FakeIpcHost host_;
};

OffscreenGl* GaugeStartup::gl_ = nullptr;

TEST_F(GaugeStartup, AllPicturesWithoutSimulatorSucceedAndSetTheFixedState) {
    ASSERT_TRUE(Init());
    EXPECT_TRUE(TexturesMade());
    EXPECT_TRUE(glIsEnabled(GL_TEXTURE_2D));
    EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    GLint depthFunc = 0, shade = 0, wrap = 0;
    glGetIntegerv(GL_DEPTH_FUNC, &depthFunc);
    glGetIntegerv(GL_SHADE_MODEL, &shade);
    // A new context starts with GL_LESS, so GL_LEQUAL has to come from the start-up.
    EXPECT_EQ(depthFunc, GL_LEQUAL);
    EXPECT_EQ(shade, GL_SMOOTH);
    GLfloat clear[4] = {};
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    EXPECT_FLOAT_EQ(clear[3], 0.5f);
    // The strips repeat: no wrap mode is set, so OpenGL's default holds.
    glBindTexture(GL_TEXTURE_2D, GaugeTextures[kSlotHundredsDrum]);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &wrap);
    EXPECT_EQ(wrap, GL_REPEAT);
    EXPECT_FALSE(TitleSet());
}

// The failure must come before any GL state is touched: GL_TEXTURE_2D is still off, as SetUp left
// it.
TEST_F(GaugeStartup, DialMaskMissingFailsWithoutSimulatorAndSetsNoState) {
    RemoveDialMask();
    EXPECT_FALSE(Init());
    EXPECT_FALSE(TexturesMade());
    EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D));
}

TEST_F(GaugeStartup, DialMaskMissingWithASimulatorSucceedsWithoutTextures) {
    RemoveDialMask();
    // This window class makes the fake host look like a running simulator. Opening the link is
    // then enough for success, even with no texture made.
    host_.windowClasses = {"UIPCMAIN"};
    EXPECT_TRUE(Init());
    EXPECT_FALSE(TexturesMade());
    EXPECT_TRUE(glIsEnabled(GL_TEXTURE_2D));
    // The next creation finds the link open: its result rests on the textures alone.
    EXPECT_FALSE(Init());
}

TEST_F(GaugeStartup, NetworkModeWithTheServerDownShowsNotConnectedAndStillSucceeds) {
    LoopbackPeer closed;
    const int port = closed.Port();
    // The peer was opened only to obtain a port number; once it stops listening, nothing accepts a
    // connection there.
    closed.StopListening();
    UseServer(port);
    ASSERT_TRUE(Init());
    ASSERT_NE(DataClient, nullptr);
    EXPECT_NE(DataExchange, nullptr);
    EXPECT_FALSE(DataClient->IsConnected());
    // Comparing the whole call list also proves that the title was set exactly once, and on the
    // window from the settings.
    EXPECT_EQ(windows_.CallsNamed("SetWindowText"),
              std::vector<std::string>{"SetWindowText(0x1100," + std::string(kNotConnected) + ")"});
    EXPECT_TRUE(TexturesMade());

    // A re-creation while the server is still down replaces the unconnected pair.
    ASSERT_TRUE(Init());
    EXPECT_FALSE(DataClient->IsConnected());
    // The fake's log runs on through the test: one title from each of the two start-ups.
    EXPECT_EQ(windows_.CallsNamed("SetWindowText").size(), 2u);
}

// Unlike a simulator link opened by the same call, a server connection does not make up for the
// missing mask: the result is false although the client is connected, and the client stays in
// place until TearDown deletes it.
TEST_F(GaugeStartup, NetworkModeWithoutDialMaskFailsAfterConnecting) {
    LoopbackPeer server;
    UseServer(server.Port());
    RemoveDialMask();
    EXPECT_FALSE(Init());
    ASSERT_NE(DataClient, nullptr);
    EXPECT_TRUE(DataClient->IsConnected());
    EXPECT_FALSE(TitleSet());
    EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D));
}

}  // namespace

// The first frame of a new rendering context: each window creation (start-up, and every
// keyboard step that makes the window again) begins with one, so it must show exactly what
// the frames after it show.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_ipc_host.h"
#include "fakes/fake_window_system.h"
#include "platform/ipc.h"
#include "platform/window.h"
#include "render/drawing.h"
#include "render/gauge.h"
#include "simdata/fpcuser.h"
#include "tests/render/offscreen.h"

namespace {

struct Values {
    int32_t altitude;
    uint32_t pressure;
    bool position, size;
};

class FirstFrame : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(chdir(TAVRO_ART_DIR), 0);
        plat::SetWindowSystem(&windows_);
        plat::SetIpcTransport(&host_);
        host_.windowClasses.clear();  // no simulator: the frames draw the values given here
    }
    void TearDown() override {
        gl_.reset();
        IpcLinkClose();
        plat::SetIpcTransport(nullptr);
        plat::SetWindowSystem(nullptr);
    }
    // A new context of the window's size, started up as a window creation starts it.
    void NewContext() {
        gl_.reset();
        gl_ = std::make_unique<OffscreenGl>(400, 400);
        ASSERT_TRUE(gl_->Ok()) << gl_->Error();
        ASSERT_TRUE(InitGauge(GaugeSettings{false, "", "", FakeWindowSystem::WindowHandleValue()}));
        gl_->SetGaugeProjection();
    }
    std::vector<uint8_t> Draw(const Values& v) {
        DrawGaugePicture(v.altitude, v.pressure, v.position, v.size);
        return gl_->ReadRgb();
    }

    std::unique_ptr<OffscreenGl> gl_;
    FakeWindowSystem windows_;
    FakeIpcHost host_;
};

TEST_F(FirstFrame, EqualsTheFramesAfterIt) {
    // Values that use every drum and the marker, rolling drums, both texts and an overlay.
    const Values cases[] = {
        {1295, 15968, false, false}, {-250, 16000, false, false}, {99995, 16208, true, false},
    };
    // What a frame draws before them: other values and the size overlay, which leaves the
    // colour green.
    const Values before{-8880, 16208, false, true};
    for (const Values& v : cases) {
        SCOPED_TRACE(v.altitude);
        NewContext();
        const std::vector<uint8_t> first = Draw(v);
        const std::vector<uint8_t> second = Draw(v);
        Draw(before);
        const std::vector<uint8_t> later = Draw(v);
        EXPECT_TRUE(first == second) << "the first frame differs from the second";
        EXPECT_TRUE(second == later) << "a frame depends on the one before it";
    }
}

}  // namespace

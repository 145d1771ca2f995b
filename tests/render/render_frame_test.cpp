// The two frame routines read their values from the real data paths (the simulator link over a
// stand-in host, the query protocol over a loopback server) and draw exactly the picture of the
// shared drawing path for those values.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_ipc_host.h"
#include "net/QxTcpIpcUdp_0.h"
#include "platform/ipc.h"
#include "render/drawing.h"
#include "render/frame.h"
#include "render/gauge.h"
#include "render/lighting.h"
#include "shell/gauge_window.h"
#include "platform/gl.h"
#include "simdata/fpcuser.h"
#include "simdata/query.h"
#include "tests/render/offscreen.h"

namespace {

// A cockpit data server on 127.0.0.1 that answers every request of one connection from a table
// ("13092,4,1" -> "1241.5"), each reply a decimal text and a zero byte.
class TableServer {
public:
    explicit TableServer(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listener_, 1);
        socklen_t n = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~TableServer() {
        shutdown(listener_, SHUT_RDWR);
        if (int c = connection_.load(); c >= 0) shutdown(c, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        close(listener_);
    }
    int Port() const { return port_; }
    // The requests of the connection, once the client has closed it.
    std::vector<std::string> Finish() {
        thread_.join();
        return requests_;
    }

private:
    void Serve() {
        const int c = accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        connection_ = c;
        std::string pending;
        char buffer[256];
        for (;;) {
            const ssize_t n = recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            pending.append(buffer, static_cast<size_t>(n));
            size_t zero;
            while ((zero = pending.find('\0')) != std::string::npos) {
                const std::string request = pending.substr(0, zero);
                pending.erase(0, zero + 1);
                requests_.push_back(request);
                const std::string reply = answers_.count(request) ? answers_[request] : "0";
                send(c, reply.c_str(), reply.size() + 1, MSG_NOSIGNAL);
            }
        }
        close(c);
    }

    std::map<std::string, std::string> answers_;
    std::vector<std::string> requests_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> connection_{-1};
    std::thread thread_;
};

class FrameRoutines : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gl_ = new OffscreenGl(400, 400);
        ASSERT_TRUE(gl_->Ok()) << gl_->Error();
        ASSERT_EQ(chdir(TAVRO_ART_DIR), 0);
        ASSERT_TRUE(UploadGaugeTextures());
        SetFixedGaugeState();
        gl_->SetGaugeProjection();
    }
    static void TearDownTestSuite() {
        delete gl_;
        gl_ = nullptr;
    }
    // The tests below the lighting's own ask for exactly today's items and records, which
    // LIGHTS=N keeps.
    void SetUp() override {
        LightingEnabled = false;
        SimLightsWord = 0;
        ResetLightsRead();
    }
    void TearDown() override {
        modes_ = {};
        NoDataFlagEnabled = true;
        LightingEnabled = true;
        SimLightsWord = 0;
        CurrentLightingMode = LightingMode::FollowSimulator;
        NightLevelPercent = kDefaultNightLevel;
        IpcLinkClose();
        plat::SetIpcTransport(nullptr);
        delete DataClient;
        DataClient = nullptr;
    }
    static std::vector<uint8_t> Picture(int32_t altitude, uint32_t pressure, bool position = false,
                                        bool size = false, bool noData = false,
                                        const PictureLight& light = {},
                                        const std::string& notice = {}) {
        DrawGaugePicture(altitude, pressure, position, size, noData, light, notice);
        return gl_->ReadRgb();
    }
    template <typename F>
    static std::vector<uint8_t> FrameOf(F routine) {
        EXPECT_TRUE(routine(modes_));
        return gl_->ReadRgb();
    }
    // The network frames' client, connected to the server.
    static void ConnectTo(const TableServer& server) {
        DataClient = new TQxTcpBlockClient();
        DataClient->SetServerPort(std::to_string(server.Port()));
        DataClient->SetServerAddress("127.0.0.1");
        EXPECT_TRUE(DataClient->Connect());
    }
    // Network frames drawn back to back for 2.5 s (three at least) on a connected client, which
    // goes then: the requests that the server saw, the frames and the seconds. The last frame
    // begins a second after the first one ended at the earliest, so that what the first frame
    // asks once a second is asked again in the run however long a frame takes.
    struct NetworkRun {
        std::vector<std::string> requests;
        int frames = 0;
        double seconds = 0;
    };
    static NetworkRun DrawNetworkFramesAWhile(TableServer& server) {
        using Clock = std::chrono::steady_clock;
        NetworkRun run;
        const auto start = Clock::now();
        Clock::time_point firstEnded{};
        bool secondLater = false;  // a frame begun a second after the first one ended
        while (run.frames < 3 || Clock::now() - start < std::chrono::milliseconds(2500) ||
               !secondLater) {
            if (run.frames > 0 && Clock::now() - firstEnded >= std::chrono::seconds(1))
                secondLater = true;
            EXPECT_TRUE(DrawFrameNetwork(modes_));
            if (++run.frames == 1) firstEnded = Clock::now();
        }
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        delete DataClient;
        DataClient = nullptr;
        run.requests = server.Finish();
        return run;
    }
    static OffscreenGl* gl_;
    // The keyboard's modes that the frames are drawn in.
    static GaugeModes modes_;
    // The simulator's side of the link, for the tests that open one: a member, so that it
    // outlives the test body and is still there when TearDown closes the link.
    FakeIpcHost host_;
};

OffscreenGl* FrameRoutines::gl_ = nullptr;
GaugeModes FrameRoutines::modes_;

uint32_t Load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The offsets of a block's read records, in queue order.
std::vector<uint32_t> ReadOffsets(const std::vector<uint8_t>& block) {
    std::vector<uint32_t> reads;
    for (size_t at = 0; at + 16 <= block.size();) {
        const uint32_t kind = Load32(&block[at]);
        const uint32_t size = Load32(&block[at + 8]);
        if (kind == kFpcKindRead) {
            reads.push_back(Load32(&block[at + 4]));
            at += kFpcReadHeader + size;
        } else if (kind == kFpcKindWrite) {
            at += kFpcWriteHeader + size;
        } else {
            break;
        }
    }
    return reads;
}

TEST_F(FrameRoutines, FsuipcFrameDrawsTheSimulatorsValues) {
    plat::SetIpcTransport(&host_);
    host_.Put32(0x3324, 35460);
    const uint16_t pressure = 16208;
    host_.Put(0x0330, &pressure, 2);
    uint32_t code = 0;
    ASSERT_TRUE(IpcLinkOpen(0, code));
    EXPECT_EQ(FrameOf(DrawFrameFsuipc), Picture(35460, 16208));
    modes_.position = true;
    EXPECT_EQ(FrameOf(DrawFrameFsuipc), Picture(35460, 16208, true, false));
    modes_.position = false;
    modes_.size = true;
    EXPECT_EQ(FrameOf(DrawFrameFsuipc), Picture(35460, 16208, false, true));
}

TEST_F(FrameRoutines, FsuipcFrameWithoutLinkShowsZerosAndTheFlag) {
    const std::vector<uint8_t> flagged = Picture(0, 0, false, false, true);
    EXPECT_NE(flagged, Picture(0, 0));
    EXPECT_EQ(FrameOf(DrawFrameFsuipc), flagged);
    // NODATAFLAG=N: exactly the picture without the flag.
    NoDataFlagEnabled = false;
    EXPECT_EQ(FrameOf(DrawFrameFsuipc), Picture(0, 0));
    EXPECT_NE(Picture(0, 0), Picture(1240, 16208));
}

TEST_F(FrameRoutines, FsuipcFrameWithALinkThatFailsShowsTheFlag) {
    plat::SetIpcTransport(&host_);
    host_.Put32(0x3324, 2000);
    uint32_t code = 0;
    ASSERT_TRUE(IpcLinkOpen(0, code));
    EXPECT_EQ(FrameOf(DrawFrameFsuipc), Picture(2000, 0));
    host_.answer = FakeIpcHost::Answer::Gone;  // the simulator has gone: the exchange fails
    EXPECT_EQ(FrameOf(DrawFrameFsuipc), Picture(0, 0, false, false, true));
}

TEST_F(FrameRoutines, FsuipcFrameReadsTheLightsWordAsAThirdRecordOnceASecond) {
    plat::SetIpcTransport(&host_);
    host_.Put32(0x3324, 1240);
    const uint16_t night = kPanelLightsBit;
    host_.Put(kLightsOffset, &night, 2);
    uint32_t code = 0;
    ASSERT_TRUE(IpcLinkOpen(0, code));
    const std::vector<uint32_t> two{0x3324, 0x0330}, three{0x3324, 0x0330, kLightsOffset};

    // LIGHTS=N: the first frame of a run, which would read it, has today's two records only.
    ASSERT_TRUE(DrawFrameFsuipc(modes_));
    EXPECT_EQ(ReadOffsets(host_.lastBlock), two);
    EXPECT_EQ(SimLightsWord, 0);

    // On: at once, then not again before a second has passed.
    LightingEnabled = true;
    ResetLightsRead();
    const auto first = std::chrono::steady_clock::now();
    EXPECT_EQ(FrameOf(DrawFrameFsuipc),
              Picture(1240, 0, false, false, false, PictureLight{NightLevelPercent, NightTint::White}));
    EXPECT_EQ(ReadOffsets(host_.lastBlock), three);
    EXPECT_EQ(SimLightsWord, kPanelLightsBit);
    // The read happened between `first` and `read`. A frame is bounded by the clock on both
    // sides, whatever the machine's speed (a frame under emulation may take longer than the
    // second): one that ended within a second of `first` reads only the two records, one that
    // began a second after `read` or later reads the word again.
    const auto read = std::chrono::steady_clock::now();
    const uint16_t day = 0;
    host_.Put(kLightsOffset, &day, 2);
    for (;;) {
        const auto begun = std::chrono::steady_clock::now();
        ASSERT_TRUE(DrawFrameFsuipc(modes_));
        const auto ended = std::chrono::steady_clock::now();
        if (ReadOffsets(host_.lastBlock) == three) {
            EXPECT_GE(ended - first, std::chrono::seconds(1));
            break;
        }
        ASSERT_EQ(ReadOffsets(host_.lastBlock), two);
        ASSERT_EQ(SimLightsWord, kPanelLightsBit);  // kept between reads
        ASSERT_LT(begun - read, std::chrono::seconds(1));
    }
    EXPECT_EQ(SimLightsWord, 0);
    EXPECT_EQ(gl_->ReadRgb(), Picture(1240, 0));

    // An exchange that fails keeps the word read last.
    host_.Put(kLightsOffset, &night, 2);
    SimLightsWord = kPanelLightsBit | 1;
    ResetLightsRead();
    host_.answer = FakeIpcHost::Answer::Gone;
    ASSERT_TRUE(DrawFrameFsuipc(modes_));
    EXPECT_EQ(SimLightsWord, kPanelLightsBit | 1);
}

TEST_F(FrameRoutines, NetworkFrameAsksTheLightsWordOnceASecond) {
    const std::string A = "13092,4,1", P = "816,2,6", L = "3340,2,6";
    NoDataFlagEnabled = false;
    LightingEnabled = true;
    TableServer server({{A, "1500"}, {P, "16208"}, {L, "32"}});
    ConnectTo(server);
    const NetworkRun run = DrawNetworkFramesAWhile(server);
    EXPECT_EQ(SimLightsWord, kPanelLightsBit);
    // After the frame's two items, at once and then at most once a second.
    const auto lights = std::count(run.requests.begin(), run.requests.end(), L);
    EXPECT_GE(lights, 2);
    EXPECT_LE(lights, 1 + static_cast<long>(run.seconds));
    EXPECT_EQ(std::vector<std::string>(run.requests.begin(), run.requests.begin() + 3),
              (std::vector<std::string>{A, P, L}));
    EXPECT_EQ(run.requests.size(), 2 * static_cast<size_t>(run.frames) + static_cast<size_t>(lights));
}

TEST_F(FrameRoutines, NetworkFrameTakesTheLightsWordFromTheReply) {
    NoDataFlagEnabled = false;
    LightingEnabled = true;
    struct Case {
        const char* reply;
        uint16_t before;  // the word read earlier
        uint16_t word;
    };
    const Case cases[] = {
        {"32", 0, 0x20},
        {"0", 0x20, 0},          // lights off, or an older or foreign server: day
        {"33.4", 0, 0x21},       // the nearest whole number
        {"65568", 0, 0x20},      // the low 16 bits of 0x10020
        {"-1", 0, 0xFFFF},       // as a 16-bit word
        {"abc", 0x20, 0x20},     // no number: no error, the word stays
        {"1e12", 0x20, 0x20},    // beyond 32 bits: the same
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        TableServer server({{"13092,4,1", "1500"}, {"816,2,6", "16208"}, {"3340,2,6", c.reply}});
        ConnectTo(server);
        SimLightsWord = c.before;
        ResetLightsRead();
        const PictureLight light{(c.word & kPanelLightsBit) ? NightLevelPercent : 100,
                                 NightTint::White};
        EXPECT_EQ(FrameOf(DrawFrameNetwork), Picture(1500, 16208, false, false, false, light));
        EXPECT_EQ(SimLightsWord, c.word);
        EXPECT_TRUE(DataClient->IsConnected());
        delete DataClient;
        DataClient = nullptr;
    }
}

TEST_F(FrameRoutines, NetworkFrameAsksTwiceAndRoundsHalvesToEven) {
    // 1241.5 rounds to 1242; 65552 keeps its low 16 bits, 16: one millibar. Without the flag
    // the frame asks exactly the two items.
    NoDataFlagEnabled = false;
    TableServer server({{"13092,4,1", "1241.5"}, {"816,2,6", "65552"}});
    DataClient = new TQxTcpBlockClient();
    DataClient->SetServerPort(std::to_string(server.Port()));
    DataClient->SetServerAddress("127.0.0.1");
    ASSERT_TRUE(DataClient->Connect());
    EXPECT_EQ(FrameOf(DrawFrameNetwork), Picture(1242, 16));
    EXPECT_EQ(FrameOf(DrawFrameNetwork), Picture(1242, 16));
    delete DataClient;
    DataClient = nullptr;
    // Gone with the client: the server saw exactly the two requests per frame, in this order.
    EXPECT_EQ(server.Finish(), (std::vector<std::string>{"13092,4,1", "816,2,6", "13092,4,1",
                                                         "816,2,6"}));
}

TEST_F(FrameRoutines, NetworkFrameAsksTheStatusAndShowsTheFlagWhenTheServerHasNoValues) {
    const std::string A = "13092,4,1", P = "816,2,6", S = "?status";
    struct Case {
        const char* status;  // the server's answer to the status request
        bool flag;
        bool known;  // an answer the gauge understands: asked again after a second
    };
    const Case cases[] = {
        {"1", false, true},
        {"2", true, true},
        {"0", false, false},    // an older server: the unknown request is 0
        {"abc", false, false},  // a foreign one: no error, no flag
        {"1.0", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ForgetServerStatus();
        TableServer server({{A, "1500"}, {P, "16208"}, {S, c.status}});
        DataClient = new TQxTcpBlockClient();
        DataClient->SetServerPort(std::to_string(server.Port()));
        DataClient->SetServerAddress("127.0.0.1");
        ASSERT_TRUE(DataClient->Connect());
        const std::vector<uint8_t> expected = Picture(1500, 16208, false, false, c.flag);
        EXPECT_EQ(FrameOf(DrawFrameNetwork), expected);
        EXPECT_EQ(FrameOf(DrawFrameNetwork), expected);
        delete DataClient;
        DataClient = nullptr;
        // The first frame asks the status after its two items. The second frame, right after
        // it: a server that does not know the request is never asked again; one that answered
        // it is asked again only once a second has passed (on a slow machine, where drawing a
        // frame takes that long).
        const std::vector<std::string> requests = server.Finish();
        const std::vector<std::string> once{A, P, S, A, P};
        if (c.known && requests.size() == 6) {
            EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + 5), once);
            EXPECT_EQ(requests[5], S);
        } else {
            EXPECT_EQ(requests, once);
        }
    }
}

TEST_F(FrameRoutines, NetworkFrameAsksTheStatusAgainAfterASecond) {
    ForgetServerStatus();
    TableServer server({{"13092,4,1", "1500"}, {"816,2,6", "16208"}, {"?status", "1"}});
    ConnectTo(server);
    const NetworkRun run = DrawNetworkFramesAWhile(server);
    // At once, then at most once a second: more than once in 2.5 s, never more often.
    const auto statuses = std::count(run.requests.begin(), run.requests.end(), "?status");
    EXPECT_GE(statuses, 2);
    EXPECT_LE(statuses, 1 + static_cast<long>(run.seconds));
    EXPECT_EQ(run.requests[2], "?status");
    EXPECT_EQ(run.requests.size(), 2 * static_cast<size_t>(run.frames) + static_cast<size_t>(statuses));
}

TEST_F(FrameRoutines, SkippingDrawsOnlyWhatChangedOrWasSpoilt) {
    plat::SetIpcTransport(&host_);
    host_.Put32(0x3324, 1240);
    const uint16_t pressure = 16208;
    host_.Put(0x0330, &pressure, 2);
    uint32_t code = 0;
    ASSERT_TRUE(IpcLinkOpen(0, code));
    const std::vector<uint8_t> red = [] {
        glClearColor(1, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glClearColor(0, 0, 0, 0);
        return gl_->ReadRgb();
    }();

    struct Step {
        const char* what;
        std::function<void()> before;
        bool drawn;
        int32_t altitude;  // the picture a drawn frame shows
        bool position;
        int level = 100;
        const char* notice = "";
    };
    const Step steps[] = {
        {"a picture spoilt by anything before", [] { InvalidateGaugePicture(); }, true, 1240, false},
        {"the same values", [] {}, false, 0, false},
        {"the same values again", [] {}, false, 0, false},
        {"a new altitude", [&] { host_.Put32(0x3324, 1241); }, true, 1241, false},
        {"position mode on", [] { modes_.position = true; }, true, 1241, true},
        {"nothing new in position mode", [] {}, false, 0, false},
        {"position mode off", [] { modes_.position = false; }, true, 1241, false},
        {"forced night", [] {
             LightingEnabled = true;
             CurrentLightingMode = LightingMode::ForcedNight;
         }, true, 1241, false, 35},
        {"nothing new at night", [] {}, false, 0, false},
        {"a new night level", [] { NightLevelPercent = 40; }, true, 1241, false, 40},
        {"a notice", [] { modes_.notice = "NIGHT 40%"; }, true, 1241, false, 40, "NIGHT 40%"},
        {"the notice again", [] {}, false, 0, false},
        {"the notice gone", [] { modes_.notice.clear(); }, true, 1241, false, 40},
        {"forced day", [] { CurrentLightingMode = LightingMode::ForcedDay; }, true, 1241, false},
        {"a new night level by day", [] { NightLevelPercent = 45; }, false, 0, false},
        {"a new size", [] { ResizeGaugeScene(400, 400); }, true, 1241, false},
        {"uncovered", [] { GaugeWindowProc(nullptr, plat::kWmPaint, 0, 0); }, true, 1241, false},
        {"nothing after being uncovered", [] {}, false, 0, false},
        {"a new context owes two frames", [] { InvalidateGaugePicture(2); }, true, 1241, false},
        {"the second of them", [] {}, true, 1241, false},
        {"nothing after them", [] {}, false, 0, false},
        {"skipping off", [] { SkipUnchangedFrames = false; }, true, 1241, false},
        {"skipping off, the same values", [] {}, true, 1241, false},
    };
    SkipUnchangedFrames = true;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.before();
        // Red where nothing is drawn: a skipped frame leaves the buffer as it was.
        glClearColor(1, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        glClearColor(0, 0, 0, 0);
        ASSERT_TRUE(DrawFrameFsuipc(modes_));
        EXPECT_EQ(GaugeFrameDrawn, step.drawn);
        const std::vector<uint8_t> frame = gl_->ReadRgb();
        if (step.drawn) {
            EXPECT_EQ(frame, Picture(step.altitude, 16208, step.position, false, false,
                                     PictureLight{step.level, NightTint::White}, step.notice));
        } else {
            EXPECT_EQ(frame, red);
        }
    }
    SkipUnchangedFrames = false;
}

TEST_F(FrameRoutines, NetworkFrameWithoutConnectionShowsZerosAndTheFlag) {
    EXPECT_EQ(FrameOf(DrawFrameNetwork), Picture(0, 0, false, false, true));
    NoDataFlagEnabled = false;
    EXPECT_EQ(FrameOf(DrawFrameNetwork), Picture(0, 0));
}

}  // namespace

// The query protocol against a real peer on 127.0.0.1: the request bytes, the reading of the
// reply, a server that closes or never answers (the query gives 0 and the connection is left
// for the main loop to make again), and the frame's rounding of a server value.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/app_error.h"
#include "fakes/fake_socket_layer.h"
#include "net/QxDataExchange_0.h"
#include "net/QxTcpIpcUdp_0.h"
#include "simdata/query.h"

namespace {

class NetQuery : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureSocketLibrary();
        DataClient = &client;
    }
    void TearDown() override { DataClient = nullptr; }
    void Connect() {
        client.SetServerPort(peer.PortText());
        client.SetServerAddress("127.0.0.1");
        ASSERT_TRUE(client.Connect());
        ASSERT_TRUE(peer.Accept());
    }

    LoopbackPeer peer;
    TQxTcpBlockClient client;
};

TEST_F(NetQuery, NotConnectedGivesZeroAndCallsNothing) {
    FakeSocketLayer layer;
    EXPECT_EQ(QueryServerValue(13092, "4", "1"), 0.0);
    EXPECT_EQ(layer.platformCalls, 0);
    DataClient = nullptr;
    EXPECT_EQ(QueryServerValue(816, "2", "6"), 0.0);
}

TEST_F(NetQuery, RequestsAndReplies) {
    Connect();
    const struct {
        int32_t offset;
        const char* size;
        const char* type;
        std::string request;
        std::string reply;
        double value;
    } cases[] = {
        {13092, "4", "1", std::string("13092,4,1\0", 10), std::string("3500\0", 5), 3500},
        {816, "2", "6", std::string("816,2,6\0", 8), std::string("16208\0", 6), 16208},
        {13092, "4", "1", std::string("13092,4,1\0", 10), std::string("-250\0", 5), -250},
        {13092, "4", "1", std::string("13092,4,1\0", 10), std::string(" 3500 \0", 7), 3500},
        {816, "2", "6", std::string("816,2,6\0", 8), std::string("12\0" "34\0", 6), 12},
        {816, "2", "6", std::string("816,2,6\0", 8), std::string("1.5e3\0", 6), 1500},
        {-7, "x", "", std::string("-7,x,\0", 6), std::string("65552\0", 6), 65552},
    };
    for (const auto& c : cases) {
        std::thread server([&] {
            const std::string request = peer.Read(c.request.size());
            EXPECT_EQ(request, c.request);
            peer.Write(c.reply);
        });
        EXPECT_EQ(QueryServerValue(c.offset, c.size, c.type), c.value) << c.request;
        server.join();
    }
    EXPECT_TRUE(client.IsConnected());
}

TEST_F(NetQuery, AReplyInPiecesIsCompletedUpToItsZero) {
    Connect();
    std::thread server([&] {
        peer.Read(10);
        peer.Write("162");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        peer.Write(std::string("08\0", 3));
    });
    EXPECT_EQ(QueryServerValue(13092, "4", "1"), 16208);
    server.join();
}

TEST_F(NetQuery, ReplyThatIsNotANumberRaises) {
    Connect();
    for (const std::string& reply : {std::string("abc\0", 4), std::string("\0", 1)}) {
        std::thread server([&] {
            peer.Read(8);
            peer.Write(reply);
        });
        try {
            QueryServerValue(816, "2", "6");
            ADD_FAILURE() << "no error";
        } catch (const AppError& e) {
            EXPECT_EQ(e.Kind(), "EConvertError");
            EXPECT_EQ(e.Message(),
                      "'" + std::string(reply.c_str()) + "' is not a valid floating point value");
        }
        server.join();
    }
}

TEST_F(NetQuery, AReplyWithoutAZeroIsCutAtSixtyFourCharacters) {
    Connect();
    const struct {
        const char* name;
        std::vector<std::string> deliveries;
        std::string quoted;  // the error's text; empty: the value below
        double value;
    } cases[] = {
        // One delivery far beyond the cap: only the cap is kept.
        {"64 KB in one go", {std::string(65536, 'x')}, std::string(64, 'x'), 0},
        {"63 and then 2", {std::string(63, 'y'), "zz"}, std::string(63, 'y') + "z", 0},
        {"a number of exactly 64 digits", {std::string(64, '1')}, "", std::stod(std::string(64, '1'))},
        {"a zero behind the cap", {std::string(70, '2') + std::string("\0", 1)}, "",
         std::stod(std::string(64, '2'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread server([&] {
            peer.Read(8);
            for (const std::string& piece : c.deliveries) {
                peer.Write(piece);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        std::string quoted;
        double value = -1;
        try {
            value = QueryServerValue(816, "2", "6");
        } catch (const AppError& e) {
            quoted = e.Message();
        }
        server.join();
        if (c.quoted.empty()) {
            EXPECT_EQ(quoted, "");
            EXPECT_DOUBLE_EQ(value, c.value);
        } else {
            EXPECT_EQ(quoted, "'" + c.quoted + "' is not a valid floating point value");
        }
        // What the server sent beyond the cap is still on its way: start the next case afresh.
        peer.ReadQuiet(200);
        client.Disconnect();
        Connect();
    }
}

TEST_F(NetQuery, ServerClosingInsteadOfAnsweringGivesZero) {
    Connect();
    std::thread server([&] {
        peer.Read(10);
        peer.CloseConnection();
    });
    EXPECT_EQ(QueryServerValue(13092, "4", "1"), 0.0);
    server.join();
    EXPECT_FALSE(client.IsConnected());
    // The next query, and the next, give 0 without touching the network.
    EXPECT_EQ(QueryServerValue(816, "2", "6"), 0.0);
}

TEST_F(NetQuery, ServerGoneBetweenTwoFramesGivesZero) {
    Connect();
    peer.CloseConnection();
    plat::RealSockets().Sleep(100);
    EXPECT_EQ(QueryServerValue(13092, "4", "1"), 0.0);
    EXPECT_FALSE(client.IsConnected());
}

TEST_F(NetQuery, ReceiveFailingAfterBytesWereAnnouncedGivesZero) {
    Connect();
    peer.Write(std::string("3500\0", 5));  // there before the request
    plat::RealSockets().Sleep(100);
    FakeSocketLayer layer;
    layer.recvError = 10054;
    EXPECT_EQ(QueryServerValue(13092, "4", "1"), 0.0);
    EXPECT_FALSE(client.IsConnected());
}

TEST_F(NetQuery, FailedSendGivesZero) {
    Connect();
    FakeSocketLayer layer;
    layer.neverWritable = true;  // the send gives up: nothing went out, no reply can come
    EXPECT_EQ(QueryServerValue(13092, "4", "1"), 0.0);
    EXPECT_EQ(layer.SleptMilliseconds(), 1023u) << "no wait for a reply";
    EXPECT_TRUE(client.IsConnected()) << "a send that gave up keeps the connection";
    EXPECT_EQ(peer.ReadQuiet(200), "");
}

TEST_F(NetQuery, ServerThatNeverAnswersIsGivenUpAfterThreeWaits) {
    Connect();
    FakeSocketLayer layer;
    layer.neverReadable = true;  // every 5-second wait runs out at once
    EXPECT_EQ(QueryServerValue(13092, "4", "1"), 0.0);
    EXPECT_EQ(layer.sleeps, (std::vector<uint32_t>{1, 1})) << "1 ms between the waits";
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(peer.Read(11, 5), std::string("13092,4,1\0", 10)) << "then the end of the stream";
}

TEST_F(NetQuery, ReplySevenSecondsLateIsTaken) {
    Connect();
    std::thread server([&] {
        peer.Read(10);
        std::this_thread::sleep_for(std::chrono::seconds(7));
        peer.Write(std::string("-250\0", 5));
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(QueryServerValue(13092, "4", "1"), -250);
    const auto waited = std::chrono::steady_clock::now() - start;
    server.join();
    EXPECT_GE(waited, std::chrono::milliseconds(6500));
    EXPECT_TRUE(client.IsConnected());
}

TEST_F(NetQuery, AWriteSendsItsOwnFormAndTakesAnyAnswerWithoutRaising) {
    Connect();
    const std::string request("816,2,6=16224\0", 14);
    const struct {
        const char* name;
        std::string reply;
        double value;
    } cases[] = {
        {"accepted: the value now held", std::string("16224\0", 6), 16224},
        {"refused", std::string("0\0", 2), 0},
        {"a server that knows no writes and answers a text", std::string("ERR\0", 4), 0},
        {"an empty answer", std::string("\0", 1), 0},
    };
    for (const auto& c : cases) {
        std::thread server([&] {
            EXPECT_EQ(peer.Read(request.size()), request) << c.name;
            peer.Write(c.reply);
        });
        EXPECT_EQ(WriteServerValue(816, "2", "6", 16224), c.value) << c.name;
        server.join();
        EXPECT_TRUE(client.IsConnected()) << c.name;
    }
    // A negative value keeps its sign; the request is one text however it is written.
    std::thread server([&] {
        EXPECT_EQ(peer.Read(12), std::string("13092,4,1=-5\0", 13).substr(0, 12));
        EXPECT_EQ(peer.Read(1), std::string("\0", 1));
        peer.Write(std::string("-5\0", 3));
    });
    EXPECT_EQ(WriteServerValue(13092, "4", "1", -5), -5);
    server.join();
}

TEST_F(NetQuery, AWriteThatTheServerAnswersByClosingGivesZero) {
    EXPECT_EQ(WriteServerValue(816, "2", "6", 16224), 0.0);  // not connected: nothing sent
    Connect();
    std::thread server([&] {
        peer.Read(14);
        peer.CloseConnection();
    });
    EXPECT_EQ(WriteServerValue(816, "2", "6", 16224), 0.0);
    server.join();
    EXPECT_FALSE(client.IsConnected());
}

TEST(NetOptionalQuery, AServerSilentOnTheItemIsNotAskedForItAgainAnotherIs) {
    EnsureSocketLibrary();
    LoopbackPeer silent, other;
    const std::string lights("3340,2,6\0", 9);
    ASSERT_TRUE(ConnectNewDataClient("127.0.0.1", silent.PortText()));
    ASSERT_TRUE(silent.Accept());
    {
        FakeSocketLayer layer;
        layer.neverReadable = true;  // the one short wait runs out at once
        EXPECT_EQ(QueryOptionalServerValue(3340, "2", "6"), std::nullopt);
        EXPECT_TRUE(layer.sleeps.empty()) << "no second wait";
    }
    EXPECT_FALSE(DataClient->IsConnected()) << "a late answer must not meet the next request";
    EXPECT_EQ(silent.Read(10, 5), lights) << "then the end of the stream";

    // The same server on a new connection: its items are asked, the silent one never again.
    ASSERT_TRUE(ConnectNewDataClient("127.0.0.1", silent.PortText()));
    ASSERT_TRUE(silent.Accept());
    EXPECT_EQ(QueryOptionalServerValue(3340, "2", "6"), std::nullopt);
    std::thread answer([&] {
        EXPECT_EQ(silent.Read(10), std::string("13092,4,1\0", 10));
        silent.Write(std::string("1500\0", 5));
    });
    EXPECT_EQ(QueryServerValue(13092, "4", "1"), 1500);
    answer.join();
    EXPECT_TRUE(DataClient->IsConnected());

    // Another server is asked.
    ASSERT_TRUE(ConnectNewDataClient("127.0.0.1", other.PortText()));
    ASSERT_TRUE(other.Accept());
    std::thread lit([&] {
        EXPECT_EQ(other.Read(9), lights);
        other.Write(std::string("32\0", 3));
    });
    EXPECT_EQ(QueryOptionalServerValue(3340, "2", "6"), 32);
    lit.join();
    delete DataClient;
    DataClient = nullptr;
    delete DataExchange;
    DataExchange = nullptr;
}

TEST(NetRounding, HalvesToEvenWithinTheSigned32BitRange) {
    const struct {
        double value;
        int32_t rounded;
    } cases[] = {
        {0.0, 0},          {0.5, 0},          {1.5, 2},
        {2.5, 2},          {-0.5, 0},         {-1.5, -2},
        {-2.5, -2},        {2.4999, 2},       {16208.0, 16208},
        {65552.0, 65552},  {-300.0, -300},    {2147483647.0, 2147483647},
        {2147483647.4, 2147483647},           {-2147483648.0, INT32_MIN},
        {-2147483648.5, INT32_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(RoundServerValue(c.value), c.rounded) << c.value;

    for (const double beyond : {2147483647.5, 2147483648.0, -2147483649.0, -2147483648.6, 1e10,
                                -1e300, std::nan(""), HUGE_VAL}) {
        try {
            RoundServerValue(beyond);
            ADD_FAILURE() << beyond;
        } catch (const AppError& e) {
            EXPECT_EQ(e.Kind(), "ERangeError");
            EXPECT_EQ(e.Message(), "Range check error");
        }
    }
}

}  // namespace

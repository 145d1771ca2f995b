// The socket layer's two exchange steps, SendIfWritable and ReceiveWithin, over real sockets on
// 127.0.0.1: the target's layer (which may take shortcuts) must find what the plain calls find
// (select, then send; select, FIONREAD, then recv), case by case. The plain calls come from a
// layer that passes each of them through to the real one and keeps the base versions of the
// two steps.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "fakes/fake_socket_layer.h"
#include "platform/sockets.h"

namespace {

plat::SocketLayer& Real() { return plat::RealSockets(); }

// A connected pair: `client` as the gauge holds it, `server` as a peer.
struct Pair {
    plat::SocketHandle listener = plat::kInvalidSocket;
    plat::SocketHandle client = plat::kInvalidSocket;
    plat::SocketHandle server = plat::kInvalidSocket;

    Pair() {
        listener = Real().Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
        plat::SockAddrIn address;
        address.address = Real().InetAddr("127.0.0.1");
        EXPECT_EQ(Real().Bind(listener, address), 0);
        EXPECT_EQ(Real().Listen(listener, 1), 0);
        EXPECT_EQ(Real().GetSockName(listener, address), 0);
        client = Real().Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
        EXPECT_EQ(Real().Connect(client, address), 0);
        server = Real().Accept(listener);
        EXPECT_NE(server, plat::kInvalidSocket);
    }
    ~Pair() {
        for (plat::SocketHandle s : {client, server, listener})
            if (s != plat::kInvalidSocket) Real().CloseSocket(s);
    }
    void CloseServer() {
        Real().CloseSocket(server);
        server = plat::kInvalidSocket;
    }
    void Write(const std::string& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            const int n = Real().Send(server, bytes.data() + done,
                                      static_cast<int>(bytes.size() - done), 0);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }
    // Waits until the client can read `count` bytes (all of a large write has arrived).
    void WaitUntilClientHolds(uint32_t count) const {
        for (;;) {
            uint32_t held = 0;
            ASSERT_EQ(Real().IoctlReadable(client, held), 0);
            if (held >= count) return;
            plat::PollEntry entry;
            entry.socket = client;
            entry.wantRead = true;
            Real().Poll(&entry, 1, 100);
        }
    }
    // Waits until the client's socket reports an error or hang-up (a reset has arrived).
    void WaitUntilClientFailed() const {
        for (;;) {
            plat::PollEntry entry;
            entry.socket = client;
            entry.wantRead = true;
            ASSERT_GE(Real().Poll(&entry, 1, 1000), 0);
            if (entry.failed) return;
        }
    }
    // The server closes with a byte of the client's unread: the system resets the connection.
    void ResetByServer() {
        const char byte = 'x';
        ASSERT_EQ(Real().Send(client, &byte, 1, 0), 1);
        uint32_t held = 0;
        while (held == 0) {
            plat::PollEntry entry;
            entry.socket = server;
            entry.wantRead = true;
            Real().Poll(&entry, 1, 1000);
            ASSERT_EQ(Real().IoctlReadable(server, held), 0);
        }
        CloseServer();
        WaitUntilClientFailed();
    }
};

struct Received {
    plat::ReceiveResult result;
    int length;
    std::string bytes;
    int lastError;
    double milliseconds;
};

Received ReceiveOnce(plat::SocketLayer& layer, plat::SocketHandle socket,
                     const plat::TimeVal* timeout, plat::ReceiveBuffer& buffer) {
    int length = -5;
    const auto start = std::chrono::steady_clock::now();
    const plat::ReceiveResult result = layer.ReceiveWithin(socket, timeout, buffer, length);
    const double ms = std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now() - start).count();
    const int lastError =
        result == plat::ReceiveResult::kWaitFailed ? layer.LastError() : 0;
    std::string bytes;
    if (result == plat::ReceiveResult::kReceived)
        bytes.assign(reinterpret_cast<const char*>(buffer.Data()), static_cast<size_t>(length));
    return {result, length, bytes, lastError, ms};
}

const plat::TimeVal kAtOnce{0, 0};
const plat::TimeVal kShort{0, 60000};
const plat::TimeVal kLong{20, 0};

struct ReceiveCase {
    const char* name;
    std::function<void(Pair&)> prepare;
    const plat::TimeVal* timeout;
    plat::ReceiveResult result;
    int length;
};

TEST(NetExchange, ReceiveWithinFindsWhatThePlainCallsFind) {
    EnsureSocketLibrary();
    const std::string big(100000, 'b');
    const std::vector<ReceiveCase> cases = {
        {"a reply waiting", [](Pair& p) { p.Write(std::string("16208\0", 6)); }, &kLong,
         plat::ReceiveResult::kReceived, 6},
        {"two replies in one delivery, no limit",
         [](Pair& p) { p.Write(std::string("12\0" "34\0", 6)); }, nullptr,
         plat::ReceiveResult::kReceived, 6},
        {"nothing, at once", [](Pair&) {}, &kAtOnce, plat::ReceiveResult::kTimedOut, 0},
        {"nothing within 60 ms", [](Pair&) {}, &kShort, plat::ReceiveResult::kTimedOut, 0},
        {"the peer closed", [](Pair& p) { p.CloseServer(); }, &kLong,
         plat::ReceiveResult::kClosed, 0},
        {"bytes, then the peer closed",
         [](Pair& p) {
             p.Write("-250");
             p.CloseServer();
         },
         &kLong, plat::ReceiveResult::kReceived, 4},
        {"the peer reset the connection", [](Pair& p) { p.ResetByServer(); }, &kLong,
         plat::ReceiveResult::kClosed, 0},
        {"more than the block holds",
         [&big](Pair& p) {
             p.Write(big);
             p.WaitUntilClientHolds(static_cast<uint32_t>(big.size()));
         },
         &kLong, plat::ReceiveResult::kReceived, static_cast<int>(big.size())},
    };
    FakeSocketLayer plain;  // every call passed through
    for (const ReceiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Received> seen;
        for (plat::SocketLayer* layer : {&Real(), static_cast<plat::SocketLayer*>(&plain)}) {
            Pair pair;
            c.prepare(pair);
            plat::ReceiveBuffer buffer;
            seen.push_back(ReceiveOnce(*layer, pair.client, c.timeout, buffer));
        }
        for (const Received& r : seen) {
            EXPECT_EQ(r.result, c.result);
            EXPECT_EQ(r.length, c.length);
            if (c.timeout == &kShort) {
                EXPECT_GE(r.milliseconds, 55.0);
            }
        }
        EXPECT_EQ(seen[0].bytes, seen[1].bytes);
    }
}

TEST(NetExchange, ReceiveWithinOnAHandleThatIsNoSocket) {
    EnsureSocketLibrary();
    FakeSocketLayer plain;
    for (plat::SocketLayer* layer : {&Real(), static_cast<plat::SocketLayer*>(&plain)}) {
        plat::ReceiveBuffer buffer;
        const Received r = ReceiveOnce(*layer, plat::kInvalidSocket, &kLong, buffer);
        EXPECT_EQ(r.result, plat::ReceiveResult::kWaitFailed);
        EXPECT_EQ(r.lastError, plat::kWsaENotSock);
    }
}

// The receive time-out that a layer keeps on the socket follows each call: a short one, then
// one without limit, then one at once, on the same socket and buffer.
TEST(NetExchange, ReceiveWithinFollowsAChangingTimeOut) {
    EnsureSocketLibrary();
    FakeSocketLayer plain;
    for (plat::SocketLayer* layer : {&Real(), static_cast<plat::SocketLayer*>(&plain)}) {
        Pair pair;
        plat::ReceiveBuffer buffer;
        EXPECT_EQ(ReceiveOnce(*layer, pair.client, &kShort, buffer).result,
                  plat::ReceiveResult::kTimedOut);
        pair.Write("816");
        const Received r = ReceiveOnce(*layer, pair.client, nullptr, buffer);
        EXPECT_EQ(r.result, plat::ReceiveResult::kReceived);
        EXPECT_EQ(r.bytes, "816");
        EXPECT_EQ(ReceiveOnce(*layer, pair.client, &kAtOnce, buffer).result,
                  plat::ReceiveResult::kTimedOut);
    }
}

TEST(NetExchange, SendIfWritableFindsWhatProbeAndSendFind) {
    EnsureSocketLibrary();
    FakeSocketLayer plain;
    for (plat::SocketLayer* layer : {&Real(), static_cast<plat::SocketLayer*>(&plain)}) {
        SCOPED_TRACE(layer == &Real() ? "target's layer" : "plain calls");
        {
            Pair pair;
            int sent = -1;
            EXPECT_EQ(layer->SendIfWritable(pair.client, "13092,4,1", 10, sent),
                      plat::SendResult::kSent);
            EXPECT_EQ(sent, 10);
        }
        {
            // A peer that reads nothing: the buffers fill until the socket has no room.
            Pair pair;
            const std::string chunk(65536, 'c');
            int sent = 0;
            int sends = 0;
            while (layer->SendIfWritable(pair.client, chunk.data(), 65536, sent) ==
                   plat::SendResult::kSent) {
                ASSERT_LT(++sends, 100000);
            }
            // Full for the plain calls too.
            EXPECT_EQ(plain.SendIfWritable(pair.client, "a", 1, sent),
                      plat::SendResult::kNotWritable);
            EXPECT_EQ(sent, 0);
        }
        {
            Pair pair;
            pair.ResetByServer();
            int sent = -1;
            EXPECT_EQ(layer->SendIfWritable(pair.client, "816,2,6", 8, sent),
                      plat::SendResult::kFailed);
            EXPECT_EQ(layer->LastError(), plat::kWsaEConnReset);
        }
        int sent = -1;
        EXPECT_EQ(layer->SendIfWritable(plat::kInvalidSocket, "a", 1, sent),
                  plat::SendResult::kProbeFailed);
        EXPECT_EQ(layer->LastError(), plat::kWsaENotSock);
    }
}

}  // namespace

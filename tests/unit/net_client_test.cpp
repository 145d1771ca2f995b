// The blocking client over real sockets on 127.0.0.1: connecting, the exact bytes of a text,
// receiving, a server that closes, and the client's state changes and error texts.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/app_error.h"
#include "fakes/fake_socket_layer.h"
#include "net/QxDataExchange_0.h"
#include "net/QxTcpIpcUdp_0.h"

namespace {

// Runs the callable and hands back the text of the AppError it raises, or "(none)" when it returns
// normally. An exception of another type is not caught here, so it fails the calling test.
template <class F>
std::string RaisedMessage(F&& f) {
    try {
        f();
    } catch (const AppError& e) {
        return e.Message();
    }
    return "(none)";
}

class NetClient : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureSocketLibrary();
        // Both callbacks write into the fixture's vectors, which are declared after the client and
        // so are destroyed before it. That relies on the client raising no disconnect event from
        // its destructor, which a later test checks.
        client.OnDisconnect = [this](void* sender) { senders.push_back(sender); };
        client.SetOnError([this](const std::string& text) { errors.push_back(text); });
    }
    // The ASSERT macros leave only this helper, not the test that calls it. Connect can succeed
    // before Accept runs, because the system completes the handshake for a listening socket on its
    // own. The helper can be used again once the client is disconnected.
    void ConnectToPeer() {
        client.SetServerPort(peer.PortText());
        client.SetServerAddress("127.0.0.1");
        {
            // The inner block ends the recorder's life before the test goes on, so the handle has
            // to be copied out of it first.
            FakeSocketLayer recorder;  // passes every call on; it learns the client's socket
            ASSERT_TRUE(client.Connect());
            clientSocket = recorder.lastSocket;
        }
        ASSERT_TRUE(peer.Accept());
    }
    // Waits until `bytes` bytes that the peer wrote have reached the client's socket.
    void WaitArrived(uint32_t bytes) {
        uint32_t readable = 0;
        // At most 1000 looks of up to 10 ms each, so bytes that never come fail the assertion
        // below after about 10 seconds instead of hanging the test.
        for (int i = 0; i < 1000 && readable < bytes; ++i) {
            plat::TimeVal tv{0, 10000};
            plat::RealSockets().Select(clientSocket, false, &tv);
            ASSERT_EQ(plat::RealSockets().IoctlReadable(clientSocket, readable), 0);
        }
        ASSERT_GE(readable, bytes);
    }
    plat::SocketHandle clientSocket = plat::kInvalidSocket;
    std::string Receive(int timeout, bool* result = nullptr) {
        // Neither start value can be a real result, so the null pointer and the length 0 expected
        // after an empty receive must have been written by the call itself.
        const uint8_t* data = reinterpret_cast<const uint8_t*>(1);
        int32_t length = -5;
        const bool r = client.ReceiveBlock(data, length, timeout);
        if (result) *result = r;
        if (!data) {
            EXPECT_EQ(length, 0);
            return "(none)";
        }
        // Built from the length, not up to a terminator, so zero bytes inside the received data
        // stay visible to the comparison.
        return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    }

    LoopbackPeer peer;
    TQxTcpBlockClient client;
    std::vector<void*> senders;
    std::vector<std::string> errors;
};

// With only a port set, the message is still the one about the address; the port is complained
// about only once an address is there.
TEST_F(NetClient, ConnectChecksAddressThenPort) {
    EXPECT_EQ(RaisedMessage([&] { client.Connect(); }), "Server-address not set.");
    client.SetServerPort("4000");
    EXPECT_EQ(RaisedMessage([&] { client.Connect(); }), "Server-address not set.");
    TQxTcpBlockClient second;
    second.SetServerAddress("127.0.0.1");
    EXPECT_EQ(RaisedMessage([&] { second.Connect(); }), "Server-port not set");
    EXPECT_FALSE(second.IsConnected());
}

TEST_F(NetClient, ConnectWithoutSocketRaisesWithTheErrorText) {
    client.SetServerAddress("127.0.0.1");
    client.SetServerPort(peer.PortText());
    FakeSocketLayer layer;
    layer.socketFails = true;
    EXPECT_EQ(RaisedMessage([&] { client.Connect(); }),
              "Invalid socket returned, message: Too many open files");
}

TEST_F(NetClient, ConnectedClientKeepsItsSocket) {
    ConnectToPeer();
    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(client.GetServerAddress(), "127.0.0.1");
    EXPECT_EQ(client.GetServerPort(), peer.PortText());
    // Installed after the first connect, so its count covers the second Connect alone. Zero calls
    // with a true result means that the client answered from its own state.
    FakeSocketLayer layer;
    EXPECT_TRUE(client.Connect());
    EXPECT_EQ(layer.platformCalls, 0) << "no new socket, no connect";
}

TEST_F(NetClient, RefusedConnectLeavesNoHandleAndNoEvent) {
    // The port text is taken while the listener still exists; afterwards nobody accepts on that
    // port, so the connect is refused.
    const std::string port = peer.PortText();
    peer.StopListening();
    client.SetServerPort(port);
    client.SetServerAddress("127.0.0.1");
    EXPECT_FALSE(client.Connect());
    EXPECT_FALSE(client.IsConnected());
    EXPECT_TRUE(senders.empty());
    EXPECT_TRUE(errors.empty());
    FakeSocketLayer layer;
    EXPECT_FALSE(client.Connect());
    EXPECT_EQ(layer.platformCalls, 4) << "socket, connect, shutdown, close: a new socket each time";
}

TEST_F(NetClient, SetServerAddressAndPortWhileConnectedDisconnect) {
    ConnectToPeer();
    // A blank address still drops the connection, yet the stored address stays as it was.
    client.SetServerAddress("  ");
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(senders.size(), 1u);
    EXPECT_EQ(client.GetServerAddress(), "127.0.0.1");
    ConnectToPeer();
    // Even the port already in use disconnects: the setter does not compare it with the old one.
    // The setters inside ConnectToPeer added no event, as the client was disconnected by then, so
    // the count is 2.
    client.SetServerPort(peer.PortText());
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(senders.size(), 2u);
    // A bare number is refused here, although the classic inet_addr rules would read 1234 as
    // 0.0.4.210.
    EXPECT_EQ(RaisedMessage([&] { client.SetServerAddress("1234"); }), "Invalid address: 1234");
    EXPECT_EQ(RaisedMessage([&] { client.SetServerPort("nonesuch"); }), "Invalid port: nonesuch");
}

TEST_F(NetClient, TextsGoOutWithTheirZeroByte) {
    ConnectToPeer();
    // The expected bytes carry an explicit count, since a string built from the literal alone
    // would stop at the zero. "816,2,6" has 7 characters and goes out as 8 bytes; an empty text
    // still sends one.
    const struct {
        std::string text;
        std::string wire;
    } cases[] = {
        {"13092,4,1", std::string("13092,4,1\0", 10)},
        {"816,2,6", std::string("816,2,6\0", 8)},
        {"abc", std::string("abc\0", 4)},
        {"", std::string("\0", 1)},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(client.SendText(c.text));
        EXPECT_EQ(peer.ReadQuiet(200), c.wire) << c.text;
    }
    // SendBlock sends just the bytes counted, with no zero added.
    EXPECT_TRUE(client.SendBlock("xy", 2));
    EXPECT_EQ(peer.ReadQuiet(200), "xy");
}

TEST_F(NetClient, SendWithoutConnectionRaises) {
    EXPECT_EQ(RaisedMessage([&] { client.SendText("abc"); }), "No connection established");
}

TEST_F(NetClient, SendToAClosedPeerReportsAndDisconnects) {
    ConnectToPeer();
    peer.CloseConnection();
    // The first send may still be accepted; the reset that answers it fails a later one.
    bool sent = true;
    // Up to 50 sends, 20 ms apart, give the reset about a second to arrive. The loop must stop at
    // the first false, because a further send without a connection would raise.
    for (int i = 0; i < 50 && sent; ++i) {
        sent = client.SendText("816,2,6");
        if (sent) plat::RealSockets().Sleep(20);
    }
    EXPECT_FALSE(sent);
    EXPECT_FALSE(client.IsConnected());
    ASSERT_EQ(senders.size(), 1u);
    ASSERT_EQ(errors.size(), 1u);
    // Only the beginning is compared, which leaves the system's own error text open.
    EXPECT_EQ(errors[0].rfind("TcpSend went wrong, Message: ", 0), 0u) << errors[0];
}

TEST_F(NetClient, ReceiveTimeOutKeepsTheConnection) {
    ConnectToPeer();
    bool result = true;
    EXPECT_EQ(Receive(1, &result), "(none)");
    EXPECT_FALSE(result);
    EXPECT_TRUE(client.IsConnected());
    EXPECT_TRUE(senders.empty());
}

TEST_F(NetClient, ReceiveTakesEverythingThatHasArrived) {
    ConnectToPeer();
    // The literal is split because "\034" would be read as a single octal escape. The count of 6
    // keeps both zero bytes.
    peer.Write(std::string("12\0" "34\0", 6));
    WaitArrived(6);  // both pieces are in before the client looks
    bool result = false;
    EXPECT_EQ(Receive(5, &result), std::string("12\0" "34\0", 6));
    EXPECT_TRUE(result);
    peer.Write("56");
    EXPECT_EQ(Receive(5), "56") << "no zero byte appended";
}

TEST_F(NetClient, ServerCloseDisconnectsOnceThenRaises) {
    ConnectToPeer();
    peer.CloseConnection();
    bool result = true;
    // The first receive after the close reports it by returning false and firing one event; only
    // the next one raises.
    EXPECT_EQ(Receive(5, &result), "(none)");
    EXPECT_FALSE(result);
    EXPECT_FALSE(client.IsConnected());
    ASSERT_EQ(senders.size(), 1u);
    EXPECT_NE(senders[0], nullptr);
    EXPECT_NE(senders[0], static_cast<void*>(&client)) << "the sender is the socket";
    EXPECT_EQ(RaisedMessage([&] { Receive(5); }), "No connection established");
    // Address and port survive, so the client connects again at once.
    ASSERT_TRUE(client.Connect());
    EXPECT_TRUE(peer.Accept());
}

TEST_F(NetClient, ReceiveFailingAfterBytesWereAnnounced) {
    ConnectToPeer();
    peer.Write("1234");
    WaitArrived(4);
    // Installed once the 4 bytes are in, so the wait and the readable count succeed and only the
    // receive itself fails.
    FakeSocketLayer layer;
    layer.recvError = 10054;
    const uint8_t* data = nullptr;
    int32_t length = 0;
    // The result is true although the receive failed, so a caller must also look for the length
    // -1. The Receive helper cannot be used here, as it would turn -1 into a huge size.
    EXPECT_TRUE(client.ReceiveBlock(data, length, 5));
    EXPECT_EQ(length, -1);
    ASSERT_NE(data, nullptr);
    // The block has room for the 4 announced bytes, all still zero, and stays readable after the
    // disconnect.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 4), std::string(4, '\0'));
    EXPECT_EQ(errors, std::vector<std::string>{"TcpRcv went wrong, message: Connection reset by peer"});
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(senders.size(), 1u);
}

TEST_F(NetClient, SelectFailingInReceiveRaises) {
    ConnectToPeer();
    FakeSocketLayer layer;
    layer.selectError = 10022;
    // A failing wait raises, unlike a time-out or a closed server, which make the receive return
    // false.
    EXPECT_EQ(RaisedMessage([&] { Receive(5); }), "Socket error: 10022, as text: Invalid argument");
}

TEST_F(NetClient, DestroyingAConnectedClientClosesWithoutEvent) {
    // Declared outside the block so that the callback's reference outlives the client being
    // destroyed.
    int disconnects = 0;
    {
        TQxTcpBlockClient other;
        other.OnDisconnect = [&](void*) { ++disconnects; };
        other.SetServerPort(peer.PortText());
        other.SetServerAddress("127.0.0.1");
        ASSERT_TRUE(other.Connect());
        ASSERT_TRUE(peer.Accept());
    }
    EXPECT_EQ(disconnects, 0);
    EXPECT_EQ(peer.Read(1, 5), "");
}

TEST_F(NetClient, DisconnectFromTheClientSide) {
    // Without a connection this does nothing and fires no event.
    client.Disconnect();
    EXPECT_TRUE(senders.empty());
    ConnectToPeer();
    client.Disconnect();
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(senders.size(), 1u);
}

// A listener on 127.0.0.1 that never accepts, its queue filled: the system drops further
// connection requests, so that a connect neither succeeds nor fails (as with a server PC that
// is off, or a firewall that drops the request).
class FullListener {
public:
    FullListener() {
        plat::SocketLayer& s = plat::RealSockets();
        listener_ = s.Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
        plat::SockAddrIn address;
        address.address = s.InetAddr("127.0.0.1");
        // GetSockName comes last because it reads back the port that the listener was bound to.
        if (s.Bind(listener_, address) != 0 || s.Listen(listener_, 0) != 0 ||
            s.GetSockName(listener_, address) != 0)
            throw std::runtime_error("cannot listen");
        port_ = plat::NetToHost16(address.port);
        address.port = plat::HostToNet16(port_);
        // Fill it until a connect stays unanswered.
        for (;;) {
            // Bounds the filling, so a system whose queue never fills gives an error instead of an
            // endless loop.
            if (fillers_.size() > 64) throw std::runtime_error("the queue does not fill");
            const plat::SocketHandle filler = s.Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
            // Stored before the connect, so the destructor also closes the filler that stays
            // unanswered. The fillers must remain open, as they are what keeps the queue full.
            fillers_.push_back(filler);
            // Zero means connected at once, which takes a place in the queue. Would-block means
            // under way: if it finishes within the wait, the loop goes on, and if not, the queue
            // is full.
            if (s.ConnectBegin(filler, address) == 0) continue;
            if (s.LastError() != plat::kWsaEWouldBlock) throw std::runtime_error("filler refused");
            if (s.ConnectFinish(filler, 500) != 0) break;
        }
    }
    ~FullListener() {
        for (plat::SocketHandle filler : fillers_) plat::RealSockets().CloseSocket(filler);
        plat::RealSockets().CloseSocket(listener_);
    }
    std::string PortText() const { return std::to_string(port_); }

private:
    plat::SocketHandle listener_ = plat::kInvalidSocket;
    std::vector<plat::SocketHandle> fillers_;
    uint16_t port_ = 0;
};

TEST_F(NetClient, AConnectThatIsNeverAnsweredIsGivenUpAfterItsLimit) {
    FullListener silent;
    client.SetServerPort(silent.PortText());
    client.SetServerAddress("127.0.0.1");
    EXPECT_FALSE(client.Connect());
    EXPECT_FALSE(client.IsConnected());

    // Without the wait: under way, not connected, until its limit has passed.
    ASSERT_EQ(client.StartConnect(), TQxConnectProgress::kPending);
    EXPECT_TRUE(client.IsConnecting());
    EXPECT_FALSE(client.IsConnected());
    // The cap of 200 looks at 50 ms allows about 10 seconds, far beyond the limit of one second,
    // which takes about 20 looks.
    TQxConnectProgress progress = TQxConnectProgress::kPending;
    // Each look waits at most 50 ms, so that the limit of a second passes within a few dozen.
    for (int looks = 0; looks < 200 && progress == TQxConnectProgress::kPending; ++looks)
        progress = client.ContinueConnect(50);
    EXPECT_EQ(progress, TQxConnectProgress::kFailed);
    EXPECT_FALSE(client.IsConnecting());
    EXPECT_FALSE(client.IsConnected());
    // A failed attempt was never a connection, so it fires no disconnect event.
    EXPECT_TRUE(senders.empty());

    // A new address ends an attempt under way; the next one, to a server that accepts,
    // connects at once.
    ASSERT_EQ(client.StartConnect(), TQxConnectProgress::kPending);
    client.SetServerPort(peer.PortText());
    // Setting the port alone is enough to end the attempt, before StartConnect is called again.
    EXPECT_FALSE(client.IsConnecting());
    EXPECT_EQ(client.StartConnect(), TQxConnectProgress::kConnected);
    EXPECT_TRUE(client.IsConnected());
    ASSERT_TRUE(peer.Accept());
    EXPECT_TRUE(client.SendText("abc"));
    EXPECT_EQ(peer.Read(4), std::string("abc\0", 4));
}

TEST_F(NetClient, AnAttemptWithoutTheWaitEndsAtOnceWhereTheServerAnswersAtOnce) {
    const std::string port = peer.PortText();
    peer.StopListening();
    client.SetServerPort(port);
    client.SetServerAddress("127.0.0.1");
    // The refusal arrives within StartConnect itself, so a caller must be ready for a final result
    // there and not count on kPending first.
    EXPECT_EQ(client.StartConnect(), TQxConnectProgress::kFailed);
    EXPECT_FALSE(client.IsConnecting());
    EXPECT_FALSE(client.IsConnected());
    EXPECT_TRUE(senders.empty());
}

// The exchange object beside the client starts without a block and with 0, 0, 0 and 512.
TEST(DataExchange, StartsWithItsCreationValues) {
    const TQxDataExchange exchange;
    EXPECT_EQ(exchange.Block(), nullptr);
    EXPECT_EQ(exchange.First(), 0);
    EXPECT_EQ(exchange.Second(), 0);
    EXPECT_EQ(exchange.Third(), 0);
    EXPECT_EQ(exchange.Fourth(), 512);
}

}  // namespace

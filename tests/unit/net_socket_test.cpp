// The IP socket and its error texts: the table, the errno mapping, address and port texts, the
// state changes, and the faults of the platform's readiness checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/app_error.h"
#include "fakes/fake_socket_layer.h"
#include "net/QxTcpIpcUdp_0.h"

namespace {

// Errors are raised as AppError; this gives the message, or "(none)" when nothing was raised.
template <class F>
std::string RaisedMessage(F&& f) {
    try {
        f();
    } catch (const AppError& e) {
        return e.Message();
    }
    return "(none)";
}

// A socket held by a counted reference, as the client holds it.
struct HeldSocket {
    TQxIpSocket* socket = new TQxIpSocket();
    TQxIntf<IQxSocketInterface> intf{socket};
    int disconnects = 0;
    void* lastSender = nullptr;
    std::vector<std::string> errors;
    HeldSocket() {
        socket->OnDisconnect = [this](void* sender) {
            ++disconnects;
            lastSender = sender;
        };
        socket->OnError = [this](const std::string& text) { errors.push_back(text); };
    }
    // Attaches a fresh TCP socket connected to the peer.
    void ConnectTo(LoopbackPeer& peer) {
        socket->SetAddress("127.0.0.1");
        socket->SetPort(peer.PortText());
        socket->AttachHandle(plat::RealSockets().Socket(plat::kAfInet, plat::kSockStream,
                                                        plat::kIpProtoTcp));
        ASSERT_EQ(socket->ConnectPeer(), 0);
        ASSERT_TRUE(peer.Accept());
    }
};

class NetSocket : public ::testing::Test {
protected:
    void SetUp() override { EnsureSocketLibrary(); }
};

TEST(NetErrorTexts, TableRowsAndFallback) {
    const struct {
        int32_t error;
        const char* text;
    } cases[] = {
        {0, "No Error"},
        {10004, "Interrupted system call"},
        {10038, "Socket operation on non-socket"},
        {10047, "Address family not supported by protocol family"},
        {10054, "Connection reset by peer"},
        {10058, "Can't send after socket shutdown"},
        {10061, "Connection refused"},
        {10071, "Too many levels of remote in path"},
        {10091, "Network sub-system is unusable"},
        {10093, "WinSock not initialized"},
        {11001, "Host not found"},
        {11003, "Non-recoverable error"},
        {11004, ""},
        {10000, "Not a WinSock error"},
        {10001, "Not a WinSock error"},
        {10072, "Not a WinSock error"},
        {10090, "Not a WinSock error"},
        {11000, "Not a WinSock error"},
        {11005, "Not a WinSock error"},
        {-1, "Not a WinSock error"},
        {32, "Not a WinSock error"},
    };
    for (const auto& c : cases) EXPECT_EQ(QxSocketErrorText(c.error), c.text) << c.error;
}

#ifndef _WIN32
TEST(NetErrnoMapping, ErrnoValuesTakeTheWinSockRowOfTheirMeaning) {
    const struct {
        int error;
        int winsock;
        const char* text;
    } cases[] = {
        {0, 0, "No Error"},
        {EINTR, 10004, "Interrupted system call"},
        {EBADF, 10009, "Bad file number"},
        {EACCES, 10013, "Permission denied"},
        {EINVAL, 10022, "Invalid argument"},
        {EMFILE, 10024, "Too many open files"},
        {EAGAIN, 10035, "Operation would block"},
        {EINPROGRESS, 10036, "Operation now in progress"},
        {ENOTSOCK, 10038, "Socket operation on non-socket"},
        {EADDRINUSE, 10048, "Address already in use"},
        {ENETUNREACH, 10051, "Network is unreachable"},
        {ECONNABORTED, 10053, "Connection aborted"},
        {ECONNRESET, 10054, "Connection reset by peer"},
        {ENOBUFS, 10055, "No buffer space available"},
        {ENOTCONN, 10057, "Socket is not connected"},
        {EPIPE, 10058, "Can't send after socket shutdown"},
        {ETIMEDOUT, 10060, "Connection timed out"},
        {ECONNREFUSED, 10061, "Connection refused"},
        {EHOSTUNREACH, 10065, "No route to host"},
        {ENOENT, ENOENT, "Not a WinSock error"},
        {EIO, EIO, "Not a WinSock error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plat::WinSockErrorFromErrno(c.error), c.winsock) << c.error;
        EXPECT_EQ(QxSocketErrorText(plat::WinSockErrorFromErrno(c.error)), c.text) << c.error;
    }
}

TEST_F(NetSocket, LastErrorOfARealFailureIsTheMappedNumber) {
    EXPECT_EQ(plat::RealSockets().CloseSocket(987654), plat::kSocketError);
    EXPECT_EQ(plat::RealSockets().LastError(), 10009);
}
#endif

TEST_F(NetSocket, NewSocketDefaults) {
    HeldSocket s;
    EXPECT_EQ(s.intf->GetAddress(), "<unknown>");
    EXPECT_EQ(s.intf->GetPort(), "<unset>");
    EXPECT_EQ(s.intf->GetName(), "<_blocking_client>");
    EXPECT_EQ(s.intf->GetHandle(), plat::kInvalidSocket);
    s.intf->SetName("  feed ");
    EXPECT_EQ(s.intf->GetName(), "  feed ");
}

TEST_F(NetSocket, SetAddressCases) {
    const struct {
        const char* text;
        const char* stored;  // nullptr: raises the error
        const char* error;
    } cases[] = {
        {"192.168.1.10", "192.168.1.10", nullptr},
        {"  10.0.0.7\t", "10.0.0.7", nullptr},
        {"localhost", "127.0.0.1", nullptr},
        {"1234", nullptr, "Invalid address: 1234"},
        {" 1234 ", nullptr, "Invalid address: 1234"},
        {"no-such-host.invalid", nullptr, "Invalid address: no-such-host.invalid"},
        {"No-Such-Host.INVALID.", nullptr, "Invalid address: No-Such-Host.INVALID."},
    };
    FakeSocketLayer layer;  // passes through, but never looks up an .invalid name
    for (const auto& c : cases) {
        HeldSocket s;
        s.intf->SetAddress("172.16.0.1");
        const std::string message = RaisedMessage([&] { s.intf->SetAddress(c.text); });
        if (c.stored) {
            EXPECT_EQ(message, "(none)") << c.text;
            EXPECT_EQ(s.intf->GetAddress(), c.stored) << c.text;
        } else {
            EXPECT_EQ(message, c.error) << c.text;
            EXPECT_EQ(s.intf->GetAddress(), "172.16.0.1") << "kept after a failed set: " << c.text;
        }
    }
}

TEST_F(NetSocket, SetPortCases) {
    const struct {
        const char* text;
        const char* stored;  // what GetPort gives without a handle
        uint16_t port;       // the port connected to (host order)
    } cases[] = {
        {"4000", "4000", 4000},
        {" 4000 ", "4000", 4000},
        {"0080", "0080", 80},
        {"70000", "70000", 4464},
        {"http", "80", 80},
    };
    for (const auto& c : cases) {
        HeldSocket s;
        s.intf->SetPort(c.text);
        EXPECT_EQ(s.intf->GetPort(), c.stored) << c.text;
    }
    HeldSocket s;
    s.intf->SetPort("4000");
    EXPECT_EQ(RaisedMessage([&] { s.intf->SetPort("no-such-service"); }),
              "Invalid port: no-such-service");
    EXPECT_EQ(RaisedMessage([&] { s.intf->SetPort("99999999999"); }),
              "'99999999999' is not a valid integer value");
    EXPECT_EQ(s.intf->GetPort(), "4000");
}

TEST_F(NetSocket, PortTextsReachTheWire) {
    // 70000 keeps its text but connects to its low 16 bits; prove it with a real connect.
    LoopbackPeer peer;
    HeldSocket s;
    s.intf->SetAddress("127.0.0.1");
    s.intf->SetPort(std::to_string(65536 + peer.Port()));
    EXPECT_EQ(s.intf->GetPort(), std::to_string(65536 + peer.Port()));
    s.intf->AttachHandle(
        plat::RealSockets().Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp));
    EXPECT_EQ(s.intf->ConnectPeer(), 0);
    // With a handle the peer's own address and port are reported.
    EXPECT_EQ(s.intf->GetPort(), peer.PortText());
    EXPECT_EQ(s.intf->GetAddress(), "127.0.0.1");
}

TEST_F(NetSocket, BlankTextsChangeNothingButStillDisconnect) {
    LoopbackPeer peer;
    for (const char* blank : {"", "   ", "\t \r\n"}) {
        for (bool address : {true, false}) {
            HeldSocket s;
            s.ConnectTo(peer);
            if (address)
                s.intf->SetAddress(blank);
            else
                s.intf->SetPort(blank);
            EXPECT_EQ(s.disconnects, 1);
            EXPECT_EQ(s.intf->GetHandle(), plat::kInvalidSocket);
            EXPECT_EQ(s.intf->GetAddress(), "127.0.0.1");
            EXPECT_EQ(s.intf->GetPort(), peer.PortText());
        }
    }
}

// A socket bound to a port and connected to that same port opens a connection with itself (a
// TCP simultaneous open): the layer takes it for no connection, in both of its connects, and
// the port is free at once for a server.
TEST_F(NetSocket, AConnectionToItselfIsRefused) {
    plat::SocketLayer& net = plat::RealSockets();
    for (const bool within : {false, true}) {
        const plat::SocketHandle socket =
            net.Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
        ASSERT_NE(socket, plat::kInvalidSocket);
        plat::SockAddrIn self;
        self.address = net.InetAddr("127.0.0.1");
        ASSERT_EQ(net.Bind(socket, self), 0);
        ASSERT_EQ(net.GetSockName(socket, self), 0);
        const int result = within ? net.ConnectWithin(socket, self, 5000) : net.Connect(socket, self);
        EXPECT_EQ(result, plat::kSocketError) << within;
        EXPECT_EQ(net.LastError(), plat::kWsaEConnRefused) << within;
        net.CloseSocket(socket);

        const plat::SocketHandle server =
            net.Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
        net.SetListenerAddressUse(server);
        EXPECT_EQ(net.Bind(server, self), 0) << within;
        EXPECT_EQ(net.Listen(server, 4), 0) << within;
        net.CloseSocket(server);
    }
}

TEST_F(NetSocket, CloseDisconnectAndAttach) {
    LoopbackPeer peer;
    {
        FakeSocketLayer layer;
        HeldSocket s;
        const int before = layer.platformCalls;
        EXPECT_EQ(s.intf->Close(), -1);
        s.intf->Disconnect();
        s.intf->AttachHandle(plat::kInvalidSocket);
        EXPECT_EQ(layer.platformCalls, before) << "an idle socket calls nothing";
        EXPECT_EQ(s.disconnects, 0);
    }
    HeldSocket s;
    s.ConnectTo(peer);
    s.intf->Disconnect();
    EXPECT_EQ(s.disconnects, 1);
    EXPECT_EQ(s.lastSender, static_cast<void*>(s.socket));
    s.intf->Disconnect();
    EXPECT_EQ(s.disconnects, 1);

    s.ConnectTo(peer);
    s.intf->AttachHandle(plat::kInvalidSocket);
    EXPECT_EQ(s.disconnects, 2);
    EXPECT_EQ(s.intf->GetHandle(), plat::kInvalidSocket);

    s.ConnectTo(peer);
    EXPECT_EQ(s.intf->Close(), 0);
    EXPECT_EQ(s.disconnects, 2) << "Close fires no event";
}

TEST_F(NetSocket, ReleasingTheLastReferenceClosesWithoutEvent) {
    LoopbackPeer peer;
    int disconnects = 0;
    {
        TQxIntf<IQxSocketInterface> intf(new TQxIpSocket());
        auto* socket = static_cast<TQxIpSocket*>(intf.Get());
        socket->OnDisconnect = [&](void*) { ++disconnects; };
        socket->SetAddress("127.0.0.1");
        socket->SetPort(peer.PortText());
        socket->AttachHandle(
            plat::RealSockets().Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp));
        ASSERT_EQ(socket->ConnectPeer(), 0);
        ASSERT_TRUE(peer.Accept());
        TQxIntf<IQxSocketInterface> second = intf;  // a second reference
        EXPECT_EQ(socket->RefCount(), 2);
        void* queried = nullptr;
        EXPECT_EQ(intf->QueryInterface(IID_IQxSocketInterface, &queried), kQxOk);
        EXPECT_EQ(queried, static_cast<IQxSocketInterface*>(socket));
        EXPECT_EQ(socket->RefCount(), 3);
        static_cast<IQxSocketInterface*>(queried)->Release();
    }
    EXPECT_EQ(disconnects, 0);
    EXPECT_EQ(peer.Read(1, 5), "") << "the peer sees the end of the stream";
}

TEST_F(NetSocket, WaitForData) {
    LoopbackPeer peer;
    HeldSocket s;
    EXPECT_FALSE(s.intf->WaitForData(0)) << "no handle";
    s.ConnectTo(peer);
    EXPECT_FALSE(s.intf->WaitForData(0));
    peer.Write("x");
    EXPECT_TRUE(s.intf->WaitForData(-1));
}

TEST_F(NetSocket, ReceiveDataReplacesOrKeepsItsBlock) {
    LoopbackPeer peer;
    HeldSocket s;
    s.ConnectTo(peer);
    peer.Write(std::string("ab\0", 3));
    ASSERT_TRUE(s.intf->WaitForData(10));
    int32_t length = 99;
    bool ok = false;
    const uint8_t* first = s.intf->ReceiveData(length, ok);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first), length), std::string("ab\0", 3));

    // Nothing readable within its one second: the block and the length stay.
    length = 77;
    EXPECT_EQ(s.intf->ReceiveData(length, ok), nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(length, 77);
    EXPECT_EQ(first[0], 'a');

    {
        // The byte-count query fails: reported, the block stays, the caller disconnects.
        FakeSocketLayer layer;
        peer.Write("c");
        ASSERT_TRUE(s.intf->WaitForData(10));
        layer.ioctlError = 10038;
        EXPECT_EQ(s.intf->ReceiveData(length, ok), nullptr);
        EXPECT_FALSE(ok);
        EXPECT_EQ(first[0], 'a');
        ASSERT_EQ(s.errors.size(), 1u);
        EXPECT_EQ(s.errors[0], "Ioctl went wrong, message: Socket operation on non-socket");
    }
}

TEST_F(NetSocket, ReceiveFailingAfterBytesWereAnnounced) {
    LoopbackPeer peer;
    const struct {
        int error;
        const char* report;
    } cases[] = {
        {10054, "TcpRcv went wrong, message: Connection reset by peer"},
        {11004, "TcpRcv went wrong, message: "},
        {10000, "TcpRcv went wrong, message: Not a WinSock error"},
    };
    for (const auto& c : cases) {
        HeldSocket s;
        s.ConnectTo(peer);
        peer.Write("12345");
        ASSERT_TRUE(s.intf->WaitForData(10));
        FakeSocketLayer layer;
        layer.recvError = c.error;
        int32_t length = 0;
        bool ok = true;
        const uint8_t* block = s.intf->ReceiveData(length, ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(length, -1);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(layer.lastRecvLength, 5u) << "the announced size";
        for (int i = 0; i < 5; ++i) EXPECT_EQ(block[i], 0) << "zero-filled";
        ASSERT_EQ(s.errors.size(), 1u);
        EXPECT_EQ(s.errors[0], c.report);
        EXPECT_EQ(s.disconnects, 0) << "the socket leaves closing to its caller";
    }
}

TEST_F(NetSocket, SelectFailureRaisesWithNumberAndText) {
    LoopbackPeer peer;
    HeldSocket s;
    s.ConnectTo(peer);
    FakeSocketLayer layer;
    layer.selectError = 10038;
    const std::string expected = "Socket error: 10038, as text: Socket operation on non-socket";
    EXPECT_EQ(RaisedMessage([&] { s.intf->WaitForData(1); }), expected);
    EXPECT_EQ(RaisedMessage([&] { s.socket->CanSend(); }), expected);
    EXPECT_EQ(RaisedMessage([&] { s.intf->SendData("a", 1); }), expected);
    layer.selectError = 10093;
    EXPECT_EQ(RaisedMessage([&] { s.intf->WaitForData(1); }),
              "Socket error: 10093, as text: WinSock not initialized");
}

TEST_F(NetSocket, SendToASocketThatNeverBecomesWritable) {
    LoopbackPeer peer;
    HeldSocket s;
    s.ConnectTo(peer);
    FakeSocketLayer layer;
    layer.neverWritable = true;
    EXPECT_FALSE(s.intf->SendData("abc", 3));
    EXPECT_EQ(layer.writeProbes, 10);
    EXPECT_EQ(layer.sleeps, (std::vector<uint32_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512}));
    EXPECT_EQ(layer.SleptMilliseconds(), 1023u);
    EXPECT_TRUE(s.errors.empty());
    EXPECT_EQ(s.disconnects, 0);
    EXPECT_NE(s.intf->GetHandle(), plat::kInvalidSocket);
}

TEST_F(NetSocket, SendWithoutConnectionRaises) {
    HeldSocket s;
    EXPECT_EQ(RaisedMessage([&] { s.intf->SendData("a", 1); }), "No connection established");
}

TEST_F(NetSocket, PeerNameFailureRaisesTheErrorTextAlone) {
    LoopbackPeer peer;
    HeldSocket s;
    s.ConnectTo(peer);
    FakeSocketLayer layer;
    layer.getPeerNameError = 10057;
    EXPECT_EQ(RaisedMessage([&] { s.intf->GetAddress(); }), "Socket is not connected");
    EXPECT_EQ(RaisedMessage([&] { s.intf->GetPort(); }), "Socket is not connected");
}

class RecordingOwner : public IQxSocketOwner {
public:
    std::vector<std::string> reports;
    std::string name = "owner";
    void ReportError(const std::string& text) override { reports.push_back(text); }
    std::string GetOwnerName() override { return name; }
    void SetOwnerName(const std::string& text) override { name = text; }
};

TEST_F(NetSocket, AnOwnerTakesReportsAndName) {
    RecordingOwner owner;
    TQxIntf<IQxSocketInterface> intf(new TQxIpSocket(&owner));
    auto* socket = static_cast<TQxIpSocket*>(intf.Get());
    int events = 0;
    socket->OnError = [&](const std::string&) { ++events; };
    socket->ReportError("x");
    EXPECT_EQ(owner.reports, std::vector<std::string>{"x"});
    EXPECT_EQ(events, 0);
    EXPECT_EQ(intf->GetName(), "owner");
    intf->SetName("renamed");
    EXPECT_EQ(owner.name, "renamed");
}

}  // namespace

#pragma once
// The socket layer as the TCP library uses it: the WinSock 1.1 calls, with WinSock's numbers
// and conventions on both targets. On Windows the calls go to WinSock itself; on Linux they go
// to BSD sockets, errno is mapped onto the WinSock error numbers, a send never raises SIGPIPE
// and the start-up is a no-op. Tests install a layer of their own to inject the failures that
// real sockets cannot be made to produce.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace plat {

// A socket handle; kInvalidSocket (INVALID_SOCKET) when there is none.
using SocketHandle = intptr_t;
constexpr SocketHandle kInvalidSocket = -1;
constexpr int kSocketError = -1;  // SOCKET_ERROR

constexpr uint16_t kAfInet = 2;     // AF_INET
constexpr int kSockStream = 1;      // SOCK_STREAM
constexpr int kSockDgram = 2;       // SOCK_DGRAM
constexpr int kIpProtoTcp = 6;      // IPPROTO_TCP
constexpr int kIpProtoUdp = 17;     // IPPROTO_UDP
constexpr int kSdBoth = 2;          // SD_BOTH
constexpr uint32_t kInAddrNone = 0xFFFFFFFFu;  // INADDR_NONE
// SOMAXCONN of WinSock 2: the longest listen queue the system allows (Linux cuts a longer
// backlog down to its net.core.somaxconn).
constexpr int kListenBacklogMax = 0x7FFFFFFF;

// WinSock error numbers that the library and its tests name.
constexpr int kWsaEIntr = 10004;
constexpr int kWsaEBadF = 10009;
constexpr int kWsaEWouldBlock = 10035;
constexpr int kWsaENotSock = 10038;
constexpr int kWsaEMsgSize = 10040;
constexpr int kWsaEAddrInUse = 10048;
constexpr int kWsaEAddrNotAvail = 10049;
constexpr int kWsaEConnReset = 10054;
constexpr int kWsaENotConn = 10057;
constexpr int kWsaETimedOut = 10060;
constexpr int kWsaEConnRefused = 10061;

// sockaddr_in as WinSock lays it out: 16 bytes, port and address in network byte order.
struct SockAddrIn {
    uint16_t family = kAfInet;
    uint16_t port = 0;
    uint32_t address = 0;
    uint8_t zero[8] = {};
};
static_assert(sizeof(SockAddrIn) == 16);

// One socket of a Poll call: what to wait for, and what was found.
struct PollEntry {
    SocketHandle socket = kInvalidSocket;
    bool wantRead = false;   // readable, or a connection waiting on a listener
    bool wantWrite = false;  // writable
    bool readable = false;
    bool writable = false;
    // An error or a hang-up: the next call on the socket says which.
    bool failed = false;
};

// A select time-out.
struct TimeVal {
    int32_t seconds = 0;
    int32_t microseconds = 0;
};

// What SendIfWritable found.
enum class SendResult {
    kSent,         // at least one byte went out
    kNotWritable,  // the socket had no room; nothing was sent
    kProbeFailed,  // the writability probe failed (the last error says why)
    kFailed,       // the send itself failed (the last error says why)
};

// What ReceiveWithin found.
enum class ReceiveResult {
    kTimedOut,     // nothing became readable within the time-out
    kWaitFailed,   // the wait failed (the last error says why)
    kCountFailed,  // readable, but the count of available bytes could not be had
    kClosed,       // readable with nothing to read: the peer has closed the connection
    kReceived,     // bytes are in the buffer (their count may be 0 in a rare race)
    kFailed,       // readable, bytes announced, but the receive failed
};

// The block that a socket's receives fill, kept from one receive to the next so that a short
// reply costs no allocation; with the receive time-out that the layer last gave the socket.
class ReceiveBuffer {
public:
    uint8_t* Data() { return bytes_.get(); }
    size_t Capacity() const { return capacity_; }
    // Room for at least `size` bytes; the first `keep` bytes stay.
    uint8_t* Reserve(size_t size, size_t keep = 0);

    // Kept by the layer between calls: the socket and time-out (microseconds, 0 for none)
    // that it set last, so that a time-out is set once rather than for every receive. Its
    // owner forgets them whenever its handle changes (a new socket may get the same number).
    SocketHandle timeoutSocket = kInvalidSocket;
    int64_t timeoutMicros = -1;
    void ForgetTimeout() { timeoutSocket = kInvalidSocket; }

private:
    static constexpr size_t kMinCapacity = 256;
    std::unique_ptr<uint8_t[]> bytes_;
    size_t capacity_ = 0;
};

class SocketLayer {
public:
    virtual ~SocketLayer() = default;

    // WSAStartup with the requested version (0x0101 for 1.1): 0 or the error number.
    virtual int Startup(uint16_t version) = 0;
    // WSAGetLastError: the WinSock number of the last failure.
    virtual int LastError() = 0;

    virtual SocketHandle Socket(int family, int type, int protocol) = 0;
    // connect. A TCP connection that ends up connected to itself (its local address and port
    // are its peer's: a simultaneous open with itself, when the port asked for is one that the
    // system also hands out as a local port) is no connection: the real layers reset it and
    // fail with kWsaEConnRefused, as though nobody listened there. ConnectWithin does the same.
    virtual int Connect(SocketHandle socket, const SockAddrIn& address) = 0;
    virtual int Shutdown(SocketHandle socket, int how) = 0;
    virtual int CloseSocket(SocketHandle socket) = 0;
    // select(socket + 1, ...) with a set that holds only the socket, as the read set or as the
    // write set; a null time-out waits without limit. Returns the count of ready sockets, 0 on
    // time-out, kSocketError on failure.
    virtual int Select(SocketHandle socket, bool forWriting, const TimeVal* timeout) = 0;
    // ioctlsocket(socket, FIONREAD, &count).
    virtual int IoctlReadable(SocketHandle socket, uint32_t& count) = 0;
    virtual int Send(SocketHandle socket, const void* data, int length, int flags) = 0;
    virtual int Recv(SocketHandle socket, void* buffer, int length, int flags) = 0;
    virtual int GetPeerName(SocketHandle socket, SockAddrIn& address) = 0;

    // The server side, for the tools and the tests that play the peer.
    virtual int Bind(SocketHandle socket, const SockAddrIn& address) = 0;
    virtual int Listen(SocketHandle socket, int backlog) = 0;
    virtual SocketHandle Accept(SocketHandle socket) = 0;
    virtual int GetSockName(SocketHandle socket, SockAddrIn& address) = 0;
    // TCP_NODELAY: small writes go out at once instead of waiting for the peer's
    // acknowledgement (Nagle's algorithm).
    virtual int SetNoDelay(SocketHandle socket, bool on) = 0;

    // For servers that serve many peers on one thread.
    // accept, with the peer's address.
    virtual SocketHandle AcceptPeer(SocketHandle socket, SockAddrIn& peer) = 0;
    // FIONBIO: calls that would wait fail with kWsaEWouldBlock instead.
    virtual int SetNonBlocking(SocketHandle socket, bool on) = 0;
    // Lets a listener bind its port again at once after a restart (SO_REUSEADDR on Linux)
    // while no other program can bind it at the same time (SO_EXCLUSIVEADDRUSE on Windows,
    // where SO_REUSEADDR would allow that).
    virtual int SetListenerAddressUse(SocketHandle socket) = 0;
    // poll (WSAPoll on Windows): waits until one of the entries is ready or timeoutMs passes
    // (-1: no limit). Returns the count of ready entries, 0 on time-out, kSocketError on
    // failure (an interrupted wait gives kWsaEIntr).
    virtual int Poll(PollEntry* entries, size_t count, int timeoutMs) = 0;

    // inet_addr: the address in network byte order, kInAddrNone when the text is not one.
    virtual uint32_t InetAddr(const char* text) = 0;
    // inet_ntoa of an address in network byte order.
    virtual std::string InetNtoa(uint32_t address) = 0;
    // gethostbyname: the host's first IPv4 address (network byte order); false when unknown.
    virtual bool GetHostByName(const char* name, uint32_t& address) = 0;
    // getservbyname(name, no protocol): the port in network byte order; false when unknown.
    virtual bool GetServByName(const char* name, uint16_t& port) = 0;

    // Sleep(milliseconds) of the kernel, for the send back-off.
    virtual void Sleep(uint32_t milliseconds) = 0;

    // For the clients of simulators that a server thread keeps: a connect that gives up after
    // a time-out (kWsaETimedOut) instead of the system's minutes, and the datagram calls.
    // Layers that do not override them pass them to the real layer.
    virtual int ConnectWithin(SocketHandle socket, const SockAddrIn& address,
                              uint32_t milliseconds);
    // connect in two halves, for a caller that keeps its thread free while the connection is
    // made. ConnectBegin starts it: 0 when connected at once; kSocketError with
    // kWsaEWouldBlock while it is under way, or with the reason it failed. ConnectFinish waits
    // up to `milliseconds` for one under way: 0 when connected, kSocketError with
    // kWsaEWouldBlock while it is still under way, or with the reason it failed. A socket whose
    // connection succeeded is blocking again; one that failed or is abandoned is only to be
    // closed. The base ConnectBegin is this layer's own Connect (a layer that scripts Connect
    // sees it as before); the base ConnectFinish passes to the real layer.
    virtual int ConnectBegin(SocketHandle socket, const SockAddrIn& address);
    virtual int ConnectFinish(SocketHandle socket, uint32_t milliseconds);
    // sendto: the bytes sent, or kSocketError.
    virtual int SendTo(SocketHandle socket, const void* data, int length,
                       const SockAddrIn& address);
    // recvfrom: the datagram's length, with the sender; kSocketError on failure. A datagram
    // longer than length fails with kWsaEMsgSize on both targets (its first length bytes are
    // in the buffer). On Windows a datagram socket also reports kWsaEConnReset when an earlier
    // send was refused by the peer's host; callers treat it as "nothing received".
    virtual int RecvFrom(SocketHandle socket, void* buffer, int length, SockAddrIn& from);

    // The client's exchange. Their outcomes are those of the plain calls they stand for; a layer
    // may reach them with fewer system calls. The base versions make the plain calls of this
    // layer, so a test layer that scripts those sees them as before.
    //
    // A send that does not wait: a 10-microsecond writability probe (select), then send(flags
    // 0) when it found room. `sent` gets the count sent.
    virtual SendResult SendIfWritable(SocketHandle socket, const void* data, int length,
                                      int& sent);
    // Waits up to `timeout` (null: without limit) for the socket to become readable (select),
    // then takes every byte available (FIONREAD, then one recv of that count) into `buffer`.
    // `length` gets the count received, or -1 when the receive failed.
    virtual ReceiveResult ReceiveWithin(SocketHandle socket, const TimeVal* timeout,
                                        ReceiveBuffer& buffer, int& length);
};

// The system's own text for a WinSock error number of LastError, with the system's number:
// "Connection refused (error 111)" on Linux (strerror and errno), WinSock's message and number
// on Windows, where a system without WinSock's messages (Wine) gets the text of the WinSock 1.1
// table below.
std::string SocketErrorText(int winsockError);
// The WinSock 1.1 table's text of an error number ("Address already in use" for 10048; "" for
// 11004, which the table leaves without one), or nullptr for a number it does not have.
const char* WinSockTableText(int error);

// The layer in use: the target's real one unless a test installed another.
SocketLayer& Sockets();
// Installs a layer (tests); nullptr goes back to the real one.
void SetSocketLayer(SocketLayer* layer);
// The target's real layer, for test layers that pass most calls through.
SocketLayer& RealSockets();

// Byte order of the wire (htons, ntohs); both targets are little-endian x86-64.
constexpr uint16_t HostToNet16(uint16_t value) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}
constexpr uint16_t NetToHost16(uint16_t value) { return HostToNet16(value); }

#ifndef _WIN32
// The WinSock number of the same meaning as an errno value; 0 for 0, and an errno without a
// WinSock counterpart gives a number outside WinSock's table.
int WinSockErrorFromErrno(int error);
#endif

}  // namespace plat

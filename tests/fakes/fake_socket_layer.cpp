#include "fakes/fake_socket_layer.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "net/QxTcpIpcUdp_0.h"

namespace {
plat::SocketLayer& Real() { return plat::RealSockets(); }
}  // namespace

FakeSocketLayer::FakeSocketLayer() { plat::SetSocketLayer(this); }
FakeSocketLayer::~FakeSocketLayer() { plat::SetSocketLayer(nullptr); }

uint32_t FakeSocketLayer::SleptMilliseconds() const {
    uint32_t total = 0;
    for (const uint32_t s : sleeps) total += s;
    return total;
}

int FakeSocketLayer::Fail(int error) {
    injectedError_ = error;
    useInjected_ = true;
    return plat::kSocketError;
}

int FakeSocketLayer::Startup(uint16_t version) {
    ++platformCalls;
    return Real().Startup(version);
}

int FakeSocketLayer::LastError() { return useInjected_ ? injectedError_ : Real().LastError(); }

plat::SocketHandle FakeSocketLayer::Socket(int family, int type, int protocol) {
    ++platformCalls;
    if (socketFails) {
        Fail(10024);
        return plat::kInvalidSocket;
    }
    useInjected_ = false;
    lastSocket = Real().Socket(family, type, protocol);
    return lastSocket;
}

int FakeSocketLayer::Connect(plat::SocketHandle socket, const plat::SockAddrIn& address) {
    ++platformCalls;
    useInjected_ = false;
    return Real().Connect(socket, address);
}

int FakeSocketLayer::ConnectWithin(plat::SocketHandle socket, const plat::SockAddrIn& address,
                                   uint32_t milliseconds) {
    ++platformCalls;
    useInjected_ = false;
    return Real().ConnectWithin(socket, address, milliseconds);
}

int FakeSocketLayer::ConnectBegin(plat::SocketHandle socket, const plat::SockAddrIn& address) {
    ++platformCalls;
    useInjected_ = false;
    return Real().ConnectBegin(socket, address);
}

int FakeSocketLayer::ConnectFinish(plat::SocketHandle socket, uint32_t milliseconds) {
    ++platformCalls;
    useInjected_ = false;
    return Real().ConnectFinish(socket, milliseconds);
}

int FakeSocketLayer::Shutdown(plat::SocketHandle socket, int how) {
    ++platformCalls;
    return Real().Shutdown(socket, how);
}

int FakeSocketLayer::CloseSocket(plat::SocketHandle socket) {
    ++platformCalls;
    return Real().CloseSocket(socket);
}

int FakeSocketLayer::Select(plat::SocketHandle socket, bool forWriting, const plat::TimeVal* timeout) {
    ++platformCalls;
    if (forWriting) ++writeProbes;
    if (selectError) return Fail(selectError);
    if (forWriting && neverWritable) return 0;
    if (!forWriting && neverReadable) return 0;
    useInjected_ = false;
    return Real().Select(socket, forWriting, timeout);
}

int FakeSocketLayer::IoctlReadable(plat::SocketHandle socket, uint32_t& count) {
    ++platformCalls;
    if (ioctlError) return Fail(ioctlError);
    useInjected_ = false;
    return Real().IoctlReadable(socket, count);
}

int FakeSocketLayer::Send(plat::SocketHandle socket, const void* data, int length, int flags) {
    ++platformCalls;
    useInjected_ = false;
    return Real().Send(socket, data, length, flags);
}

int FakeSocketLayer::Recv(plat::SocketHandle socket, void* buffer, int length, int flags) {
    ++platformCalls;
    lastRecvLength = static_cast<uint32_t>(length);
    if (recvError) return Fail(recvError);
    useInjected_ = false;
    return Real().Recv(socket, buffer, length, flags);
}

int FakeSocketLayer::GetPeerName(plat::SocketHandle socket, plat::SockAddrIn& address) {
    ++platformCalls;
    if (getPeerNameError) return Fail(getPeerNameError);
    useInjected_ = false;
    return Real().GetPeerName(socket, address);
}

int FakeSocketLayer::Bind(plat::SocketHandle socket, const plat::SockAddrIn& address) {
    ++platformCalls;
    return Real().Bind(socket, address);
}
int FakeSocketLayer::Listen(plat::SocketHandle socket, int backlog) {
    ++platformCalls;
    return Real().Listen(socket, backlog);
}
plat::SocketHandle FakeSocketLayer::Accept(plat::SocketHandle socket) {
    ++platformCalls;
    return Real().Accept(socket);
}
int FakeSocketLayer::GetSockName(plat::SocketHandle socket, plat::SockAddrIn& address) {
    ++platformCalls;
    return Real().GetSockName(socket, address);
}
int FakeSocketLayer::SetNoDelay(plat::SocketHandle socket, bool on) {
    ++platformCalls;
    return Real().SetNoDelay(socket, on);
}
plat::SocketHandle FakeSocketLayer::AcceptPeer(plat::SocketHandle socket, plat::SockAddrIn& peer) {
    ++platformCalls;
    return Real().AcceptPeer(socket, peer);
}
int FakeSocketLayer::SetNonBlocking(plat::SocketHandle socket, bool on) {
    ++platformCalls;
    return Real().SetNonBlocking(socket, on);
}
int FakeSocketLayer::SetListenerAddressUse(plat::SocketHandle socket) {
    ++platformCalls;
    return Real().SetListenerAddressUse(socket);
}
int FakeSocketLayer::Poll(plat::PollEntry* entries, size_t count, int timeoutMs) {
    ++platformCalls;
    return Real().Poll(entries, count, timeoutMs);
}
uint32_t FakeSocketLayer::InetAddr(const char* text) {
    ++platformCalls;
    return Real().InetAddr(text);
}
std::string FakeSocketLayer::InetNtoa(uint32_t address) {
    ++platformCalls;
    return Real().InetNtoa(address);
}
bool FakeSocketLayer::GetHostByName(const char* name, uint32_t& address) {
    ++platformCalls;
    // Names are case-blind, and "invalid" itself belongs to the reserved domain too.
    std::string host = std::string(".") + (name ? name : "");
    if (host.back() == '.') host.pop_back();
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string reserved = ".invalid";
    if (host.size() >= reserved.size() &&
        host.compare(host.size() - reserved.size(), reserved.size(), reserved) == 0)
        return false;
    return Real().GetHostByName(name, address);
}
bool FakeSocketLayer::GetServByName(const char* name, uint16_t& port) {
    ++platformCalls;
    return Real().GetServByName(name, port);
}
void FakeSocketLayer::Sleep(uint32_t milliseconds) {
    ++platformCalls;
    sleeps.push_back(milliseconds);
}

// --- LoopbackPeer ------------------------------------------------------------------------

void EnsureSocketLibrary() { StartSocketLibrary(); }

LoopbackPeer::LoopbackPeer() {
    EnsureSocketLibrary();
    plat::SocketLayer& s = Real();
    listener_ = s.Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
    if (listener_ == plat::kInvalidSocket) throw std::runtime_error("peer: no socket");
    plat::SockAddrIn address;
    address.address = s.InetAddr("127.0.0.1");
    if (s.Bind(listener_, address) != 0 || s.Listen(listener_, 8) != 0 ||
        s.GetSockName(listener_, address) != 0)
        throw std::runtime_error("peer: cannot listen");
    port_ = plat::NetToHost16(address.port);
}

LoopbackPeer::~LoopbackPeer() {
    CloseConnection();
    StopListening();
}

bool LoopbackPeer::Accept(int timeoutSeconds) {
    plat::SocketLayer& s = Real();
    const plat::TimeVal timeout{timeoutSeconds, 0};
    if (s.Select(listener_, false, &timeout) <= 0) return false;
    CloseConnection();
    connection_ = s.Accept(listener_);
    return connection_ != plat::kInvalidSocket;
}

std::string LoopbackPeer::Read(size_t count, int timeoutSeconds) {
    plat::SocketLayer& s = Real();
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
        const plat::TimeVal step{0, 100000};
        if (s.Select(connection_, false, &step) <= 0) continue;
        char buffer[4096];
        const int want = static_cast<int>(std::min(sizeof buffer, count - bytes.size()));
        const int r = s.Recv(connection_, buffer, want, 0);
        if (r <= 0) break;
        bytes.append(buffer, static_cast<size_t>(r));
    }
    return bytes;
}

std::string LoopbackPeer::ReadQuiet(int quietMilliseconds) {
    plat::SocketLayer& s = Real();
    std::string bytes;
    for (;;) {
        const plat::TimeVal quiet{quietMilliseconds / 1000, (quietMilliseconds % 1000) * 1000};
        if (s.Select(connection_, false, &quiet) <= 0) break;
        char buffer[4096];
        const int r = s.Recv(connection_, buffer, sizeof buffer, 0);
        if (r <= 0) break;
        bytes.append(buffer, static_cast<size_t>(r));
    }
    return bytes;
}

void LoopbackPeer::Write(const std::string& bytes) {
    if (Real().Send(connection_, bytes.data(), static_cast<int>(bytes.size()), 0) !=
        static_cast<int>(bytes.size()))
        throw std::runtime_error("peer: short write");
}

void LoopbackPeer::CloseConnection() {
    if (connection_ == plat::kInvalidSocket) return;
    Real().CloseSocket(connection_);
    connection_ = plat::kInvalidSocket;
}

void LoopbackPeer::StopListening() {
    if (listener_ == plat::kInvalidSocket) return;
    Real().CloseSocket(listener_);
    listener_ = plat::kInvalidSocket;
}

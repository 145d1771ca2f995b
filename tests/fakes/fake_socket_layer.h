#pragma once
// Test helpers for the TCP library: a socket layer that passes every call to the real one unless
// a test asks it to fail in a way that real sockets cannot be made to (select failing, a socket
// that never becomes writable, a receive failing after bytes were announced), with a fake clock
// for the back-off sleeps; and a peer on 127.0.0.1 that plays the server with real sockets.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sockets.h"

class FakeSocketLayer : public plat::SocketLayer {
public:
    // Installs itself for its lifetime.
    FakeSocketLayer();
    ~FakeSocketLayer() override;

    // Faults: 0 passes the call through, otherwise the call fails with that WinSock number.
    int selectError = 0;
    int recvError = 0;
    int ioctlError = 0;
    int getPeerNameError = 0;
    bool socketFails = false;
    // Write probes report "not writable".
    bool neverWritable = false;
    // Read waits report a time-out at once, whatever their time-out.
    bool neverReadable = false;

    // What was seen.
    std::vector<uint32_t> sleeps;  // Sleep is not really done: the clock is fake.
    int writeProbes = 0;
    int platformCalls = 0;  // every call into the layer but LastError
    uint32_t lastRecvLength = 0;
    plat::SocketHandle lastSocket = plat::kInvalidSocket;  // the last one made

    uint32_t SleptMilliseconds() const;

    int Startup(uint16_t version) override;
    int LastError() override;
    plat::SocketHandle Socket(int family, int type, int protocol) override;
    int Connect(plat::SocketHandle socket, const plat::SockAddrIn& address) override;
    int ConnectWithin(plat::SocketHandle socket, const plat::SockAddrIn& address,
                      uint32_t milliseconds) override;
    int ConnectBegin(plat::SocketHandle socket, const plat::SockAddrIn& address) override;
    int ConnectFinish(plat::SocketHandle socket, uint32_t milliseconds) override;
    int Shutdown(plat::SocketHandle socket, int how) override;
    int CloseSocket(plat::SocketHandle socket) override;
    int Select(plat::SocketHandle socket, bool forWriting, const plat::TimeVal* timeout) override;
    int IoctlReadable(plat::SocketHandle socket, uint32_t& count) override;
    int Send(plat::SocketHandle socket, const void* data, int length, int flags) override;
    int Recv(plat::SocketHandle socket, void* buffer, int length, int flags) override;
    int GetPeerName(plat::SocketHandle socket, plat::SockAddrIn& address) override;
    int Bind(plat::SocketHandle socket, const plat::SockAddrIn& address) override;
    int Listen(plat::SocketHandle socket, int backlog) override;
    plat::SocketHandle Accept(plat::SocketHandle socket) override;
    int GetSockName(plat::SocketHandle socket, plat::SockAddrIn& address) override;
    int SetNoDelay(plat::SocketHandle socket, bool on) override;
    plat::SocketHandle AcceptPeer(plat::SocketHandle socket, plat::SockAddrIn& peer) override;
    int SetNonBlocking(plat::SocketHandle socket, bool on) override;
    int SetListenerAddressUse(plat::SocketHandle socket) override;
    int Poll(plat::PollEntry* entries, size_t count, int timeoutMs) override;
    uint32_t InetAddr(const char* text) override;
    std::string InetNtoa(uint32_t address) override;
    // Names in the reserved domain "invalid" ("no-such-host.invalid", "host.invalid.") are
    // unknown here without a lookup: a test of an unknown name sends nothing to a resolver.
    bool GetHostByName(const char* name, uint32_t& address) override;
    bool GetServByName(const char* name, uint16_t& port) override;
    void Sleep(uint32_t milliseconds) override;

private:
    int Fail(int error);
    int injectedError_ = 0;
    bool useInjected_ = false;
};

// A server on 127.0.0.1 with a port chosen by the system, made with the real socket layer.
class LoopbackPeer {
public:
    LoopbackPeer();
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    uint16_t Port() const { return port_; }
    std::string PortText() const { return std::to_string(port_); }
    // Takes the next waiting connection (a client's connect completes before this).
    bool Accept(int timeoutSeconds = 20);
    // Reads until count bytes have come or timeoutSeconds have passed.
    std::string Read(size_t count, int timeoutSeconds = 20);
    // Everything that arrives until nothing more comes for quietMilliseconds.
    std::string ReadQuiet(int quietMilliseconds);
    void Write(const std::string& bytes);
    // Ends the accepted connection.
    void CloseConnection();
    // Ends listening, so that a connect to the port is refused.
    void StopListening();

private:
    plat::SocketHandle listener_ = plat::kInvalidSocket;
    plat::SocketHandle connection_ = plat::kInvalidSocket;
    uint16_t port_ = 0;
};

// Starts the real socket library once (WinSock on Windows).
void EnsureSocketLibrary();

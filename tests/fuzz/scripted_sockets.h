#pragma once
// A socket layer that plays one connected server from a script, for the reply handling of the
// query: every connect succeeds, every send is taken whole and kept, and each wait for the reply
// plays the next scripted event. What the client asked of the layer is recorded, so that a test
// can check that every receive asks for exactly the bytes announced.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sockets.h"

class ScriptedSocketLayer final : public plat::SocketLayer {
public:
    enum class Kind {
        Delivery,     // readable; `bytes` are announced and received
        Timeout,      // the wait ends without anything readable
        Close,        // readable with nothing to read: the server closed the connection
        RecvFails,    // readable, `bytes` announced, the receive fails (connection reset)
        SelectFails,  // the wait itself fails (not a socket)
    };
    struct Event {
        Kind kind;
        std::string bytes;
    };

    std::vector<Event> script;
    size_t next = 0;  // the event that the next wait plays; past the end every wait times out
    // What was seen.
    std::string sent;
    int sleeps = 0;
    int closes = 0;
    bool badReceiveSize = false;   // a receive asked for another count than announced
    bool badWaitTimeout = false;   // a read wait without the reply's time-out of 5 s

    static constexpr plat::SocketHandle kHandle = 7;

    ScriptedSocketLayer() { plat::SetSocketLayer(this); }
    ~ScriptedSocketLayer() override { plat::SetSocketLayer(nullptr); }

    int Startup(uint16_t) override { return 0; }
    int LastError() override { return lastError_; }
    plat::SocketHandle Socket(int, int, int) override { return kHandle; }
    int Connect(plat::SocketHandle, const plat::SockAddrIn&) override { return 0; }
    // The bounded and the two-part connect succeed at once too: the handle is made up, so
    // nothing of it may reach the real layer.
    int ConnectWithin(plat::SocketHandle, const plat::SockAddrIn&, uint32_t) override { return 0; }
    int ConnectBegin(plat::SocketHandle, const plat::SockAddrIn&) override { return 0; }
    int ConnectFinish(plat::SocketHandle, uint32_t) override { return 0; }
    int Shutdown(plat::SocketHandle, int) override { return 0; }
    int CloseSocket(plat::SocketHandle) override {
        ++closes;
        return 0;
    }
    int Select(plat::SocketHandle, bool forWriting, const plat::TimeVal* timeout) override {
        if (forWriting) return 1;
        if (timeout == nullptr || timeout->seconds != 5 || timeout->microseconds != 0)
            badWaitTimeout = true;
        if (next >= script.size()) return 0;
        switch (script[next].kind) {
        case Kind::Timeout: ++next; return 0;
        case Kind::SelectFails: ++next; lastError_ = plat::kWsaENotSock; return plat::kSocketError;
        default: return 1;
        }
    }
    int IoctlReadable(plat::SocketHandle, uint32_t& count) override {
        count = 0;
        if (next >= script.size()) return 0;
        const Event& event = script[next];
        if (event.kind == Kind::Close) ++next;
        else count = static_cast<uint32_t>(event.bytes.size());
        announced_ = count;
        return 0;
    }
    int Send(plat::SocketHandle, const void* data, int length, int) override {
        sent.append(static_cast<const char*>(data), static_cast<size_t>(length));
        return length;
    }
    int Recv(plat::SocketHandle, void* buffer, int length, int) override {
        if (static_cast<uint32_t>(length) != announced_ || next >= script.size()) badReceiveSize = true;
        if (next >= script.size()) return 0;
        const Event event = script[next++];
        if (event.kind == Kind::RecvFails) {
            lastError_ = plat::kWsaEConnReset;
            return plat::kSocketError;
        }
        const size_t n = std::min(event.bytes.size(), static_cast<size_t>(length));
        std::memcpy(buffer, event.bytes.data(), n);
        return static_cast<int>(n);
    }
    int GetPeerName(plat::SocketHandle, plat::SockAddrIn& address) override {
        address.address = 0x0100007F;
        address.port = plat::HostToNet16(2501);
        return 0;
    }
    int Bind(plat::SocketHandle, const plat::SockAddrIn&) override { return plat::kSocketError; }
    int Listen(plat::SocketHandle, int) override { return plat::kSocketError; }
    plat::SocketHandle Accept(plat::SocketHandle) override { return plat::kInvalidSocket; }
    int GetSockName(plat::SocketHandle, plat::SockAddrIn&) override { return plat::kSocketError; }
    int SetNoDelay(plat::SocketHandle, bool) override { return 0; }
    plat::SocketHandle AcceptPeer(plat::SocketHandle, plat::SockAddrIn&) override {
        return plat::kInvalidSocket;
    }
    int SetNonBlocking(plat::SocketHandle, bool) override { return plat::kSocketError; }
    int SetListenerAddressUse(plat::SocketHandle) override { return plat::kSocketError; }
    int Poll(plat::PollEntry*, size_t, int) override { return plat::kSocketError; }
    uint32_t InetAddr(const char* text) override {
        return std::string(text) == "127.0.0.1" ? 0x0100007F : plat::kInAddrNone;
    }
    std::string InetNtoa(uint32_t) override { return "127.0.0.1"; }
    bool GetHostByName(const char*, uint32_t&) override { return false; }
    bool GetServByName(const char*, uint16_t&) override { return false; }
    void Sleep(uint32_t) override { ++sleeps; }

private:
    int lastError_ = 0;
    uint32_t announced_ = 0;
};

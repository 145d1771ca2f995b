// The socket layer on WinSock: the calls themselves, with WinSock's own error numbers.
// The gauge runs on Windows XP; only Poll, which the server uses, needs Vista's WSAPoll. Its
// declarations are taken from the Vista headers here, and the function itself is looked up when
// Poll is first called, so that the gauge, which links the same layer, still loads on XP.
#undef _WIN32_WINNT
// Has to come before the first Windows header, since the headers read it to decide what to
// declare. winsock2.h in turn goes before windows.h, which could otherwise pull in the older
// winsock.h, whose declarations clash with it.
#define _WIN32_WINNT 0x0600
#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sockets.h"

namespace plat {

namespace {

// A connected TCP socket whose local end is its remote end: reset and failed as refused.
int UnlessConnectedToItself(SOCKET s) {
    sockaddr_in local{}, remote{};
    int localSize = sizeof local, remoteSize = sizeof remote;
    // If either name can't be read, the connection counts as an ordinary one and 0 is returned.
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(s, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0 ||
        local.sin_port != remote.sin_port || local.sin_addr.s_addr != remote.sin_addr.s_addr)
        return 0;
    const linger reset{1, 0};  // the close resets: the port is free at once
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
    ::WSASetLastError(WSAECONNREFUSED);
    // The socket itself is still open here; the reset set up above takes place when the caller
    // closes it.
    return SOCKET_ERROR;
}

using WsaPollFunction = decltype(&::WSAPoll);

// WSAPoll of ws2_32, or null where the system has none (XP).
WsaPollFunction SystemWsaPoll() {
    // Looked up once, on the first call, and a null result is remembered as well. The library
    // reference is never released, so the pointer stays valid for the life of the process.
    static const WsaPollFunction found = reinterpret_cast<WsaPollFunction>(
        reinterpret_cast<void*>(GetProcAddress(LoadLibraryA("ws2_32.dll"), "WSAPoll")));
    return found;
}

// Holds no fields, so one object can serve several threads. Results are mostly WinSock's own: 0 or
// a count on success, SOCKET_ERROR on failure, with the reason in LastError. WinSock keeps that
// number per thread, so it must be read on the failing thread before another socket call changes
// it.
class WinSockets final : public SocketLayer {
public:
    int Startup(uint16_t version) override {
        // WSAStartup returns its error directly, so the result is the error number itself and
        // LastError is not the place to look for it.
        WSADATA data;
        return ::WSAStartup(version, &data);
    }
    int LastError() override { return ::WSAGetLastError(); }

    SocketHandle Socket(int family, int type, int protocol) override {
        const SOCKET s = ::socket(family, type, protocol);
        return s == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(s);
    }

    int Connect(SocketHandle socket, const SockAddrIn& address) override {
        const sockaddr_in native = ToNative(address);
        if (::connect(Native(socket), reinterpret_cast<const sockaddr*>(&native), sizeof native) != 0)
            return SOCKET_ERROR;
        return UnlessConnectedToItself(Native(socket));
    }

    int Shutdown(SocketHandle socket, int how) override { return ::shutdown(Native(socket), how); }
    int CloseSocket(SocketHandle socket) override { return ::closesocket(Native(socket)); }

    // Waits on a single socket for one direction: 1 means ready, 0 means the time ran out. A null
    // timeout waits without limit, while a timeout of zero only looks and returns.
    int Select(SocketHandle socket, bool forWriting, const TimeVal* timeout) override {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(Native(socket), &set);
        timeval tv{};
        if (timeout) {
            tv.tv_sec = timeout->seconds;
            tv.tv_usec = timeout->microseconds;
        }
        // The count is ignored by WinSock; it is passed as the BSD call expects it.
        return ::select(static_cast<int>(socket + 1), forWriting ? nullptr : &set,
                        forWriting ? &set : nullptr, nullptr, timeout ? &tv : nullptr);
    }

    int IoctlReadable(SocketHandle socket, uint32_t& count) override {
        u_long n = 0;
        const int r = ::ioctlsocket(Native(socket), FIONREAD, &n);
        // On failure the caller's count keeps its earlier value.
        if (r == 0) count = static_cast<uint32_t>(n);
        return r;
    }

    int Send(SocketHandle socket, const void* data, int length, int flags) override {
        return ::send(Native(socket), static_cast<const char*>(data), length, flags);
    }

    int Recv(SocketHandle socket, void* buffer, int length, int flags) override {
        return ::recv(Native(socket), static_cast<char*>(buffer), length, flags);
    }

    // Port and address are handed over in network byte order, just as ToNative expects them back.
    // On failure the caller's structure is left as it was.
    int GetPeerName(SocketHandle socket, SockAddrIn& address) override {
        sockaddr_in native{};
        int length = sizeof native;
        const int r = ::getpeername(Native(socket), reinterpret_cast<sockaddr*>(&native), &length);
        if (r == 0) {
            address.family = native.sin_family;
            address.port = native.sin_port;
            address.address = native.sin_addr.s_addr;
        }
        return r;
    }

    int Bind(SocketHandle socket, const SockAddrIn& address) override {
        const sockaddr_in native = ToNative(address);
        return ::bind(Native(socket), reinterpret_cast<const sockaddr*>(&native), sizeof native);
    }

    int Listen(SocketHandle socket, int backlog) override { return ::listen(Native(socket), backlog); }

    SocketHandle Accept(SocketHandle socket) override {
        const SOCKET s = ::accept(Native(socket), nullptr, nullptr);
        return s == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(s);
    }

    int GetSockName(SocketHandle socket, SockAddrIn& address) override {
        sockaddr_in native{};
        int length = sizeof native;
        const int r = ::getsockname(Native(socket), reinterpret_cast<sockaddr*>(&native), &length);
        if (r == 0) {
            address.family = native.sin_family;
            address.port = native.sin_port;
            address.address = native.sin_addr.s_addr;
        }
        return r;
    }

    int SetNoDelay(SocketHandle socket, bool on) override {
        const BOOL value = on ? TRUE : FALSE;
        return ::setsockopt(Native(socket), IPPROTO_TCP, TCP_NODELAY,
                            reinterpret_cast<const char*>(&value), sizeof value);
    }

    SocketHandle AcceptPeer(SocketHandle socket, SockAddrIn& peer) override {
        sockaddr_in native{};
        int length = sizeof native;
        const SOCKET s = ::accept(Native(socket), reinterpret_cast<sockaddr*>(&native), &length);
        if (s == INVALID_SOCKET) return kInvalidSocket;
        peer.family = native.sin_family;
        peer.port = native.sin_port;
        peer.address = native.sin_addr.s_addr;
        return static_cast<SocketHandle>(s);
    }

    int SetNonBlocking(SocketHandle socket, bool on) override {
        u_long value = on ? 1 : 0;
        return ::ioctlsocket(Native(socket), FIONBIO, &value);
    }

    // Takes effect only when set before Bind. It keeps other sockets from binding the same port,
    // even ones that set SO_REUSEADDR, which on Windows could otherwise share a port already in
    // use.
    int SetListenerAddressUse(SocketHandle socket) override {
        const BOOL on = TRUE;
        return ::setsockopt(Native(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                            reinterpret_cast<const char*>(&on), sizeof on);
    }

    int Poll(PollEntry* entries, size_t count, int timeoutMs) override {
        // Kept per thread, so calls on different threads don't disturb each other and repeated
        // calls reuse the storage.
        thread_local std::vector<WSAPOLLFD> fds;
        fds.resize(count);
        for (size_t i = 0; i < count; ++i) {
            SHORT events = 0;
            if (entries[i].wantRead) events |= POLLRDNORM;
            if (entries[i].wantWrite) events |= POLLWRNORM;
            // Entry i of the array always stands for entries[i]; the loop after the call relies on
            // this to carry the results back.
            fds[i] = WSAPOLLFD{Native(entries[i].socket), events, 0};
        }
        const WsaPollFunction wsaPoll = SystemWsaPoll();
        if (!wsaPoll) {
            ::WSASetLastError(WSAEOPNOTSUPP);
            return kSocketError;
        }
        const int n = wsaPoll(fds.data(), static_cast<ULONG>(count), timeoutMs);
        // On failure the result flags in entries are not updated, so they must not be read then.
        if (n == SOCKET_ERROR) return kSocketError;
        for (size_t i = 0; i < count; ++i) {
            // Error, hang-up and invalid-socket flags arrive without being asked for, so an entry
            // that wants neither reading nor writing can still come back failed. The flags aren't
            // exclusive: POLLRDNORM with POLLHUP sets both readable and failed, and data may still
            // be waiting.
            const SHORT r = fds[i].revents;
            entries[i].readable = (r & POLLRDNORM) != 0;
            entries[i].writable = (r & POLLWRNORM) != 0;
            entries[i].failed = (r & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        }
        return n;
    }

    uint32_t InetAddr(const char* text) override { return ::inet_addr(text); }

    std::string InetNtoa(uint32_t address) override {
        in_addr a{};
        a.s_addr = address;
        // The text lives in a buffer that WinSock reuses for the thread's next call, so it is
        // copied into the returned string.
        const char* text = ::inet_ntoa(a);
        return text ? text : "";
    }

    bool GetHostByName(const char* name, uint32_t& address) override {
        const hostent* host = ::gethostbyname(name);
        // Only the first address is used. The check for AF_INET comes before the copy because it
        // guarantees the four bytes that memcpy takes.
        if (!host || host->h_addrtype != AF_INET || !host->h_addr_list || !host->h_addr_list[0])
            return false;
        std::memcpy(&address, host->h_addr_list[0], sizeof address);
        return true;
    }

    bool GetServByName(const char* name, uint16_t& port) override {
        // A null protocol accepts the service under any protocol. The port stays in network byte
        // order, so it can go into a SockAddrIn without a swap.
        const servent* service = ::getservbyname(name, nullptr);
        if (!service) return false;
        port = static_cast<uint16_t>(service->s_port);
        return true;
    }

    void Sleep(uint32_t milliseconds) override { ::Sleep(milliseconds); }

    // A non-blocking connect waited for with select: WinSock reports success in the write set
    // and failure in the exception set.
    int ConnectWithin(SocketHandle socket, const SockAddrIn& address,
                      uint32_t milliseconds) override {
        const SOCKET s = Native(socket);
        u_long nonBlocking = 1;
        if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return SOCKET_ERROR;
        const sockaddr_in native = ToNative(address);
        // Carries the outcome to the end of the function: 0 means connected, anything else is the
        // error to report once the socket is blocking again.
        int error = 0;
        if (::connect(s, reinterpret_cast<const sockaddr*>(&native), sizeof native) != 0) {
            error = ::WSAGetLastError();
            // Only this error means the attempt is under way. Any other is final and skips the
            // wait.
            if (error == WSAEWOULDBLOCK) {
                fd_set writable, failed;
                FD_ZERO(&writable);
                FD_ZERO(&failed);
                FD_SET(s, &writable);
                FD_SET(s, &failed);
                // Whole seconds and the rest in microseconds: 2500 ms becomes 2 s and 500 * 1000 =
                // 500000 µs.
                timeval tv{static_cast<long>(milliseconds / 1000),
                           static_cast<long>(milliseconds % 1000) * 1000L};
                const int n = ::select(0, nullptr, &writable, &failed, &tv);
                if (n == SOCKET_ERROR) {
                    error = ::WSAGetLastError();
                } else if (n == 0) {
                    error = WSAETIMEDOUT;
                } else if (FD_ISSET(s, &failed)) {
                    int length = sizeof error;
                    // Reads the reason for the failure into error. If it can't be read or comes
                    // back as 0, a refusal is reported, so that a failed connect is never taken
                    // for a success.
                    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                                     &length) != 0 || error == 0)
                        error = WSAECONNREFUSED;
                } else {
                    // Clears the WSAEWOULDBLOCK left from the connect call, which would otherwise
                    // be reported as a failure.
                    error = 0;
                }
            }
        }
        // Blocking mode is restored on success, failure and timeout alike. This call may change
        // WinSock's last error, so the saved one is set after it.
        nonBlocking = 0;
        ::ioctlsocket(s, FIONBIO, &nonBlocking);
        if (error == 0) return UnlessConnectedToItself(s);
        ::WSASetLastError(error);
        return SOCKET_ERROR;
    }

    int ConnectBegin(SocketHandle socket, const SockAddrIn& address) override {
        // Starts a connect that ConnectFinish completes. SOCKET_ERROR with WSAEWOULDBLOCK as the
        // last error means it is under way, and the socket then stays non-blocking. A connect that
        // succeeds at once is finished here and needs no ConnectFinish.
        const SOCKET s = Native(socket);
        u_long nonBlocking = 1;
        if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return SOCKET_ERROR;
        const sockaddr_in native = ToNative(address);
        if (::connect(s, reinterpret_cast<const sockaddr*>(&native), sizeof native) == 0) {
            nonBlocking = 0;
            ::ioctlsocket(s, FIONBIO, &nonBlocking);
            return UnlessConnectedToItself(s);
        }
        // WSAEWOULDBLOCK: under way, which is what the caller is told.
        return SOCKET_ERROR;
    }

    // WinSock reports a connect's success in the write set and its failure in the exception
    // set.
    int ConnectFinish(SocketHandle socket, uint32_t milliseconds) override {
        const SOCKET s = Native(socket);
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval tv{static_cast<long>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000L};
        const int n = ::select(0, nullptr, &writable, &failed, &tv);
        if (n == SOCKET_ERROR) return SOCKET_ERROR;
        // Still undecided: the same error as from ConnectBegin tells the caller to try again. The
        // attempt goes on meanwhile, so this can be called repeatedly, with 0 milliseconds for a
        // mere look.
        if (n == 0) {
            ::WSASetLastError(WSAEWOULDBLOCK);
            return SOCKET_ERROR;
        }
        if (FD_ISSET(s, &failed)) {
            int error = 0;
            int length = sizeof error;
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0 ||
                error == 0)
                error = WSAECONNREFUSED;
            ::WSASetLastError(error);
            return SOCKET_ERROR;
        }
        // Only a connected socket gets this far and becomes blocking again; a pending one has to
        // stay non-blocking for the next call.
        u_long nonBlocking = 0;
        ::ioctlsocket(s, FIONBIO, &nonBlocking);
        return UnlessConnectedToItself(s);
    }

    int SendTo(SocketHandle socket, const void* data, int length,
               const SockAddrIn& address) override {
        const sockaddr_in native = ToNative(address);
        return ::sendto(Native(socket), static_cast<const char*>(data), length, 0,
                        reinterpret_cast<const sockaddr*>(&native), sizeof native);
    }

    int RecvFrom(SocketHandle socket, void* buffer, int length, SockAddrIn& from) override {
        sockaddr_in native{};
        int size = sizeof native;
        const int n = ::recvfrom(Native(socket), static_cast<char*>(buffer), length, 0,
                                 reinterpret_cast<sockaddr*>(&native), &size);
        // Filled in whatever the result. native starts zeroed, so when no sender was stored the
        // caller sees zeros.
        from.family = native.sin_family;
        from.port = native.sin_port;
        from.address = native.sin_addr.s_addr;
        return n;
    }

private:
    static SOCKET Native(SocketHandle socket) { return static_cast<SOCKET>(socket); }

    // Copies port and address without swapping bytes, so a SockAddrIn must already hold them in
    // network byte order.
    static sockaddr_in ToNative(const SockAddrIn& address) {
        sockaddr_in native{};
        native.sin_family = address.family;
        native.sin_port = address.port;
        native.sin_addr.s_addr = address.address;
        return native;
    }
};

}  // namespace

std::string SocketErrorText(int winsockError) {
    char buffer[512] = "";
    DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, static_cast<DWORD>(winsockError), 0, buffer,
                                    sizeof buffer, nullptr);
    // System messages usually end in a full stop and a line break. "refused it.\r\n" is cut to
    // "refused it" so that the error number can follow on the same line.
    while (length > 0 && (buffer[length - 1] == '\r' || buffer[length - 1] == '\n' ||
                          buffer[length - 1] == ' ' || buffer[length - 1] == '.'))
        --length;
    // Wine's FormatMessage knows no WinSock numbers: their text comes from the table then.
    const char* known = WinSockTableText(winsockError);
    // The system's text comes first, then the table's, then a fixed phrase, so there is always
    // something before the number, as in "unknown error (error 12345)".
    const std::string text = length > 0             ? std::string(buffer, length)
                             : known && *known != '\0' ? known
                                                      : "unknown error";
    return text + " (error " + std::to_string(winsockError) + ")";
}

SocketLayer& RealSockets() {
    // Built on the first call, which C++ makes safe when several threads arrive at once; every
    // caller shares this one object.
    static WinSockets layer;
    return layer;
}

}  // namespace plat

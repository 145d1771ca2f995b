// The socket layer over BSD sockets. Every failing call records the WinSock number of its errno,
// which LastError gives back as WSAGetLastError would; later library calls cannot clobber it.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <fcntl.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>
#include <ctime>
#include <iterator>

namespace plat {

namespace {

struct ErrnoRow {
    int error;
    int winsock;
};

// errno values and the WinSock numbers of the same meaning.
constexpr ErrnoRow kErrnoTable[] = {
    {EINTR, 10004},        {EBADF, 10009},           {EACCES, 10013},
    {EPERM, 10013},        {EFAULT, 10014},          {EINVAL, 10022},
    {EMFILE, 10024},       {ENFILE, 10024},          {EWOULDBLOCK, 10035},
    {EINPROGRESS, 10036},  {EALREADY, 10037},        {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},    {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},   {ENETDOWN, 10050},
    {ENETUNREACH, 10051},  {ENETRESET, 10052},       {ECONNABORTED, 10053},
    {ECONNRESET, 10054},   {EPIPE, 10058},           {ENOBUFS, 10055},
    {ENOMEM, 10055},       {EISCONN, 10056},         {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},    {ETOOMANYREFS, 10059},    {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061}, {ELOOP, 10062},           {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},    {ENOTEMPTY, 10066},
    {EUSERS, 10068},       {EDQUOT, 10069},          {ESTALE, 10070},
    {EREMOTE, 10071},
};

// Per thread, as WSAGetLastError is: the server's sources call the layer from threads of
// their own.
thread_local int lastError = 0;

int Fail() {
    lastError = WinSockErrorFromErrno(errno);
    return kSocketError;
}

int Checked(int result) { return result < 0 ? Fail() : result; }

int64_t MonotonicMicros() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

// A connected TCP socket whose local end is its remote end: reset and failed as refused.
int UnlessConnectedToItself(int fd) {
    sockaddr_in local{}, remote{};
    socklen_t localSize = sizeof local, remoteSize = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0 ||
        local.sin_port != remote.sin_port || local.sin_addr.s_addr != remote.sin_addr.s_addr)
        return 0;
    const linger reset{1, 0};  // the close resets: the port is free at once, no TIME_WAIT
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    lastError = kWsaEConnRefused;
    return kSocketError;
}

class PosixSockets final : public SocketLayer {
public:
    int Startup(uint16_t) override { return 0; }
    int LastError() override { return lastError; }

    SocketHandle Socket(int family, int type, int protocol) override {
        const int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
        if (s < 0) {
            Fail();
            return kInvalidSocket;
        }
        return s;
    }

    int Connect(SocketHandle socket, const SockAddrIn& address) override {
        const sockaddr_in native = ToNative(address);
        int r;
        do {
            r = ::connect(Fd(socket), reinterpret_cast<const sockaddr*>(&native), sizeof native);
        } while (r < 0 && errno == EINTR);
        return r < 0 ? Fail() : UnlessConnectedToItself(Fd(socket));
    }

    int Shutdown(SocketHandle socket, int how) override {
        return Checked(::shutdown(Fd(socket), how == kSdBoth ? SHUT_RDWR : how));
    }

    int CloseSocket(SocketHandle socket) override { return Checked(::close(Fd(socket))); }

    // select's semantics through ppoll: the same readiness and time-out to the microsecond,
    // without fd_set's limit on descriptor numbers, and a little cheaper per call.
    int Select(SocketHandle socket, bool forWriting, const TimeVal* timeout) override {
        const int fd = Fd(socket);
        if (fd < 0) {
            lastError = kWsaENotSock;
            return kSocketError;
        }
        pollfd p{fd, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
        // A signal (a stop and continue, a handled stop request) ends a wait early with EINTR,
        // which WinSock's select never gives: the wait goes on for the time that is left.
        const int64_t micros =
            timeout ? int64_t{timeout->seconds} * 1000000 + timeout->microseconds : 0;
        const int64_t deadline = MonotonicMicros() + micros;
        int n;
        for (int64_t left = micros;;) {
            timespec ts{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000L};
            n = ::ppoll(&p, 1, timeout ? &ts : nullptr, nullptr);
            if (n >= 0 || errno != EINTR) break;
            left = std::max<int64_t>(0, deadline - MonotonicMicros());
        }
        if (n < 0) return Fail();
        if (n > 0 && (p.revents & POLLNVAL)) {
            lastError = kWsaENotSock;
            return kSocketError;
        }
        // As select does, an error or hang-up counts as ready: the next call reports it.
        return n;
    }

    int IoctlReadable(SocketHandle socket, uint32_t& count) override {
        int n = 0;
        if (::ioctl(Fd(socket), FIONREAD, &n) < 0) return Fail();
        count = static_cast<uint32_t>(n);
        return 0;
    }

    int Send(SocketHandle socket, const void* data, int length, int flags) override {
        // MSG_NOSIGNAL: a peer that has gone gives EPIPE instead of ending the process.
        return Checked(static_cast<int>(
            ::send(Fd(socket), data, static_cast<size_t>(length), flags | MSG_NOSIGNAL)));
    }

    int Recv(SocketHandle socket, void* buffer, int length, int flags) override {
        return Checked(
            static_cast<int>(::recv(Fd(socket), buffer, static_cast<size_t>(length), flags)));
    }

    // The probe and the send in one call: a send that does not wait takes the bytes when the
    // socket has room and fails with EAGAIN when the probe would have found none.
    SendResult SendIfWritable(SocketHandle socket, const void* data, int length,
                              int& sent) override {
        sent = 0;
        ssize_t r;
        do {
            r = ::send(Fd(socket), data, static_cast<size_t>(length), MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (r < 0 && errno == EINTR);
        if (r > 0) {
            sent = static_cast<int>(r);
            return SendResult::kSent;
        }
        if (r == 0) return SendResult::kFailed;  // nothing to send: as send(0 bytes) after a probe
        if (errno == EAGAIN || errno == EWOULDBLOCK) return SendResult::kNotWritable;
        if (errno == EBADF || errno == ENOTSOCK) {
            // The probe would have failed on this handle, as Select does.
            lastError = kWsaENotSock;
            return SendResult::kProbeFailed;
        }
        Fail();
        return SendResult::kFailed;
    }

    // The wait and the receive in one call: a blocking recv with the time-out as the socket's
    // receive time-out (SO_RCVTIMEO, set only when it changes). It returns as the wait would:
    // with bytes, with 0 for a closed peer, or with EAGAIN when the time passed. A block that
    // comes back full may have left bytes behind; those that are available then are added, so
    // that the receive takes what the count would have announced.
    ReceiveResult ReceiveWithin(SocketHandle socket, const TimeVal* timeout,
                                ReceiveBuffer& buffer, int& length) override {
        length = 0;
        const int fd = Fd(socket);
        if (fd < 0) {
            lastError = kWsaENotSock;
            return ReceiveResult::kWaitFailed;
        }
        const int64_t micros =
            timeout ? int64_t{timeout->seconds} * 1000000 + timeout->microseconds : 0;
        const bool atOnce = timeout != nullptr && micros <= 0;
        if (!atOnce && (buffer.timeoutSocket != socket || buffer.timeoutMicros != micros)) {
            timeval tv{static_cast<time_t>(micros / 1000000),
                       static_cast<suseconds_t>(micros % 1000000)};
            if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
                if (errno == EBADF || errno == ENOTSOCK) {
                    lastError = kWsaENotSock;
                } else {
                    Fail();
                }
                return ReceiveResult::kWaitFailed;
            }
            buffer.timeoutSocket = socket;
            buffer.timeoutMicros = micros;
        }
        uint8_t* data = buffer.Reserve(1);
        const int64_t deadline = MonotonicMicros() + micros;
        ssize_t r;
        for (;;) {
            r = ::recv(fd, data, buffer.Capacity(), atOnce ? MSG_DONTWAIT : 0);
            // A receive with a time-out is never restarted after a signal, not even after a
            // stop and continue without a handler: it goes on for the time that is left.
            if (r >= 0 || errno != EINTR) break;
            if (timeout != nullptr && !atOnce) {
                const int64_t left = deadline - MonotonicMicros();
                if (left <= 0) {
                    errno = EAGAIN;
                    break;
                }
                timeval tv{static_cast<time_t>(left / 1000000),
                           static_cast<suseconds_t>(left % 1000000)};
                if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) break;
                buffer.timeoutMicros = left;  // the next receive sets its own again
            }
        }
        if (r > 0) {
            size_t got = static_cast<size_t>(r);
            while (got == buffer.Capacity()) {
                int more = 0;
                if (::ioctl(fd, FIONREAD, &more) < 0 || more <= 0) break;
                data = buffer.Reserve(got + static_cast<size_t>(more), got);
                const ssize_t m = ::recv(fd, data + got, static_cast<size_t>(more), MSG_DONTWAIT);
                if (m <= 0) break;
                got += static_cast<size_t>(m);
            }
            length = static_cast<int>(std::min<size_t>(got, INT_MAX));
            return ReceiveResult::kReceived;
        }
        if (r == 0) return ReceiveResult::kClosed;
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) return ReceiveResult::kTimedOut;
        if (error == EBADF || error == ENOTSOCK) {
            lastError = kWsaENotSock;
            return ReceiveResult::kWaitFailed;
        }
        // A reset or another failure: the wait would have found the socket readable, and the
        // count nothing to read, which is taken as a closed connection.
        int count = 0;
        if (::ioctl(fd, FIONREAD, &count) < 0) {
            Fail();
            return ReceiveResult::kCountFailed;
        }
        if (count == 0) return ReceiveResult::kClosed;
        errno = error;
        Fail();
        length = -1;
        return ReceiveResult::kFailed;
    }

    int GetPeerName(SocketHandle socket, SockAddrIn& address) override {
        sockaddr_in native{};
        socklen_t length = sizeof native;
        if (::getpeername(Fd(socket), reinterpret_cast<sockaddr*>(&native), &length) < 0)
            return Fail();
        address.family = native.sin_family;
        address.port = native.sin_port;
        address.address = native.sin_addr.s_addr;
        return 0;
    }

    int Bind(SocketHandle socket, const SockAddrIn& address) override {
        const sockaddr_in native = ToNative(address);
        return Checked(::bind(Fd(socket), reinterpret_cast<const sockaddr*>(&native), sizeof native));
    }

    int Listen(SocketHandle socket, int backlog) override {
        return Checked(::listen(Fd(socket), backlog));
    }

    SocketHandle Accept(SocketHandle socket) override {
        int s;
        do {
            s = ::accept4(Fd(socket), nullptr, nullptr, SOCK_CLOEXEC);
        } while (s < 0 && errno == EINTR);
        if (s < 0) {
            Fail();
            return kInvalidSocket;
        }
        return s;
    }

    int GetSockName(SocketHandle socket, SockAddrIn& address) override {
        sockaddr_in native{};
        socklen_t length = sizeof native;
        if (::getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&native), &length) < 0)
            return Fail();
        address.family = native.sin_family;
        address.port = native.sin_port;
        address.address = native.sin_addr.s_addr;
        return 0;
    }

    int SetNoDelay(SocketHandle socket, bool on) override {
        const int value = on ? 1 : 0;
        return Checked(::setsockopt(Fd(socket), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value));
    }

    SocketHandle AcceptPeer(SocketHandle socket, SockAddrIn& peer) override {
        sockaddr_in native{};
        socklen_t length = sizeof native;
        int s;
        do {
            length = sizeof native;
            s = ::accept4(Fd(socket), reinterpret_cast<sockaddr*>(&native), &length, SOCK_CLOEXEC);
        } while (s < 0 && errno == EINTR);
        if (s < 0) {
            Fail();
            return kInvalidSocket;
        }
        peer.family = native.sin_family;
        peer.port = native.sin_port;
        peer.address = native.sin_addr.s_addr;
        return s;
    }

    int SetNonBlocking(SocketHandle socket, bool on) override {
        const int flags = ::fcntl(Fd(socket), F_GETFL);
        if (flags < 0) return Fail();
        return Checked(::fcntl(Fd(socket), F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK));
    }

    int SetListenerAddressUse(SocketHandle socket) override {
        const int on = 1;
        return Checked(::setsockopt(Fd(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
    }

    int Poll(PollEntry* entries, size_t count, int timeoutMs) override {
        thread_local std::vector<pollfd> fds;
        fds.resize(count);
        for (size_t i = 0; i < count; ++i) {
            short events = 0;
            if (entries[i].wantRead) events |= POLLIN;
            if (entries[i].wantWrite) events |= POLLOUT;
            fds[i] = pollfd{Fd(entries[i].socket), events, 0};
        }
        const int n = ::poll(fds.data(), static_cast<nfds_t>(count), timeoutMs);
        if (n < 0) return Fail();
        for (size_t i = 0; i < count; ++i) {
            const short r = fds[i].revents;
            entries[i].readable = (r & POLLIN) != 0;
            entries[i].writable = (r & POLLOUT) != 0;
            entries[i].failed = (r & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        }
        return n;
    }

    uint32_t InetAddr(const char* text) override { return ::inet_addr(text); }

    std::string InetNtoa(uint32_t address) override {
        in_addr a{};
        a.s_addr = address;
        return ::inet_ntoa(a);
    }

    bool GetHostByName(const char* name, uint32_t& address) override {
        const hostent* host = ::gethostbyname(name);
        if (!host || host->h_addrtype != AF_INET || !host->h_addr_list || !host->h_addr_list[0])
            return false;
        std::memcpy(&address, host->h_addr_list[0], sizeof address);
        return true;
    }

    bool GetServByName(const char* name, uint16_t& port) override {
        const servent* service = ::getservbyname(name, nullptr);
        if (!service) return false;
        port = static_cast<uint16_t>(service->s_port);
        return true;
    }

    int ConnectWithin(SocketHandle socket, const SockAddrIn& address,
                      uint32_t milliseconds) override {
        const int fd = Fd(socket);
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Fail();
        const sockaddr_in native = ToNative(address);
        int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&native), sizeof native);
        int error = result < 0 ? errno : 0;
        if (result < 0 && (error == EINPROGRESS || error == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            int n;
            do {
                n = ::poll(&p, 1, static_cast<int>(milliseconds));
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                error = errno;
            } else if (n == 0) {
                error = ETIMEDOUT;
            } else {
                socklen_t length = sizeof error;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) error = errno;
            }
        }
        ::fcntl(fd, F_SETFL, flags);
        if (error == 0) return UnlessConnectedToItself(fd);
        lastError = WinSockErrorFromErrno(error);
        return kSocketError;
    }

    int ConnectBegin(SocketHandle socket, const SockAddrIn& address) override {
        const int fd = Fd(socket);
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Fail();
        const sockaddr_in native = ToNative(address);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&native), sizeof native) == 0) {
            ::fcntl(fd, F_SETFL, flags);
            return UnlessConnectedToItself(fd);
        }
        const int error = errno;
        // An interrupted connect goes on in the background, as one in progress does.
        if (error == EINPROGRESS || error == EINTR) {
            lastError = kWsaEWouldBlock;
            return kSocketError;
        }
        lastError = WinSockErrorFromErrno(error);
        return kSocketError;
    }

    int ConnectFinish(SocketHandle socket, uint32_t milliseconds) override {
        const int fd = Fd(socket);
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<uint32_t>(milliseconds, INT_MAX)));
        if (n == 0 || (n < 0 && errno == EINTR)) {
            lastError = kWsaEWouldBlock;
            return kSocketError;
        }
        if (n < 0) return Fail();
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return Fail();
        if (error != 0) {
            lastError = WinSockErrorFromErrno(error);
            return kSocketError;
        }
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return Fail();
        return UnlessConnectedToItself(fd);
    }

    int SendTo(SocketHandle socket, const void* data, int length,
               const SockAddrIn& address) override {
        const sockaddr_in native = ToNative(address);
        return Checked(static_cast<int>(::sendto(Fd(socket), data, static_cast<size_t>(length),
                                                 MSG_NOSIGNAL,
                                                 reinterpret_cast<const sockaddr*>(&native),
                                                 sizeof native)));
    }

    int RecvFrom(SocketHandle socket, void* buffer, int length, SockAddrIn& from) override {
        sockaddr_in native{};
        socklen_t size = sizeof native;
        // MSG_TRUNC gives a datagram's whole length, so that a cut one fails as on WinSock.
        const ssize_t n = ::recvfrom(Fd(socket), buffer, static_cast<size_t>(length), MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&native), &size);
        if (n < 0) return Fail();
        from.family = native.sin_family;
        from.port = native.sin_port;
        from.address = native.sin_addr.s_addr;
        if (n > length) {
            lastError = kWsaEMsgSize;
            return kSocketError;
        }
        return static_cast<int>(n);
    }

    void Sleep(uint32_t milliseconds) override {
        timespec t{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
        while (::nanosleep(&t, &t) < 0 && errno == EINTR) {
        }
    }

private:
    static int Fd(SocketHandle socket) { return static_cast<int>(socket); }

    static sockaddr_in ToNative(const SockAddrIn& address) {
        sockaddr_in native{};
        native.sin_family = address.family;
        native.sin_port = address.port;
        native.sin_addr.s_addr = address.address;
        return native;
    }
};

}  // namespace

int WinSockErrorFromErrno(int error) {
    if (error == 0) return 0;
    for (const ErrnoRow& row : kErrnoTable)
        if (row.error == error) return row.winsock;
    // No WinSock counterpart: the errno itself, which lies below WinSock's numbers and so
    // takes the fallback text.
    return error;
}

std::string SocketErrorText(int winsockError) {
    int error = winsockError;
    for (const ErrnoRow& row : kErrnoTable)
        if (row.winsock == winsockError) {
            error = row.error;
            break;
        }
    return std::string(std::strerror(error)) + " (error " + std::to_string(error) + ")";
}

SocketLayer& RealSockets() {
    static PosixSockets layer;
    return layer;
}

}  // namespace plat

#include "platform/sockets.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>

namespace plat {

namespace {
SocketLayer* installed = nullptr;

struct ErrorRow {
    int32_t error;
    const char* text;
};

// The WinSock 1.1 error numbers and their texts, matched by exact number.
constexpr ErrorRow kErrorTexts[] = {
    {0, "No Error"},
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Protocol not available"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address already in use"},
    {10049, "Address not available"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Network dropped connection on reset"},
    {10053, "Connection aborted"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references: can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disc quota exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network sub-system is unusable"},
    {10092, "WinSock DLL cannot support this application"},
    {10093, "WinSock not initialized"},
    {11001, "Host not found"},
    {11002, "Non-authoritative host not found"},
    {11003, "Non-recoverable error"},
    {11004, ""},
};
static_assert(std::size(kErrorTexts) == 51);

}  // namespace

const char* WinSockTableText(int error) {
    for (const ErrorRow& row : kErrorTexts)
        if (row.error == error) return row.text;
    return nullptr;
}

SocketLayer& Sockets() { return installed ? *installed : RealSockets(); }

void SetSocketLayer(SocketLayer* layer) { installed = layer; }

int SocketLayer::ConnectWithin(SocketHandle socket, const SockAddrIn& address,
                               uint32_t milliseconds) {
    return RealSockets().ConnectWithin(socket, address, milliseconds);
}

int SocketLayer::ConnectBegin(SocketHandle socket, const SockAddrIn& address) {
    return Connect(socket, address);
}

int SocketLayer::ConnectFinish(SocketHandle socket, uint32_t milliseconds) {
    return RealSockets().ConnectFinish(socket, milliseconds);
}

int SocketLayer::SendTo(SocketHandle socket, const void* data, int length,
                        const SockAddrIn& address) {
    return RealSockets().SendTo(socket, data, length, address);
}

int SocketLayer::RecvFrom(SocketHandle socket, void* buffer, int length, SockAddrIn& from) {
    return RealSockets().RecvFrom(socket, buffer, length, from);
}

uint8_t* ReceiveBuffer::Reserve(size_t size, size_t keep) {
    if (size > capacity_) {
        const size_t capacity = std::max({size, kMinCapacity, capacity_ * 2});
        auto bytes = std::make_unique<uint8_t[]>(capacity);
        if (keep > 0) std::memcpy(bytes.get(), bytes_.get(), std::min(keep, capacity_));
        bytes_ = std::move(bytes);
        capacity_ = capacity;
    }
    return bytes_.get();
}

SendResult SocketLayer::SendIfWritable(SocketHandle socket, const void* data, int length,
                                       int& sent) {
    sent = 0;
    const TimeVal probe{0, 10};
    const int n = Select(socket, true, &probe);
    if (n == kSocketError) return SendResult::kProbeFailed;
    if (n == 0) return SendResult::kNotWritable;
    const int r = Send(socket, data, length, 0);
    if (r <= 0) return SendResult::kFailed;
    sent = r;
    return SendResult::kSent;
}

ReceiveResult SocketLayer::ReceiveWithin(SocketHandle socket, const TimeVal* timeout,
                                         ReceiveBuffer& buffer, int& length) {
    length = 0;
    const int n = Select(socket, false, timeout);
    if (n == kSocketError) return ReceiveResult::kWaitFailed;
    if (n == 0) return ReceiveResult::kTimedOut;
    uint32_t announced = 0;
    if (IoctlReadable(socket, announced) != 0) return ReceiveResult::kCountFailed;
    const int count = announced > INT_MAX ? INT_MAX : static_cast<int>(announced);
    if (count == 0) return ReceiveResult::kClosed;
    const int r = Recv(socket, buffer.Reserve(static_cast<size_t>(count)), count, 0);
    length = r < 0 ? -1 : r;
    return r < 0 ? ReceiveResult::kFailed : ReceiveResult::kReceived;
}

}  // namespace plat

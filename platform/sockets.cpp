#include "platform/sockets.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace plat {

namespace {
SocketLayer* installed = nullptr;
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

#include "platform/sockets.h"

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

int SocketLayer::SendTo(SocketHandle socket, const void* data, int length,
                        const SockAddrIn& address) {
    return RealSockets().SendTo(socket, data, length, address);
}

int SocketLayer::RecvFrom(SocketHandle socket, void* buffer, int length, SockAddrIn& from) {
    return RealSockets().RecvFrom(socket, buffer, length, from);
}

}  // namespace plat

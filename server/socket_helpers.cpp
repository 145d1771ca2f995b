#include "server/socket_helpers.h"

#include <chrono>

#include "server/options.h"

namespace server {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t HostOrder(uint32_t networkOrder) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&networkOrder);
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | b[3];
}

uint32_t NetworkOrder(uint32_t hostOrder) {
    uint32_t out = 0;
    uint8_t* b = reinterpret_cast<uint8_t*>(&out);
    b[0] = static_cast<uint8_t>(hostOrder >> 24);
    b[1] = static_cast<uint8_t>(hostOrder >> 16);
    b[2] = static_cast<uint8_t>(hostOrder >> 8);
    b[3] = static_cast<uint8_t>(hostOrder);
    return out;
}

std::string PeerText(const plat::SockAddrIn& address) {
    return Ipv4Text(HostOrder(address.address)) + ":" +
           std::to_string(plat::NetToHost16(address.port));
}

void CloseSocket(plat::SocketHandle& socket) {
    if (socket == plat::kInvalidSocket) return;
    plat::Sockets().CloseSocket(socket);
    socket = plat::kInvalidSocket;
}

bool WouldBlock() {
    const int error = plat::Sockets().LastError();
    return error == plat::kWsaEWouldBlock || error == plat::kWsaEIntr;
}

bool MakeWakePair(plat::SocketHandle& sendEnd, plat::SocketHandle& receiveEnd) {
    plat::SocketLayer& sockets = plat::Sockets();
    plat::SocketHandle listener = sockets.Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
    if (listener == plat::kInvalidSocket) return false;
    plat::SockAddrIn address;
    address.address = NetworkOrder(0x7F000001);
    plat::SockAddrIn sender;
    bool ok = sockets.Bind(listener, address) == 0 && sockets.Listen(listener, 1) == 0 &&
              sockets.GetSockName(listener, address) == 0;
    if (ok) {
        sendEnd = sockets.Socket(plat::kAfInet, plat::kSockStream, plat::kIpProtoTcp);
        ok = sendEnd != plat::kInvalidSocket && sockets.Connect(sendEnd, address) == 0 &&
             sockets.GetSockName(sendEnd, sender) == 0;
    }
    // Only our own connection: another local program could connect to the port meanwhile.
    for (int tries = 0; ok && tries < 8 && receiveEnd == plat::kInvalidSocket; ++tries) {
        plat::SockAddrIn peer;
        plat::SocketHandle accepted = sockets.AcceptPeer(listener, peer);
        if (accepted == plat::kInvalidSocket) {
            ok = false;
        } else if (peer.port == sender.port && peer.address == sender.address) {
            receiveEnd = accepted;
        } else {
            CloseSocket(accepted);
        }
    }
    CloseSocket(listener);
    if (!ok || receiveEnd == plat::kInvalidSocket) {
        CloseSocket(sendEnd);
        CloseSocket(receiveEnd);
        return false;
    }
    sockets.SetNonBlocking(receiveEnd, true);
    sockets.SetNonBlocking(sendEnd, true);
    sockets.SetNoDelay(sendEnd, true);
    return true;
}

void Drain(plat::SocketHandle socket) {
    char drain[64];
    while (plat::Sockets().Recv(socket, drain, sizeof drain, 0) > 0) {
    }
}

}  // namespace server

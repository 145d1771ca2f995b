#pragma once
// What the accept loop and the query loops do with sockets alike: the wake-up pair that ends a
// loop's wait, closing, telling "not now" from a failure, and a peer's address as text.
#include <cstdint>
#include <string>

#include "platform/sockets.h"

namespace server {

// Milliseconds of the steady clock: the loops' time for delays and idle limits.
int64_t NowMs();

// An IPv4 address between network byte order (as the socket calls give it) and host order.
uint32_t HostOrder(uint32_t networkOrder);
uint32_t NetworkOrder(uint32_t hostOrder);

// "ADDR:PORT" of a peer.
std::string PeerText(const plat::SockAddrIn& address);

// Closes the socket unless it is closed already, and marks it so.
void CloseSocket(plat::SocketHandle& socket);

// Whether the last call on a non-blocking socket failed only for "not now".
bool WouldBlock();

// A connected pair of sockets on 127.0.0.1, both non-blocking: a byte sent on sendEnd ends a
// loop's wait on receiveEnd. Sockets, because the wait of WinSock takes only sockets. False
// (both left closed) when the pair cannot be made.
bool MakeWakePair(plat::SocketHandle& sendEnd, plat::SocketHandle& receiveEnd);

// Reads and drops what the socket has (the wake-up bytes).
void Drain(plat::SocketHandle socket);

}  // namespace server

#include "platform/sockets.h"

namespace plat {

namespace {
SocketLayer* installed = nullptr;
}

SocketLayer& Sockets() { return installed ? *installed : RealSockets(); }

void SetSocketLayer(SocketLayer* layer) { installed = layer; }

}  // namespace plat

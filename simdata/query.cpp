#include "simdata/query.h"

#include <cmath>
#include <cstring>

#include "common/app_error.h"
#include "common/text.h"
#include "net/QxDataExchange_0.h"
#include "net/QxTcpIpcUdp_0.h"
#include "platform/sockets.h"

TQxTcpBlockClient* DataClient = nullptr;
TQxDataExchange* DataExchange = nullptr;

namespace {
// No number that a server sends comes near this length.
constexpr size_t kMaxReplyText = 64;
}  // namespace

double QueryServerValue(int32_t offset, const std::string& sizeText, const std::string& typeText) {
    if (!DataClient || !DataClient->IsConnected()) return 0.0;
    // A request that did not go out has no reply to wait for. A failed send has closed the
    // connection, and the main loop connects again; one that gave up waiting for the socket to
    // become writable has kept it, and the next query tries again.
    if (!DataClient->SendText(IntToStr(offset) + "," + sizeText + "," + typeText)) return 0.0;

    // The reply is the text up to its zero byte. A delivery without one is completed by the
    // next deliveries, up to kMaxReplyText characters, beyond which the text is taken as it
    // stands; bytes behind the zero in the same delivery are dropped.
    std::string reply;
    int waits = 0;
    for (;;) {
        const uint8_t* data = nullptr;
        int32_t length = 0;
        if (DataClient->ReceiveBlock(data, length, kReplyWaitSeconds)) {
            // A receive that failed after bytes were announced has closed the connection.
            if (!DataClient->IsConnected() || length <= 0) return 0.0;
            const void* zero = std::memchr(data, 0, static_cast<size_t>(length));
            if (zero) {
                reply.append(reinterpret_cast<const char*>(data),
                             static_cast<const uint8_t*>(zero) - data);
                break;
            }
            reply.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
            if (reply.size() >= kMaxReplyText) break;
            continue;
        }
        // The server closed the connection: the query gives 0 as when not connected.
        if (!DataClient->IsConnected()) return 0.0;
        // A server that keeps the connection but never answers: after the last wait the
        // connection is closed, so that the main loop connects afresh.
        if (++waits >= kReplyWaits) {
            DataClient->Disconnect();
            return 0.0;
        }
        plat::Sockets().Sleep(1);
    }
    return StrToFloat(reply);
}

int32_t RoundServerValue(double value) {
    // nearbyint rounds in the default mode, to nearest with halves to the even neighbour.
    const double rounded = std::nearbyint(value);
    if (!(rounded >= -2147483648.0 && rounded <= 2147483647.0))
        throw AppError("ERangeError", "Range check error");
    return static_cast<int32_t>(rounded);
}

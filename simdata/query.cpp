#include "simdata/query.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>

#include "common/app_error.h"
#include "common/text.h"
#include "net/QxDataExchange_0.h"
#include "net/QxTcpIpcUdp_0.h"
#include "platform/locale.h"
#include "platform/sockets.h"

TQxTcpBlockClient* DataClient = nullptr;
TQxDataExchange* DataExchange = nullptr;

namespace {
// The server of the data client (address and port), as the configuration names it.
std::string clientServer;
}  // namespace

bool ConnectNewDataClient(const std::string& address, const std::string& port) {
    delete DataExchange;
    DataExchange = nullptr;
    delete DataClient;
    DataClient = nullptr;
    DataExchange = new TQxDataExchange();
    DataClient = new TQxTcpBlockClient();
    DataClient->SetServerPort(port);
    DataClient->SetServerAddress(address);
    DataClient->Connect();
    clientServer = Trim(address) + ":" + Trim(port);
    ForgetServerStatus();  // a new connection: its server is asked anew
    return DataClient->IsConnected();
}

namespace {
// No number that a server sends comes near this length.
constexpr size_t kMaxReplyText = 64;
}  // namespace

namespace {

// Whether the last request got its reply.
bool lastAnswered = false;

// What the status request told on this connection.
enum class StatusSupport { kUnknown, kAnswered, kNotKnown };
StatusSupport statusSupport = StatusSupport::kUnknown;
bool serverHasNoValues = false;
std::chrono::steady_clock::time_point lastStatusAsk{};

// Servers (address and port) that left the status request unanswered: not asked again while
// the gauge runs.
std::set<std::string> serversSilentOnStatus;
// The same for the optional items: the server and the request text that it left unanswered.
std::set<std::string> serversSilentOnItem;

// Whether the last exchange ended because its reply did not come in time.
bool lastTimedOut = false;

// Sends the request text and its zero byte and reads the reply text; false (the reply not
// got) without a connection, when the send fails, when the connection closes, and when no
// reply comes within `waits` waits of `waitSeconds` each (the connection is then closed).
bool Exchange(const std::string& request, std::string& reply, int32_t waitSeconds = kReplyWaitSeconds,
              int waits = kReplyWaits) {
    lastTimedOut = false;
    lastAnswered = false;
    if (!DataClient || !DataClient->IsConnected()) {
        ForgetServerStatus();
        return false;
    }
    // A request that did not go out has no reply to wait for. A failed send has closed the
    // connection, and the main loop connects again; one that gave up waiting for the socket to
    // become writable has kept it, and the next query tries again.
    if (!DataClient->SendText(request)) {
        if (!DataClient->IsConnected()) ForgetServerStatus();
        return false;
    }

    // The reply is the text up to its zero byte. A delivery without one is completed by the
    // next deliveries, up to kMaxReplyText characters, beyond which the text is taken as it
    // stands; bytes behind the zero in the same delivery are dropped.
    reply.clear();
    int waited = 0;
    for (;;) {
        const uint8_t* data = nullptr;
        int32_t length = 0;
        if (DataClient->ReceiveBlock(data, length, waitSeconds)) {
            // A receive that failed after bytes were announced has closed the connection.
            if (!DataClient->IsConnected() || length <= 0) {
                ForgetServerStatus();
                return false;
            }
            // The cap holds while appending: a delivery without a zero byte adds only what
            // fits, so no reply, however long, makes a longer text.
            const void* zero = std::memchr(data, 0, static_cast<size_t>(length));
            const size_t text = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - data)
                                     : static_cast<size_t>(length);
            reply.append(reinterpret_cast<const char*>(data),
                         std::min(text, kMaxReplyText - reply.size()));
            if (zero || reply.size() >= kMaxReplyText) break;
            continue;
        }
        // The server closed the connection: the query gives 0 as when not connected.
        if (!DataClient->IsConnected()) {
            ForgetServerStatus();
            return false;
        }
        // A server that keeps the connection but never answers: after the last wait the
        // connection is closed, so that the main loop connects afresh.
        if (++waited >= waits) {
            DataClient->Disconnect();
            ForgetServerStatus();
            lastTimedOut = true;
            return false;
        }
        plat::Sockets().Sleep(1);
    }
    lastAnswered = true;
    return true;
}

// A server writes '.' whatever the gauge's locale; the user's own decimal separator is taken
// too, where it is another.
const std::string& RegionalSeparator() {
    static const std::string separator = plat::RegionalDecimalSeparator();
    return separator;
}

}  // namespace

double QueryServerValue(int32_t offset, const std::string& sizeText, const std::string& typeText) {
    std::string reply;
    if (!Exchange(IntToStr(offset) + "," + sizeText + "," + typeText, reply)) return 0.0;
    return StrToFloat(reply, RegionalSeparator());
}

std::optional<int32_t> QueryOptionalServerValue(int32_t offset, const std::string& sizeText,
                                                const std::string& typeText) {
    const std::string request = IntToStr(offset) + "," + sizeText + "," + typeText;
    const std::string silentKey = clientServer + " " + request;
    if (serversSilentOnItem.count(silentKey)) return std::nullopt;
    std::string reply;
    if (!Exchange(request, reply, kOptionalReplyWaitSeconds, 1)) {
        if (lastTimedOut) serversSilentOnItem.insert(silentKey);
        return std::nullopt;
    }
    try {
        return RoundServerValue(StrToFloat(reply, RegionalSeparator()));
    } catch (const AppError&) {
        return std::nullopt;  // a server that makes something else of the request
    }
}

double WriteServerValue(int32_t offset, const std::string& sizeText, const std::string& typeText,
                        int64_t value) {
    std::string reply;
    if (!Exchange(IntToStr(offset) + "," + sizeText + "," + typeText + "=" + IntToStr(value), reply))
        return 0.0;
    try {
        return StrToFloat(reply, RegionalSeparator());
    } catch (const AppError&) {
        return 0.0;  // an answer of a server that does not know the form
    }
}

void RefreshServerStatus() {
    if (statusSupport == StatusSupport::kNotKnown || !DataClient || !DataClient->IsConnected())
        return;
    const auto now = std::chrono::steady_clock::now();
    if (statusSupport == StatusSupport::kAnswered &&
        now - lastStatusAsk < std::chrono::milliseconds(kStatusIntervalMs))
        return;
    if (statusSupport == StatusSupport::kUnknown && serversSilentOnStatus.count(clientServer)) {
        statusSupport = StatusSupport::kNotKnown;
        return;
    }
    lastStatusAsk = now;
    // A server that does not know the request may never answer it: its answer is waited for
    // only briefly, and such a server is not asked again. The connection, whose next bytes
    // could still be that late answer, is closed, and the main loop connects afresh.
    std::string reply;
    if (!Exchange(kStatusRequest, reply, kStatusReplyWaitSeconds, 1)) {
        if (lastTimedOut) serversSilentOnStatus.insert(clientServer);
        return;  // no reply: the frame shows that anyway
    }
    // Only our own server knows the request: another answers it as an unknown item (0), or
    // with whatever it makes of it. It is not asked again on this connection.
    const std::string text = Trim(reply);
    if (text == "1" || text == "2") {
        statusSupport = StatusSupport::kAnswered;
        serverHasNoValues = text == "2";
    } else {
        statusSupport = StatusSupport::kNotKnown;
        serverHasNoValues = false;
    }
}

void ForgetServerStatus() {
    statusSupport = StatusSupport::kUnknown;
    serverHasNoValues = false;
}

bool ServerDataMissing() {
    return !DataClient || !DataClient->IsConnected() || !lastAnswered || serverHasNoValues;
}

int32_t RoundServerValue(double value) {
    // nearbyint rounds in the default mode, to nearest with halves to the even neighbour.
    const double rounded = std::nearbyint(value);
    if (!(rounded >= -2147483648.0 && rounded <= 2147483647.0))
        throw AppError("ERangeError", "Range check error");
    return static_cast<int32_t>(rounded);
}

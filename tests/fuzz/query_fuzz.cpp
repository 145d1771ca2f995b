// libFuzzer target for the query's reply handling over a scripted server: deliveries of any
// bytes and sizes, waits that time out, a server that closes, receives and waits that fail. The
// query gives what a plain model of the protocol says: the text up to the zero byte, at most 64
// characters, read as a number (the conversion error quoting that text), or 0 with the
// connection closed after the third empty wait or when the server went away. The request went out
// whole with its zero byte, every receive asked for exactly the bytes announced, and every wait
// had the reply's time-out.
//
// Input: the request's offset byte, then events: one byte each (kind in the low 3 bits, a
// delivery's length in the high 5), a delivery followed by its bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/app_error.h"
#include "common/text.h"
#include "fuzz/number_reference.h"
#include "fuzz/scripted_sockets.h"
#include "net/QxTcpIpcUdp_0.h"
#include "simdata/query.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "query_fuzz: %s %s\n", what, detail.c_str());
    std::abort();
}

constexpr size_t kCap = 64;

struct Expected {
    enum class Outcome { Value, ConvertError, Zero, SocketError } outcome;
    std::string reply;
    bool connected = true;
    size_t consumed = 0;  // events played
    int sleeps = 0;
};

// The protocol as the query must follow it.
Expected Model(const std::vector<ScriptedSocketLayer::Event>& script) {
    using Kind = ScriptedSocketLayer::Kind;
    Expected e{Expected::Outcome::Zero, "", true, 0, 0};
    int waits = 0;
    for (;;) {
        const bool past = e.consumed >= script.size();
        const Kind kind = past ? Kind::Timeout : script[e.consumed].kind;
        if (!past) ++e.consumed;
        switch (kind) {
        case Kind::Timeout:
            if (++waits >= kReplyWaits) {
                e.connected = false;
                return e;
            }
            ++e.sleeps;
            continue;
        case Kind::SelectFails: e.outcome = Expected::Outcome::SocketError; return e;
        case Kind::Close:
        case Kind::RecvFails: e.connected = false; return e;
        case Kind::Delivery: break;
        }
        const std::string& bytes = script[e.consumed - 1].bytes;
        const size_t zero = bytes.find('\0');
        e.reply += bytes.substr(0, std::min(zero, bytes.size())).substr(0, kCap - e.reply.size());
        if (zero != std::string::npos || e.reply.size() >= kCap) break;
    }
    e.outcome = fuzzref::Float(e.reply, ".") ? Expected::Outcome::Value
                                             : Expected::Outcome::ConvertError;
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Kind = ScriptedSocketLayer::Kind;
    if (size < 1) return 0;
    ScriptedSocketLayer sockets;
    const int32_t offset = 0x3000 + data[0];
    for (size_t at = 1; at < size;) {
        const uint8_t head = data[at++];
        static const Kind kinds[8] = {Kind::Delivery, Kind::Delivery, Kind::Delivery, Kind::Delivery,
                                      Kind::Timeout, Kind::Close, Kind::RecvFails, Kind::SelectFails};
        ScriptedSocketLayer::Event event{kinds[head & 7], ""};
        if (event.kind == Kind::Delivery || event.kind == Kind::RecvFails) {
            // 1 to 32 bytes: a receive is announced only when something is there.
            const size_t length = std::min<size_t>((head >> 3) + 1, size - at);
            if (length == 0) break;
            event.bytes.assign(reinterpret_cast<const char*>(data + at), length);
            at += length;
        }
        sockets.script.push_back(std::move(event));
    }
    const Expected expected = Model(sockets.script);

    StartSocketLibrary();
    TQxTcpBlockClient client;
    client.SetServerPort("2501");
    client.SetServerAddress("127.0.0.1");
    if (!client.Connect()) Fail("the scripted connect failed");
    DataClient = &client;

    std::string error;
    double value = 0;
    try {
        value = QueryServerValue(offset, "8", "F");
    } catch (const AppError& raised) {
        error = raised.Kind() + ": " + raised.Message();
    }
    DataClient = nullptr;

    const std::string request = IntToStr(offset) + ",8,F" + std::string(1, '\0');
    if (sockets.sent != request) Fail("the request went out as", sockets.sent);
    if (sockets.badReceiveSize) Fail("a receive asked for another count than announced");
    if (sockets.badWaitTimeout) Fail("a wait for the reply had another time-out");
    if (sockets.next != expected.consumed) Fail("the query played another number of events");
    if (sockets.sleeps != expected.sleeps) Fail("the query paused another number of times");
    if (client.IsConnected() != expected.connected) Fail("the connection was left in another state");
    switch (expected.outcome) {
    case Expected::Outcome::Zero:
        if (!error.empty() || value != 0) Fail("the query did not give 0:", error);
        break;
    case Expected::Outcome::SocketError:
        if (error.rfind("Exception: ", 0) != 0) Fail("a failed wait raised", error);
        break;
    case Expected::Outcome::ConvertError:
        if (error != "EConvertError: '" + expected.reply + "' is not a valid floating point value")
            Fail("a reply that is no number raised", error);
        break;
    case Expected::Outcome::Value:
        if (!error.empty() || !fuzzref::Float(expected.reply, ".")->Matches(value))
            Fail("the reply was read otherwise:", expected.reply + " / " + error);
        break;
    }
    return 0;
}

// libFuzzer target for the query's reply handling over a scripted server: deliveries of any
// bytes and sizes, waits that time out, a server that closes, receives and waits that fail. The
// query gives what a plain model of the protocol says: the text up to the zero byte, at most 64
// characters, read as a number (the conversion error quoting that text), or 0 with the
// connection closed after the third empty wait or when the server went away. The request went out
// whole with its zero byte, every receive asked for exactly the bytes announced, and every wait
// had the reply's time-out.
//
// The gauge's write request (the knob) runs over the same script: its request is the write form,
// and it gives the number of the reply or 0, a reply that is no number included; it raises only
// a failed wait, as the read does.
//
// The server's side of the write form: a request text from a peer, under one of a few
// --allow-writes settings, goes through the server's checks. Property: the write is applied
// (reaches the source) exactly when the text is of the exact form (a plain model of it below),
// the peer is allowed and the item is in the write table with its value in range.
//
// Input: a mode byte: its top two bits 00 or 01 the gauge's read (the byte is the request's
// offset, 0x3000 + byte), 10 the gauge's write, 11 the server's checks. Gauge modes: events
// follow, one byte each (kind in the low 3 bits, a delivery's length in the high 5), a delivery
// followed by its bytes; the write's value is 13600 + the mode byte's low six bits. Server
// mode: a byte choosing the peer and the --allow-writes setting, then the request text.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/app_error.h"
#include "common/text.h"
#include "fuzz/number_reference.h"
#include "fuzz/scripted_sockets.h"
#include "net/QxTcpIpcUdp_0.h"
#include "server/options.h"
#include "server/writes.h"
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

// The write form as the protocol describes it, independently of the server's parser: three
// signed 32-bit decimal fields (the first with an optional minus), "=", a signed 64-bit
// decimal value; nothing else.
struct ModelWrite {
    int64_t offset, size, type, value;
};
std::optional<ModelWrite> ModelParse(const std::string& text) {
    static const std::regex form(R"(^(-?[0-9]{1,10}),([0-9]{1,10}),([0-9]{1,10})=(-?[0-9]{1,19})$)");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return std::nullopt;
    const auto field = [&](int i, bool wide, int64_t& out) {
        errno = 0;
        char* end = nullptr;
        const long long v = std::strtoll(m[i].str().c_str(), &end, 10);
        if (errno != 0) return false;
        if (!wide && (v < INT32_MIN || v > INT32_MAX)) return false;
        out = v;
        return true;
    };
    ModelWrite w{};
    if (!field(1, false, w.offset) || !field(2, false, w.size) || !field(3, false, w.type) ||
        !field(4, true, w.value))
        return std::nullopt;
    return w;
}

void ServerChecks(const uint8_t* data, size_t size) {
    if (size < 1) return;
    static const uint32_t peers[4] = {0x7F000001, 0x7F000002, 0xC0A8014D, 0x0A000001};
    struct Setting {
        const char* rules;  // --allow-writes, "" for none
        bool allows[4];     // which of the peers it lets write
    };
    static const Setting settings[4] = {
        {"", {false, false, false, false}},
        {"127.0.0.1", {true, false, false, false}},
        {"192.168.1.0/24,127.0.0.2", {false, true, true, false}},
        {"0.0.0.0/0", {true, true, true, true}},
    };
    const size_t peer = data[0] & 3;
    const Setting& setting = settings[(data[0] >> 2) & 3];
    std::vector<server::AllowRule> rules;
    std::string list = setting.rules;
    for (size_t start = 0; !list.empty() && start <= list.size();) {
        const size_t comma = std::min(list.find(',', start), list.size());
        rules.push_back(*server::ParseAllowRule(list.substr(start, comma - start)));
        start = comma + 1;
    }
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    server::WriteRateLimit rate;  // fresh: the first write of a peer is never over its rate
    const server::WriteDecision decision = server::DecideWrite(text, peers[peer], rules, rate);

    const std::optional<ModelWrite> model = ModelParse(text);
    const bool inTable = model && model->offset == 816 && model->size == 2 && model->type == 6;
    const bool inRange = model && model->value >= 13600 && model->value <= 17600;
    const bool apply = model && setting.allows[peer] && inTable && inRange;
    if ((decision.verdict == server::WriteVerdict::kAccepted) != apply)
        Fail(apply ? "a write that should be applied was refused:" : "a write was applied:", text);
    if ((decision.verdict == server::WriteVerdict::kMalformed) != !model)
        Fail("the form was judged otherwise than the model:", text);
    if (model && (decision.request.item.offset != model->offset ||
                  decision.request.item.size != model->size ||
                  decision.request.item.type != model->type ||
                  decision.request.value != model->value))
        Fail("the request was read otherwise:", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Kind = ScriptedSocketLayer::Kind;
    if (size < 1) return 0;
    if ((data[0] & 0xC0) == 0xC0) {
        ServerChecks(data + 1, size - 1);
        return 0;
    }
    const bool write = (data[0] & 0xC0) == 0x80;
    const int64_t writeValue = 13600 + (data[0] & 0x3F);
    ScriptedSocketLayer sockets;
    const int32_t offset = write ? 816 : 0x3000 + data[0];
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
        value = write ? WriteServerValue(offset, "2", "6", writeValue)
                      : QueryServerValue(offset, "8", "F");
    } catch (const AppError& raised) {
        error = raised.Kind() + ": " + raised.Message();
    }
    DataClient = nullptr;

    const std::string request = write ? "816,2,6=" + IntToStr(writeValue) + std::string(1, '\0')
                                      : IntToStr(offset) + ",8,F" + std::string(1, '\0');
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
        // A write's reply that is no number is a refusal: 0, nothing raised.
        if (write) {
            if (!error.empty() || value != 0) Fail("a write's reply that is no number gave", error);
            break;
        }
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

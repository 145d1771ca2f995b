// The socket layer in a browser: a stream socket is a WebSocket to the server that served the
// page ("/query" on the page's own host and port), whatever address and port the gauge was
// given; a page can reach no other host. The WebSocket's messages are one byte stream, as a TCP
// connection is: a receive takes bytes from the front of what has arrived, however the server
// cut it into messages, and the end of the stream is a receive of 0 bytes.
//
// Every wait (the connect, a select) yields to the browser, which is when the WebSocket's events
// arrive, and ends at the first event of any of the page's WebSockets or at its time limit,
// whichever comes first: a reply wakes the gauge as soon as it is there, and a gauge that waits
// costs no timers in between. The server side of the layer (bind, listen, accept, poll) and
// datagrams do not exist in a page: those calls fail.
//
// The layer also reads the conversation it carries, one request and its reply at a time (each
// ends with its zero byte, and the replies come in the order of the requests): a write request
// of the knob answered 0 while the server's source has values is a write the server refused,
// and the page says so; the next write that is passed on takes the notice away.
#include "platform/sockets.h"

#include <emscripten.h>
#include <emscripten/websocket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>

namespace plat {
namespace {

constexpr int kWsaEOpNotSupp = 10045;
constexpr int kWsaEIsConn = 10056;
// How long a connect waits for the server to take the WebSocket.
constexpr double kConnectTimeoutMs = 10000.0;

EM_JS(char*, tavro_query_url, (), {
    var scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
    var url = scheme + "//" + window.location.host + "/query";
    var length = lengthBytesUTF8(url) + 1;
    var text = _malloc(length);
    stringToUTF8(url, text, length);
    return text;
});

// Yields to the browser until an event of a WebSocket wakes the wait or `milliseconds` pass
// (negative: no limit; 0 lets the browser run its events once).
EM_ASYNC_JS(void, tavro_socket_wait, (double milliseconds), {
    await new Promise(function(resolve) {
        var timer = 0;
        function done() {
            if (timer) clearTimeout(timer);
            if (Module.tavroSocketWake === done) Module.tavroSocketWake = null;
            resolve();
        }
        if (milliseconds >= 0) timer = setTimeout(done, milliseconds);
        Module.tavroSocketWake = done;
    });
});

// Called by the WebSocket's events: ends the wait in progress, if any.
EM_JS(void, tavro_socket_wake, (), {
    var wake = Module.tavroSocketWake;
    if (wake) wake();
});

// The page's notice of a refused knob: shown, or taken away.
EM_JS(void, tavro_knob_refused, (int refused), {
    if (Module.tavroKnobRefused) Module.tavroKnobRefused(!!refused);
});

enum class State { kFresh, kConnecting, kOpen, kClosed };
enum class RequestKind { kRead, kWrite, kStatus };

struct WebSocketEntry {
    EMSCRIPTEN_WEBSOCKET_T socket = 0;
    State state = State::kFresh;
    std::deque<uint8_t> received;
    SockAddrIn peer{};
    // The kinds of the requests sent and not yet answered, in order.
    std::deque<RequestKind> pending;
    std::string request;  // the bytes of a request whose zero byte is still to come
    std::string reply;    // the same for a reply
    bool sourceHasValues = true;  // the last status reply was not "2"
};

constexpr char kStatusRequestText[] = "?status";
constexpr char kStatusNoValues[] = "2";
// Longer requests and replies are none the page reads (the server ends a longer request).
constexpr size_t kLongestWatched = 256;

void Keep(std::string& text, uint8_t byte) {
    if (text.size() < kLongestWatched) text.push_back(static_cast<char>(byte));
}

// The bytes sent: each request they complete is queued by its kind.
void WatchRequests(WebSocketEntry& entry, const uint8_t* data, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (data[i] != 0) {
            Keep(entry.request, data[i]);
            continue;
        }
        RequestKind kind = RequestKind::kRead;
        if (entry.request == kStatusRequestText) kind = RequestKind::kStatus;
        else if (entry.request.find('=') != std::string::npos) kind = RequestKind::kWrite;
        entry.pending.push_back(kind);
        entry.request.clear();
    }
}

// The bytes received: each reply they complete answers the oldest request.
void WatchReplies(WebSocketEntry& entry, const uint8_t* data, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (data[i] != 0) {
            Keep(entry.reply, data[i]);
            continue;
        }
        if (!entry.pending.empty()) {
            const RequestKind kind = entry.pending.front();
            entry.pending.pop_front();
            if (kind == RequestKind::kStatus) entry.sourceHasValues = entry.reply != kStatusNoValues;
            // A source without values answers every request 0: that is no refusal.
            if (kind == RequestKind::kWrite && entry.sourceHasValues) tavro_knob_refused(entry.reply == "0");
        }
        entry.reply.clear();
    }
}

EM_BOOL OnOpen(int, const EmscriptenWebSocketOpenEvent*, void* user) {
    static_cast<WebSocketEntry*>(user)->state = State::kOpen;
    tavro_socket_wake();
    return EM_TRUE;
}

EM_BOOL OnMessage(int, const EmscriptenWebSocketMessageEvent* event, void* user) {
    auto* entry = static_cast<WebSocketEntry*>(user);
    // A text message carries its terminating zero in numBytes; the bytes of the text are the
    // stream's, the zero is not.
    uint32_t count = event->numBytes;
    if (event->isText && count > 0) --count;
    entry->received.insert(entry->received.end(), event->data, event->data + count);
    WatchReplies(*entry, event->data, count);
    tavro_socket_wake();
    return EM_TRUE;
}

EM_BOOL OnClose(int, const EmscriptenWebSocketCloseEvent*, void* user) {
    static_cast<WebSocketEntry*>(user)->state = State::kClosed;
    tavro_socket_wake();
    return EM_TRUE;
}

EM_BOOL OnError(int, const EmscriptenWebSocketErrorEvent*, void* user) {
    static_cast<WebSocketEntry*>(user)->state = State::kClosed;
    tavro_socket_wake();
    return EM_TRUE;
}

class WebSocketLayer final : public SocketLayer {
public:
    int Startup(uint16_t) override { return 0; }
    int LastError() override { return lastError_; }

    SocketHandle Socket(int family, int type, int) override {
        if (family != kAfInet || type != kSockStream) return Fail(kWsaEOpNotSupp), kInvalidSocket;
        const SocketHandle handle = nextHandle_++;
        entries_[handle] = std::make_unique<WebSocketEntry>();
        return handle;
    }

    int Connect(SocketHandle handle, const SockAddrIn& address) override {
        WebSocketEntry* entry = Find(handle);
        if (!entry) return Fail(kWsaENotSock);
        if (entry->state != State::kFresh) return Fail(kWsaEIsConn);
        if (!emscripten_websocket_is_supported()) return Fail(kWsaEOpNotSupp);
        char* url = tavro_query_url();
        EmscriptenWebSocketCreateAttributes attributes;
        emscripten_websocket_init_create_attributes(&attributes);
        attributes.url = url;
        attributes.protocols = nullptr;
        const EMSCRIPTEN_WEBSOCKET_T socket = emscripten_websocket_new(&attributes);
        std::free(url);
        if (socket <= 0) return Fail(kWsaEConnRefused);
        entry->socket = socket;
        entry->state = State::kConnecting;
        entry->peer = address;
        emscripten_websocket_set_onopen_callback(socket, entry, OnOpen);
        emscripten_websocket_set_onmessage_callback(socket, entry, OnMessage);
        emscripten_websocket_set_onclose_callback(socket, entry, OnClose);
        emscripten_websocket_set_onerror_callback(socket, entry, OnError);
        const double start = emscripten_get_now();
        while (entry->state == State::kConnecting) {
            const double waited = emscripten_get_now() - start;
            if (waited >= kConnectTimeoutMs) {
                emscripten_websocket_close(socket, 1000, "");
                entry->state = State::kClosed;
                return Fail(kWsaETimedOut);
            }
            tavro_socket_wait(kConnectTimeoutMs - waited);
        }
        if (entry->state != State::kOpen) return Fail(kWsaEConnRefused);
        return 0;
    }

    int Shutdown(SocketHandle handle, int) override {
        WebSocketEntry* entry = Find(handle);
        if (!entry) return Fail(kWsaENotSock);
        if (entry->state == State::kOpen || entry->state == State::kConnecting)
            emscripten_websocket_close(entry->socket, 1000, "");
        entry->state = State::kClosed;
        return 0;
    }

    int CloseSocket(SocketHandle handle) override {
        WebSocketEntry* entry = Find(handle);
        if (!entry) return Fail(kWsaENotSock);
        if (entry->socket > 0) {
            if (entry->state == State::kOpen || entry->state == State::kConnecting)
                emscripten_websocket_close(entry->socket, 1000, "");
            // No callback may reach the entry once it is gone.
            emscripten_websocket_delete(entry->socket);
        }
        entries_.erase(handle);
        return 0;
    }

    int Select(SocketHandle handle, bool forWriting, const TimeVal* timeout) override {
        WebSocketEntry* entry = Find(handle);
        if (!entry) return Fail(kWsaENotSock);
        const double limit = timeout ? timeout->seconds * 1000.0 + timeout->microseconds / 1000.0 : -1.0;
        const double start = emscripten_get_now();
        for (;;) {
            // Writable while open, and a closed socket is "ready" for both: the call that
            // follows tells the failure, as on TCP.
            const bool ready = entry->state == State::kClosed ||
                               (forWriting ? entry->state == State::kOpen : !entry->received.empty());
            if (ready) return 1;
            const double waited = emscripten_get_now() - start;
            if (limit >= 0.0 && waited >= limit) return 0;
            // A probe of a few microseconds still lets the browser run once.
            tavro_socket_wait(limit >= 0.0 ? limit - waited : -1.0);
            entry = Find(handle);
            if (!entry) return Fail(kWsaENotSock);
        }
    }

    int IoctlReadable(SocketHandle handle, uint32_t& count) override {
        WebSocketEntry* entry = Find(handle);
        if (!entry) return Fail(kWsaENotSock);
        count = static_cast<uint32_t>(entry->received.size());
        return 0;
    }

    int Send(SocketHandle handle, const void* data, int length, int) override {
        WebSocketEntry* entry = Find(handle);
        if (!entry) return Fail(kWsaENotSock);
        if (entry->state != State::kOpen) return Fail(entry->state == State::kClosed ? kWsaEConnReset : kWsaENotConn);
        if (length < 0) return Fail(kWsaEMsgSize);
        if (emscripten_websocket_send_binary(entry->socket, const_cast<void*>(data),
                                             static_cast<uint32_t>(length)) != EMSCRIPTEN_RESULT_SUCCESS)
            return Fail(kWsaEConnReset);
        WatchRequests(*entry, static_cast<const uint8_t*>(data), static_cast<size_t>(length));
        return length;
    }

    int Recv(SocketHandle handle, void* buffer, int length, int) override {
        WebSocketEntry* entry = Find(handle);
        if (!entry) return Fail(kWsaENotSock);
        if (entry->received.empty()) {
            if (entry->state == State::kClosed) return 0;
            return Fail(entry->state == State::kOpen ? kWsaEWouldBlock : kWsaENotConn);
        }
        const size_t count = std::min(entry->received.size(), static_cast<size_t>(std::max(length, 0)));
        std::copy_n(entry->received.begin(), count, static_cast<uint8_t*>(buffer));
        entry->received.erase(entry->received.begin(), entry->received.begin() + static_cast<long>(count));
        return static_cast<int>(count);
    }

    int GetPeerName(SocketHandle handle, SockAddrIn& address) override {
        WebSocketEntry* entry = Find(handle);
        if (!entry) return Fail(kWsaENotSock);
        if (entry->state != State::kOpen) return Fail(kWsaENotConn);
        address = entry->peer;
        return 0;
    }

    int Bind(SocketHandle, const SockAddrIn&) override { return Fail(kWsaEOpNotSupp); }
    int Listen(SocketHandle, int) override { return Fail(kWsaEOpNotSupp); }
    SocketHandle Accept(SocketHandle) override { return Fail(kWsaEOpNotSupp), kInvalidSocket; }
    int GetSockName(SocketHandle, SockAddrIn&) override { return Fail(kWsaEOpNotSupp); }
    int SetNoDelay(SocketHandle handle, bool) override { return Find(handle) ? 0 : Fail(kWsaENotSock); }
    SocketHandle AcceptPeer(SocketHandle, SockAddrIn&) override {
        return Fail(kWsaEOpNotSupp), kInvalidSocket;
    }
    int SetNonBlocking(SocketHandle, bool) override { return Fail(kWsaEOpNotSupp); }
    int SetListenerAddressUse(SocketHandle) override { return Fail(kWsaEOpNotSupp); }
    int Poll(PollEntry*, size_t, int) override { return Fail(kWsaEOpNotSupp); }

    uint32_t InetAddr(const char* text) override {
        unsigned parts[4];
        char tail = 0;
        if (!text || std::sscanf(text, "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4)
            return kInAddrNone;
        uint32_t address = 0;
        for (int i = 3; i >= 0; --i) {
            if (parts[i] > 255) return kInAddrNone;
            address = (address << 8) | parts[i];
        }
        return address;
    }
    std::string InetNtoa(uint32_t address) override {
        char text[16];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", address & 0xFF, (address >> 8) & 0xFF,
                      (address >> 16) & 0xFF, (address >> 24) & 0xFF);
        return text;
    }
    // Every name stands for the page's server: a page resolves no names of its own.
    bool GetHostByName(const char* name, uint32_t& address) override {
        if (!name || !*name) return false;
        address = InetAddr("127.0.0.1");
        return true;
    }
    bool GetServByName(const char*, uint16_t&) override { return false; }

    void Sleep(uint32_t milliseconds) override { emscripten_sleep(milliseconds); }

    int ConnectWithin(SocketHandle handle, const SockAddrIn& address, uint32_t) override {
        return Connect(handle, address);
    }
    int SendTo(SocketHandle, const void*, int, const SockAddrIn&) override { return Fail(kWsaEOpNotSupp); }
    int RecvFrom(SocketHandle, void*, int, SockAddrIn&) override { return Fail(kWsaEOpNotSupp); }

private:
    int Fail(int error) {
        lastError_ = error;
        return kSocketError;
    }
    WebSocketEntry* Find(SocketHandle handle) {
        const auto it = entries_.find(handle);
        return it == entries_.end() ? nullptr : it->second.get();
    }

    int lastError_ = 0;
    SocketHandle nextHandle_ = 3;
    std::map<SocketHandle, std::unique_ptr<WebSocketEntry>> entries_;
};

}  // namespace

SocketLayer& RealSockets() {
    static WebSocketLayer layer;
    return layer;
}

}  // namespace plat

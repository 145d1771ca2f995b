#pragma once
// The server's HTTP side, on the query port: a connection that opens with an HTTP request line
// (a method in capital letters and a blank; no query request starts so) is handed here by the
// poll loop that accepted it, with the bytes it had read.
//
//   /              the gauge page, and the page's own files by name (nothing else is served:
//                  a name is looked up among the regular files, not links, of the page folder
//                  found at start-up, never turned into a path). The files are read once at
//                  start and every connection sends from that one copy. A file NAME.gz stands
//                  for NAME: sent as it is to a browser that takes gzip, decompressed piece by
//                  piece for one that does not (the pieces shared by the connections that need
//                  them), so the folder needs only the compressed copy. Every file has an ETag;
//                  a request whose If-None-Match names it is answered 304.
//   /query         a WebSocket carrying the query protocol byte for byte: the bytes of its
//                  messages are one stream of requests, each reply is a binary message
//   /status        a page of what the server is doing; /status.json the same as JSON
//
// Only GET and HEAD; a request line and header of more than kMaxHeaderBytes (all the bytes the
// request's header took, those read before the hand-over included), a target of more than
// kMaxTargetBytes, a target with "..", '%', '\', "//" or a colon in its path, an HTTP/1.1
// request without exactly one Host, a request body, a WebSocket message of more than
// kMaxWebSocketMessage bytes and a request that takes longer than kRequestSeconds to arrive
// from its first byte (each request of a keep-alive connection alike) end the connection (with
// a status where one can still be sent). A target in absolute form ("http://host/path") is
// taken by its path. /query takes only a handshake without Origin (a program) or with the
// origin of the page it was served under (its Host); a page of another site is refused (403).
// Beast and Asio stay inside http.cpp.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/sockets.h"

namespace server {

constexpr size_t kMaxHeaderBytes = 8 * 1024;
constexpr size_t kMaxTargetBytes = 1024;
constexpr size_t kMaxWebSocketMessage = 4096;
constexpr int kRequestSeconds = 10;
// How long a keep-alive connection may wait for the first byte of its next request, and a
// reply for its reader.
constexpr int kKeepAliveSeconds = 30;

// A browser gauge as the server it belongs to keeps it: made when its WebSocket opens, gone
// when it closes.
class BrowserGauge {
public:
    virtual ~BrowserGauge() = default;
    // The reply (without its zero byte) to one of its requests. Calls for one gauge come one
    // after another; calls for different gauges may come at the same time.
    virtual std::string Answer(std::string_view request) = 0;
};

// What the HTTP side needs from the server it belongs to.
struct HttpHooks {
    // A browser gauge came; the status lists it while the object lives. userAgent: the
    // browser's name for itself in its handshake, as sent ("" when it sent none).
    std::function<std::unique_ptr<BrowserGauge>(uint64_t id, const std::string& peer,
                                                const std::string& userAgent)>
        gauge;
    // Asks for the status page (html) or document (json); `done` takes it, on any thread,
    // later or at once; none when the server stops meanwhile.
    std::function<void(bool json, std::function<void(std::shared_ptr<const std::string>)> done)>
        status;
    // A line that a peer causes (address: IPv4, host byte order), for the limits of that peer.
    std::function<void(uint32_t peerAddress, const std::string& line)> peerLog;
    // The service's own lines (what the page folder holds).
    std::function<void(const std::string& line)> log;
};

struct HttpLimits {
    // A browser gauge that sends no request (a message without one, a ping or an empty frame
    // does not count) for this long is closed; 0: never (checked every second).
    int idleSeconds = 60;
};

// The folder of the gauge page: `configured` when given, else the first of the places the
// packages put it (beside the program, then ../share/tavro-altimeter/web), else none ("").
std::string FindWebRoot(const std::string& configured, const std::string& programPath);

class HttpService {
public:
    // `threads` event loops, each on a thread of its own, serve the connections: each
    // connection stays on the loop it was given to.
    HttpService(std::string webRoot, HttpHooks hooks, int threads, HttpLimits limits = {});
    ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Reads the page's files and starts the event loops.
    void Start();
    // Ends every HTTP connection and the loops.
    void Stop();
    // Takes over an accepted, connected socket; `initial` holds the bytes read from it so far,
    // whose first came `arrivingMs` ago (the request's time counts from there).
    // `peerSlot` lives as long as the connection (and the browser gauge it becomes): what the
    // server counts for the peer while it is connected.
    void Adopt(plat::SocketHandle socket, std::string initial, uint64_t id, const std::string& peer,
               std::shared_ptr<void> peerSlot = nullptr, int64_t arrivingMs = 0);

    // The files the page consists of (name without the leading '/'), as found at Start.
    size_t FileCount() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A text as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);
// A text with & < > " escaped for HTML.
std::string HtmlText(std::string_view text);

}  // namespace server

#pragma once
// The cockpit server: serves the query protocol to any number of gauges on one port, answering
// each request from its source's latest values.
//
//   request   "offset,size,type" and a zero byte; reply: the value in decimal and a zero byte
//   form      a request not of that form is answered with 0 and logged
//   status    "?status" and a zero byte: 1 while the source has values, 2 while it has none
//             (an older server answers 0, as to any request it does not know)
//   bounds    a request of more than kMaxRequestLength bytes without its zero byte ends its
//             client; a client whose unsent replies (with those that --delay-ms keeps back)
//             pass kMaxPendingOutput bytes (it does not read them) is dropped: no client waits
//             for another. A client asks for at most kMaxClientItems distinct items (its
//             further ones are answered 0 and never reach the source); a client that sends no
//             request for --idle-limit seconds is closed (gauges ask in every frame).
//   first     the first answer to a client for an item that has no value yet waits for the
//             source's next refresh (the source's FirstValueWaitMs; the client's later replies
//             queue behind it, the other clients do not wait), then is 0 if there is still none
//   allow     peers outside the --allow networks are closed at once after the accept, and so
//             is a connection beyond --peer-limit connections at once from one address
//   log       lines about peers go through the log's limits (server/log.h)
//   http      a connection that opens with an HTTP request line speaks HTTP (server/http.h): the gauge
//             page, its WebSocket for the query protocol, and the status
//   threads   the thread that calls Run accepts; the clients are shared out among --threads
//             poll loops (each a thread of its own; one loop serves many clients, and a send
//             to one client costs the kernel's delivery to it, so loops in parallel keep the
//             answer time of a panel close to that of one gauge)
//
// Server (here and in server.cpp) is the listener and the accept loop, which counts each
// connection for its peer and hands it to the loop with the fewest. The rest, a file each:
//   query_loop          a poll loop serving native gauges' connections
//   query_connection    one such connection, and the reply path of its answers
//   fault_replies       the test options' faults: a reply path around the plain one
//   query_answers       the answer to one request of any gauge, native or browser
//   item_claims         the items a gauge claims at the source
//   write_policy        what becomes of a write request
//   gauges              one record per connected gauge, and the list the status shows
//   browser_connection  a browser gauge while its WebSocket is open
//   peer_connections    the connections open per peer address (--peer-limit)
//   status_document     /status and /status.json
//   status_board        builds them on a thread of its own, at most once per interval
//   socket_helpers      the wake-up pair and the socket calls that the loops share
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sockets.h"
#include "server/options.h"
#include "server/source.h"

namespace server {

class GaugeList;
class HttpService;
class PeerConnections;
class QueryAnswers;
class QueryLoop;
class ReplyPath;
class StatusBoard;
struct LoopShared;

constexpr size_t kMaxRequestLength = 256;
constexpr std::string_view kStatusRequest = "?status";
constexpr int64_t kStatusValues = 1;
constexpr int64_t kStatusNoValues = 2;
constexpr size_t kMaxPendingOutput = 64 * 1024;
constexpr size_t kMaxClientItems = 64;
constexpr int kAcceptPauseMs = 1000;  // after an accept failed for want of resources

struct ServerStats {
    uint64_t connections = 0;
    uint64_t refused = 0;
    uint64_t requests = 0;
    uint64_t badRequests = 0;
    double cpuSeconds = 0;  // processor time of the server's threads
};

// The poll loops when --threads is not given: one per processor, at most 8.
int DefaultThreads();

class Server {
public:
    Server(Source& source, const ServerOptions& options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; false with a message when that fails.
    bool Listen(std::string& error);
    // "ADDR:PORT" as listened on (the port the system picked for --port 0).
    std::string ListenText() const;
    uint16_t Port() const { return port_; }
    // The folder of the gauge page that HTTP serves; empty when none was found.
    const std::string& WebRoot() const { return webRoot_; }

    // Serves until Stop, then closes every client and the listener.
    void Run();
    // Asks Run to end. Safe from a signal handler and from any thread.
    void Stop();

    // Counts since the start; read them after Run has returned.
    ServerStats Stats() const;
    // The clients connected now; may be read from any thread.
    size_t ClientCount() const { return clientCount_.load(); }

private:
    void AcceptWaiting();
    // The status page (json false) or document, as the server stands now.
    std::string Status(bool json);

    Source& source_;
    const ServerOptions options_;
    const int64_t startedMs_;
    plat::SocketHandle listener_ = plat::kInvalidSocket;
    plat::SocketHandle wakeSend_ = plat::kInvalidSocket;
    plat::SocketHandle wakeReceive_ = plat::kInvalidSocket;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> clientCount_{0};
    // Declared before the HTTP side and the loops, which use them until they are gone.
    std::unique_ptr<PeerConnections> peers_;
    std::unique_ptr<GaugeList> gauges_;
    std::unique_ptr<QueryAnswers> answers_;
    std::unique_ptr<ReplyPath> replies_;
    std::unique_ptr<LoopShared> loopShared_;
    std::unique_ptr<StatusBoard> board_;  // builds the status documents off the loops
    std::string webRoot_;
    std::unique_ptr<HttpService> http_;
    std::vector<std::unique_ptr<QueryLoop>> loops_;
    size_t nextLoop_ = 0;
    int64_t acceptPausedUntilMs_ = 0;
    uint64_t connections_ = 0;
    uint64_t refused_ = 0;
    double acceptCpuSeconds_ = 0;
};

}  // namespace server

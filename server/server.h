#pragma once
// The cockpit server: one thread that serves the query protocol to any number of gauges on one
// port, answering each request from its source's latest values.
//
//   request   "offset,size,type" and a zero byte; reply: the value in decimal and a zero byte
//   form      a request not of that form is answered with 0 and logged
//   bounds    a request of more than kMaxRequestLength bytes without its zero byte ends its
//             client; a client whose unsent replies pass kMaxPendingOutput bytes (it does not
//             read them) is dropped: no client waits for another
//   allow     peers outside the --allow networks are closed at once after the accept
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/sockets.h"
#include "server/options.h"
#include "server/source.h"

namespace server {

constexpr size_t kMaxRequestLength = 256;
constexpr size_t kMaxPendingOutput = 64 * 1024;
constexpr int kAcceptPauseMs = 1000;  // after an accept failed for want of resources

struct ServerStats {
    uint64_t connections = 0;
    uint64_t refused = 0;
    uint64_t requests = 0;
    uint64_t badRequests = 0;
};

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

    // Serves until Stop, then closes every client and the listener.
    void Run();
    // Asks Run to end. Safe from a signal handler and from any thread.
    void Stop();

    ServerStats Stats() const { return stats_; }

private:
    struct Delayed {
        int64_t dueMs;
        std::string bytes;
        bool close;
    };
    struct Client {
        uint64_t id;
        plat::SocketHandle socket;
        std::string peer;
        std::string input;
        std::string output;
        std::deque<Delayed> delayed;
        uint64_t requests = 0;
        bool closing = false;
        std::string why;  // why the server ends it; empty when the peer went
    };

    bool MakeWakePair(std::string& error);
    void AcceptWaiting();
    void ReadFrom(Client& client);
    void Answer(Client& client, const std::string& request);
    void Flush(Client& client);
    void SendDue();
    int PollTimeout() const;
    void End(Client& client, const std::string& why);
    void CloseClient(Client& client);

    Source& source_;
    const ServerOptions options_;
    plat::SocketHandle listener_ = plat::kInvalidSocket;
    plat::SocketHandle wakeSend_ = plat::kInvalidSocket;
    plat::SocketHandle wakeReceive_ = plat::kInvalidSocket;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::vector<std::unique_ptr<Client>> clients_;
    uint64_t nextClientId_ = 1;
    int64_t acceptPausedUntilMs_ = 0;
    std::set<Item> reportedItems_;  // unserved items already logged
    ServerStats stats_;
};

}  // namespace server

#pragma once
// One poll loop on a thread of its own, serving the native gauges' query connections that the
// accept loop hands it: reads their requests, answers them (server/query_answers.h) through the
// reply path, sends the replies as the sockets take them, and ends idle, overlong and unread
// connections. A connection that opens with an HTTP request line goes to the HTTP side.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/sockets.h"
#include "server/gauges.h"
#include "server/options.h"
#include "server/peer_connections.h"
#include "server/query_answers.h"
#include "server/query_connection.h"
#include "server/source.h"

namespace server {

class HttpService;

// What the query loops share with the server that runs them.
struct LoopShared {
    Source& source;
    const ServerOptions& options;
    std::atomic<bool>& stopping;
    std::atomic<size_t>& clientCount;
    QueryAnswers& answers;
    GaugeList& gauges;
    PeerConnections& peers;
    const ReplyPath& replies;
    HttpService* http;  // where the connections that speak HTTP go
};

class QueryLoop {
public:
    explicit QueryLoop(LoopShared& shared) : shared_(shared) {}
    ~QueryLoop();
    QueryLoop(const QueryLoop&) = delete;
    QueryLoop& operator=(const QueryLoop&) = delete;

    // Makes the loop's wake-up pair and starts its thread; false when there is no pair.
    bool Start();
    // Takes over an accepted connection (counted for its peer already).
    void Adopt(uint64_t id, plat::SocketHandle socket, const std::string& peer, uint32_t address);
    // Ends the loop's wait, to look at the connections handed over and at stopping.
    void Wake();
    void Join();

    // The connections it serves now.
    size_t Load() const { return load_.load(); }
    // Processor time of its thread, once it has ended.
    double cpuSeconds = 0;

private:
    struct Incoming {
        uint64_t id;
        plat::SocketHandle socket;
        std::string peer;
        uint32_t address;
    };

    void Run();
    void TakeIncoming();
    int PollTimeout() const;
    void EndIdle();
    void ReadFrom(QueryConnection& connection);
    void Answer(QueryConnection& connection, std::string_view request);
    void SendDue();
    void Flush(QueryConnection& connection);
    void Close(QueryConnection& connection);

    LoopShared& shared_;
    plat::SocketHandle wakeSend_ = plat::kInvalidSocket;
    plat::SocketHandle wakeReceive_ = plat::kInvalidSocket;
    std::thread thread_;
    int64_t nextIdleCheckMs_ = 0;
    std::vector<std::unique_ptr<QueryConnection>> connections_;
    std::atomic<size_t> load_{0};
    std::set<Item> seen_;  // the items this loop has put in the status's list
    std::mutex incomingMutex_;
    std::vector<Incoming> incoming_;
};

}  // namespace server

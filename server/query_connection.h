#pragma once
// One native gauge's connection as its query loop keeps it: the socket, the bytes read and not
// answered yet, the replies on their way out and those that wait, the gauge's record, and the
// reply path by which an answer becomes its reply bytes.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sockets.h"
#include "server/gauges.h"

namespace server {

// What a reply that waits for its item's first value counts as against the bound of unsent
// replies, at most.
constexpr size_t kAwaitingBytes = 24;

// A reply that waits: for its time, or for the first value of its item.
struct DelayedReply {
    int64_t dueMs = 0;
    std::string bytes;
    std::optional<Item> awaiting;  // the reply is this item's value once it has one, or 0 at dueMs
    std::string endWhy;            // not empty: at its turn the connection ends, for this reason
};

struct QueryConnection {
    QueryConnection(uint64_t id, plat::SocketHandle socket, std::string peer, uint32_t address)
        : socket(socket), gauge(id, std::move(peer), address, false) {}

    plat::SocketHandle socket;
    GaugeRecord gauge;
    std::string input;
    std::string output;
    std::deque<DelayedReply> delayed;
    size_t delayedBytes = 0;
    int64_t lastRequestMs = 0;
    bool listed = false;      // in the status's list of gauges, from its first request on
    bool closing = false;
    bool fresh = true;        // its protocol is not told yet
    int64_t firstByteMs = 0;  // while fresh: when its first byte came (0: none yet)
    bool handedOver = false;  // it spoke HTTP: the HTTP side has the socket now
    std::string why;          // why the server ends it; empty when the peer went

    void End(const std::string& reason) {
        closing = true;
        why = reason;
    }
    // Queues a reply behind the earlier ones; a connection whose replies waiting pass the
    // bound of unsent replies is ended as one that does not read them.
    void Queue(DelayedReply reply);
    // Ends the connection when its unsent replies pass that bound.
    void EndIfUnread();
};

// How an answer to a query connection becomes its reply: the value in decimal with its zero
// byte, sent at once, or queued behind the replies that wait, or (a first answer whose item has
// no value yet) queued until the value comes or its wait ends. The test options' faults are a
// path of their own around this one (server/fault_replies.h).
class ReplyPath {
public:
    virtual ~ReplyPath() = default;
    // number: the request's number among all the server's requests; firstWaitMs: how long the
    // answer may wait for its item's first value (0: it goes as it is).
    virtual void Reply(QueryConnection& connection, std::string_view request, int64_t value,
                       int firstWaitMs, uint64_t number) const;
};

}  // namespace server

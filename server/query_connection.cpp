/*
 * Puts replies on their way in the order of their requests. Queue charges a waiting reply to
 * delayedBytes, which the query loop takes back at its turn, and Reply writes to output directly
 * only while nothing waits.
 */
#include "server/query_connection.h"

#include "server/item.h"
#include "server/server.h"
#include "server/socket_helpers.h"

namespace server {

void QueryConnection::Queue(DelayedReply reply) {
    // An awaiting reply has no bytes yet, so it counts as 24, which covers the longest value: 20
    // characters and the zero.
    delayedBytes += reply.awaiting ? kAwaitingBytes : reply.bytes.size();
    delayed.push_back(std::move(reply));
    EndIfUnread();
}

void QueryConnection::EndIfUnread() {
    if (output.size() + delayedBytes > kMaxPendingOutput)
        End("it does not read its replies (more than " + std::to_string(kMaxPendingOutput) +
            " bytes waiting)");
}

void ReplyPath::Reply(QueryConnection& connection, std::string_view request, int64_t value,
                      int firstWaitMs, uint64_t number) const {
    (void)number;
    if (firstWaitMs > 0) {
        connection.Queue({NowMs() + firstWaitMs, std::string(), ParseRequest(request), {}});
        return;
    }
    const std::string reply = std::to_string(value);
    if (connection.delayed.empty()) {
        connection.output.append(reply.c_str(), reply.size() + 1);  // with its zero
        return;
    }
    connection.Queue({NowMs(), std::string(reply.c_str(), reply.size() + 1), std::nullopt, {}});
}

}  // namespace server

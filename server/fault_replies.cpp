#include "server/fault_replies.h"

#include "server/socket_helpers.h"

namespace server {

bool HasFaults(const Faults& faults) {
    return faults.badReply || faults.doubleReply || faults.closeInsteadOfAnswering ||
           faults.delayMs > 0;
}

void FaultyReplies::Reply(QueryConnection& connection, std::string_view request, int64_t value,
                          int firstWaitMs, uint64_t number) const {
    if (number <= static_cast<uint64_t>(faults_.faultAfter)) {
        ReplyPath::Reply(connection, request, value, firstWaitMs, number);
        return;
    }
    // A faulty reply goes with the value it has now, whether or not the item has one yet.
    std::string reply = faults_.badReply ? *faults_.badReply : std::to_string(value);
    reply.push_back('\0');
    if (faults_.doubleReply) reply.append("0\0", 2);
    const std::string endWhy = faults_.closeInsteadOfAnswering ? "--close" : "";
    if (faults_.delayMs > 0 || !connection.delayed.empty()) {
        connection.Queue({NowMs() + faults_.delayMs, reply, std::nullopt, endWhy});
        return;
    }
    if (!endWhy.empty()) {
        connection.End(endWhy);
        return;
    }
    connection.output += reply;
}

}  // namespace server

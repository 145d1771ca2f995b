#pragma once
// The test options' faults (--delay-ms, --close, --bad-reply, --double-reply, from the request
// after --fault-after on): a reply path that misbehaves as asked, for the tests of the gauge.
// The server takes it in place of the plain path only when a fault is asked for.
#include "server/options.h"
#include "server/query_connection.h"

namespace server {

// Whether the options ask for any fault.
bool HasFaults(const Faults& faults);

class FaultyReplies final : public ReplyPath {
public:
    explicit FaultyReplies(const Faults& faults) : faults_(faults) {}
    void Reply(QueryConnection& connection, std::string_view request, int64_t value,
               int firstWaitMs, uint64_t number) const override;

private:
    const Faults& faults_;
};

}  // namespace server

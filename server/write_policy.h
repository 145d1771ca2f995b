#pragma once
// What the server does with a gauge's write request: checks it against the write table, the
// --allow-writes networks and the rate limit (server/writes.h), hands an accepted one to the
// source and answers the value passed on, or 0. Accepted writes are logged under their own
// allowance, and the first refused one of each peer address.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "server/gauges.h"
#include "server/options.h"
#include "server/source.h"
#include "server/writes.h"

namespace server {

class WritePolicy {
public:
    // badRequests: where a malformed write is counted, with the other bad requests.
    WritePolicy(Source& source, const std::vector<AllowRule>& allowWrites,
                std::atomic<uint64_t>& badRequests)
        : source_(source), allowWrites_(allowWrites), badRequests_(badRequests) {}

    int64_t AnswerWrite(const GaugeRecord& gauge, std::string_view request);

private:
    Source& source_;
    const std::vector<AllowRule>& allowWrites_;
    std::atomic<uint64_t>& badRequests_;
    WriteRateLimit rate_;
    std::mutex refusedMutex_;
    std::set<uint32_t> refusedPeers_;  // peer addresses whose refused write was logged
};

}  // namespace server

#pragma once
// The answer to one request of any gauge, native or browser, counted and logged alike: the
// status request, a write (server/write_policy.h), and a read, whose item the gauge claims at
// the source (server/item_claims.h) before its latest value is the answer. Keeps the server's
// request counts and the list of the items gauges asked for, which the status shows.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "server/gauges.h"
#include "server/options.h"
#include "server/source.h"
#include "server/write_policy.h"

namespace server {

class QueryAnswers {
public:
    QueryAnswers(Source& source, const ServerOptions& options)
        : source_(source), options_(options), writes_(source, options.allowWrites, badRequests) {}

    // The value that answers the request (0 for one that names no served item). seen: the
    // items that the caller's thread has put in the list of asked items already. number (when
    // given): the request's number among the server's requests. firstWaitMs (when given): how
    // long the answer may wait for the item's first value, for an item new to the gauge that
    // has none yet; the caller then asks the source's Latest again.
    int64_t ValueFor(GaugeRecord& gauge, std::string_view request, std::set<Item>& seen,
                     uint64_t* number = nullptr, int* firstWaitMs = nullptr);
    // The gauge is gone: the source may give its items' places to others.
    void Release(GaugeRecord& gauge) { gauge.claims.ReleaseAll(source_); }
    // Every served item that a gauge asked for (at most a bounded number).
    std::set<Item> AskedItems();

    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> badRequests{0};

private:
    Source& source_;
    const ServerOptions& options_;
    WritePolicy writes_;
    std::mutex reportedMutex_;
    std::set<Item> reportedItems_;  // unserved items already logged
    std::mutex askedMutex_;
    std::set<Item> asked_;
};

}  // namespace server

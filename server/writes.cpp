/*
 * Decides whether a request of the form item=value may change an item. DecideWrite takes the
 * request through the checks in turn: ParseWriteRequest splits and reads the text, MayWrite looks
 * at the peer, FindWritable at the table, then come the value's range and the peer's token bucket
 * in WriteRateLimit. It only returns a verdict and writes nothing itself. The buckets are the one
 * state kept between calls, guarded by a mutex.
 */
#include "server/writes.h"

#include <algorithm>
#include <limits>

#include "server/item.h"
#include "simdata/pressure_knob.h"

namespace server {

namespace {

// Both limits belong to the range: DecideWrite refuses only values below the first or above the
// second.
constexpr WritableItem kWriteTable[] = {
    {{0x0330, 2, kTypeUnsigned}, kLowestPressureSetting, kHighestPressureSetting,
     "altimeter pressure setting"},
};

// An optional minus sign and 1 to 19 digits, within int64.
std::optional<int64_t> ParseValue(std::string_view text) {
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    // 19 digits reach at most 9,999,999,999,999,999,999, which fits uint64, so the sum below
    // cannot wrap. Leading zeros count as digits.
    if (text.empty() || text.size() > 19) return std::nullopt;
    uint64_t magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    }
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (magnitude > limit) return std::nullopt;
    // Negating as unsigned also covers -9223372036854775808, whose magnitude 2^63 has no positive
    // int64.
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace

bool IsWriteForm(std::string_view text) { return text.find('=') != std::string_view::npos; }

std::optional<WriteRequest> ParseWriteRequest(std::string_view text) {
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::optional<Item> item = ParseRequest(text.substr(0, equals));
    // A second "=" is no digit of the value: ParseValue refuses it.
    const std::optional<int64_t> value = ParseValue(text.substr(equals + 1));
    if (!item || !value) return std::nullopt;
    return WriteRequest{*item, *value};
}

std::span<const WritableItem> WriteTable() { return kWriteTable; }

const WritableItem* FindWritable(const Item& item) {
    for (const WritableItem& row : kWriteTable)
        if (row.item == item) return &row;
    return nullptr;
}

bool WriteRateLimit::Take(uint32_t peer, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = buckets_.find(peer);
    if (it == buckets_.end()) {
        if (buckets_.size() >= kMaxWritePeers) {
            // Buckets that are full again say nothing a new one would not: they go first.
            const auto refill = std::chrono::duration<double>(kWriteBurst / kWritesPerSecond);
            // A bucket untouched for this long is full even if it had been empty: a burst of 10 at
            // 2 tokens a second, say, would take 5 s.
            std::erase_if(buckets_, [&](const auto& entry) { return now - entry.second.at >= refill; });
            // Still full: this peer has to wait for room, as one that wrote too often.
            if (buckets_.size() >= kMaxWritePeers) return false;
        }
        it = buckets_.emplace(peer, Bucket{kWriteBurst, now}).first;
    }
    Bucket& bucket = it->second;
    const double elapsed = std::chrono::duration<double>(now - bucket.at).count();
    // A time not later than the stored one adds nothing; a negative span would otherwise take
    // tokens away.
    if (elapsed > 0) {
        bucket.tokens = std::min(kWriteBurst, bucket.tokens + elapsed * kWritesPerSecond);
        bucket.at = now;
    }
    // A refusal takes no token, and the fraction gathered so far stays: 0.4 tokens are refused and
    // go on growing.
    if (bucket.tokens < 1.0) return false;
    bucket.tokens -= 1.0;
    return true;
}

bool MayWrite(const std::vector<AllowRule>& allowWrites, uint32_t peer) {
    // An empty list lets nobody write.
    return !allowWrites.empty() && IsAllowed(allowWrites, peer);
}

// The rate comes last, so only a write that passed the other checks uses up a token or takes room
// among the buckets.
WriteDecision DecideWrite(std::string_view text, uint32_t peer,
                          const std::vector<AllowRule>& allowWrites, WriteRateLimit& rate,
                          WriteRateLimit::Clock::time_point now) {
    WriteDecision decision;
    const std::optional<WriteRequest> request = ParseWriteRequest(text);
    if (!request) return decision;
    decision.request = *request;
    const WritableItem* row = FindWritable(request->item);
    if (!MayWrite(allowWrites, peer))
        decision.verdict = WriteVerdict::kNotAllowed;
    else if (row == nullptr)
        decision.verdict = WriteVerdict::kNotWritable;
    else if (request->value < row->lowest || request->value > row->highest)
        decision.verdict = WriteVerdict::kOutOfRange;
    else if (!rate.Take(peer, now))
        decision.verdict = WriteVerdict::kRateLimited;
    else
        decision.verdict = WriteVerdict::kAccepted;
    return decision;
}

const char* WriteVerdictText(WriteVerdict verdict) {
    switch (verdict) {
    case WriteVerdict::kAccepted: return "accepted";
    case WriteVerdict::kMalformed: return "not a write request";
    case WriteVerdict::kNotAllowed: return "the peer is not in --allow-writes";
    case WriteVerdict::kNotWritable: return "the item is not in the write table";
    case WriteVerdict::kOutOfRange: return "the value is outside the item's range";
    case WriteVerdict::kRateLimited: return "the peer writes too often";
    }
    return "refused";
}

}  // namespace server

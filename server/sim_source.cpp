#include "server/sim_source.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "server/item.h"
#include "server/sim_items.h"
#include "server/log.h"
#include "simdata/fpcuser.h"

namespace server {

namespace {

using Clock = std::chrono::steady_clock;

const char* LinkCodeText(uint32_t code) {
    switch (code) {
    case kFpcNoHost: return "no simulator window";
    case kFpcRegisterFailed: return "the message could not be registered";
    case kFpcAtomFailed: return "the atom could not be added";
    case kFpcMappingFailed: return "the shared block could not be made";
    case kFpcViewFailed: return "the shared block could not be mapped";
    case kFpcBadHost:
    case kFpcBadHostFs98: return "the simulator's interface is too old or not one";
    case kFpcWrongSimulator: return "another simulator than the one asked for";
    case kFpcTimeout: return "the simulator did not answer in time";
    case kFpcSendFailed: return "the simulator's window has gone";
    case kFpcBadAnswer: return "the simulator refused the request";
    default: return "link failure";
    }
}

// The read of one (offset, size): the types only change how its bytes are read.
struct ReadKey {
    int32_t offset;
    int32_t size;
    friend auto operator<=>(const ReadKey&, const ReadKey&) = default;
};

struct ReadState {
    Clock::time_point lastAsked;
    int claims = 0;  // connections that claim the item
    bool hasValue = false;
    Clock::time_point readAt;
    uint8_t bytes[8] = {};
};

class SimSource final : public Source {
public:
    SimSource(uint32_t requiredSimulator, std::chrono::milliseconds hold)
        : requiredSimulator_(requiredSimulator), hold_(hold) {}
    ~SimSource() override {
        if (thread_.joinable()) Stop();
    }

    const char* Name() const override { return "sim"; }

    void Start() override { thread_ = std::thread([this] { Run(); }); }

    void Stop() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void Want(const Item& item) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ReadState* state = Place(item)) state->lastAsked = Clock::now();
    }

    void Claim(const Item& item) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ReadState* state = Place(item)) {
            state->lastAsked = Clock::now();
            ++state->claims;
        }
    }

    void Release(const Item& item) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = reads_.find(ReadKey{item.offset, item.size});
        if (it != reads_.end() && it->second.claims > 0) --it->second.claims;
    }

    // While the link is open: the next round reads the item.
    int FirstValueWaitMs(const Item&) override { return linkOpen_ ? kSimRoundWaitMs : 0; }

    std::optional<int64_t> Latest(const Item& item) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = reads_.find(ReadKey{item.offset, item.size});
        if (it == reads_.end() || !it->second.hasValue) return std::nullopt;
        if (Clock::now() - it->second.readAt > hold_) return std::nullopt;
        return DecodeItem(it->second.bytes, item);
    }

    bool HasValues() override {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        for (const auto& [key, state] : reads_)
            if (state.hasValue && now - state.readAt <= hold_) return true;
        return false;
    }

    SourceLink Link() override {
        SourceLink link;
        link.connected = linkOpen_;
        bool idle = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            link.newestValue = newestRead_;
            idle = reads_.empty();
        }
        const uint32_t failure = lastFailure_;
        if (link.connected)
            link.text = idle ? "link open; no gauge asks for an item, so none is read"
                             : "link open";
        else if (failure == kFpcOk)
            link.text = "no link; opening it";
        else
            link.text = std::string("no link: ") + LinkCodeText(failure) + "; trying again every " +
                        std::to_string(kSimRetryMs) + " ms";
        return link;
    }

    // The write goes into the next exchange, ahead of its reads, which read the simulator's
    // answer back; the round starts at once. A later write of the same item before that
    // exchange replaces the earlier one.
    std::optional<int64_t> Write(const Item& item, int64_t value) override {
        if (item.size < 1 || item.size > 8) return std::nullopt;
        std::lock_guard<std::mutex> lock(mutex_);
        if (!open_) return std::nullopt;
        std::vector<uint8_t>& bytes = writes_[ReadKey{item.offset, item.size}];
        bytes.resize(static_cast<size_t>(item.size));
        for (int32_t i = 0; i < item.size; ++i)
            bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
        wake_.notify_all();
        return value;
    }

private:
    // The item's place in the table, made when it has none: when the table is full, in the
    // place of the item that no connection claims and was asked for longest ago. The items
    // that gauges show (sim_items.h) always get one, beyond the bound if need be. None when
    // the table is full of claimed items. Under the mutex.
    ReadState* Place(const Item& item) {
        const ReadKey key{item.offset, item.size};
        auto it = reads_.find(key);
        if (it != reads_.end()) return &it->second;
        if (reads_.size() >= kSimMaxItems && !FindSimItem(item)) {
            auto oldest = reads_.end();
            for (auto candidate = reads_.begin(); candidate != reads_.end(); ++candidate)
                if (candidate->second.claims == 0 && !FindSimItem(Item{candidate->first.offset,
                                                                        candidate->first.size, 1}) &&
                    (oldest == reads_.end() ||
                     candidate->second.lastAsked < oldest->second.lastAsked))
                    oldest = candidate;
            if (oldest == reads_.end()) {
                if (!fullLogged_) {
                    Logf("sim: already %d items are read for the connections that asked for "
                         "them; further items get 0",
                         static_cast<int>(kSimMaxItems));
                    fullLogged_ = true;
                }
                return nullptr;
            }
            reads_.erase(oldest);
        }
        it = reads_.emplace(key, ReadState{}).first;
        wake_.notify_all();  // a waiting thread starts reading
        return &it->second;
    }

    // Waits for the time or for Stop, and with `forWrites` also until a write waits; false
    // when stopping.
    bool WaitUntil(Clock::time_point until, bool forWrites = false) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_until(lock, until, [&] { return stopping_ || (forWrites && !writes_.empty()); });
        return !stopping_;
    }

    void SetOpen(bool open) {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = open;
        if (!open) writes_.clear();  // no link to take them
    }

    bool OpenLink() {
        uint32_t code = kFpcOk;
        if (IpcLinkOpen(requiredSimulator_, code)) {
            Logf("sim: link open (host version 0x%08X, simulator %u)",
                 static_cast<unsigned>(HostVersion), static_cast<unsigned>(SimulatorId));
            lastFailure_ = kFpcOk;
            return true;
        }
        if (code != lastFailure_)
            Logf("sim: no link (code %u: %s); trying again every %d ms",
                 static_cast<unsigned>(code), LinkCodeText(code), kSimRetryMs);
        lastFailure_ = code;
        return false;
    }

    // The items to read this round, without those nobody asks for any more.
    std::vector<ReadKey> ItemsToRead() {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto forgetBefore = Clock::now() - std::chrono::seconds(kSimForgetSeconds);
        std::vector<ReadKey> keys;
        for (auto it = reads_.begin(); it != reads_.end();) {
            if (it->second.lastAsked < forgetBefore) {
                it = reads_.erase(it);
            } else {
                keys.push_back(it->first);
                ++it;
            }
        }
        return keys;
    }

    // One exchange for the waiting writes and every item; false when the link failed.
    bool Exchange(const std::vector<ReadKey>& keys) {
        std::map<ReadKey, std::vector<uint8_t>> writes;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            writes.swap(writes_);
        }
        std::vector<uint8_t> results(keys.size() * 8, 0);
        uint32_t code = kFpcOk;
        for (const auto& [key, bytes] : writes) {
            if (!IpcLinkWrite(static_cast<uint32_t>(key.offset), static_cast<uint32_t>(bytes.size()),
                              bytes.data(), code))
                return false;
        }
        for (size_t i = 0; i < keys.size(); ++i)
            if (!IpcLinkRead(static_cast<uint32_t>(keys[i].offset),
                             static_cast<uint32_t>(keys[i].size), &results[i * 8], code))
                return false;
        if (!IpcLinkProcess(code)) {
            Logf("sim: link lost (code %u: %s)", static_cast<unsigned>(code), LinkCodeText(code));
            lastFailure_ = code;
            return false;
        }
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < keys.size(); ++i) {
            const auto it = reads_.find(keys[i]);
            if (it == reads_.end()) continue;
            std::memcpy(it->second.bytes, &results[i * 8], 8);
            it->second.hasValue = true;
            it->second.readAt = now;
        }
        if (!keys.empty()) newestRead_ = now;
        return true;
    }

    bool WritesWaiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        return !writes_.empty();
    }

    void Run() {
        bool open = false;
        for (;;) {
            const auto roundStart = Clock::now();
            if (!open) {
                open = OpenLink();
                SetOpen(open);
                linkOpen_ = open;
                if (!open) {
                    if (!WaitUntil(roundStart + std::chrono::milliseconds(kSimRetryMs))) break;
                    continue;
                }
            }
            const std::vector<ReadKey> keys = ItemsToRead();
            if (keys.empty() && !WritesWaiting()) {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait_for(lock, std::chrono::seconds(1),
                               [this] { return stopping_ || !reads_.empty() || !writes_.empty(); });
                if (stopping_) break;
                continue;
            }
            if (!Exchange(keys)) {
                IpcLinkClose();
                open = false;  // the values read so far are held
                SetOpen(false);
                linkOpen_ = false;
                if (!WaitUntil(roundStart + std::chrono::milliseconds(kSimRetryMs))) break;
                continue;
            }
            // A write that comes meanwhile starts the next round at once.
            if (!WaitUntil(roundStart + std::chrono::milliseconds(kSimRoundMs), true)) break;
        }
        linkOpen_ = false;
        IpcLinkClose();
    }

    const uint32_t requiredSimulator_;
    const std::chrono::milliseconds hold_;
    std::atomic<bool> linkOpen_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool fullLogged_ = false;
    std::map<ReadKey, ReadState> reads_;
    bool open_ = false;                               // the link is open: writes are taken
    std::map<ReadKey, std::vector<uint8_t>> writes_;  // for the next exchange
    std::optional<Clock::time_point> newestRead_;  // the last exchange that read items
    std::atomic<uint32_t> lastFailure_{kFpcOk};  // the last failure logged, so that a repeat is not
};

}  // namespace

std::unique_ptr<Source> MakeSimSource(const SourceSettings& settings) {
    uint32_t required = 0;
    if (settings.Has("simulator")) {
        const std::string text = settings.Get("simulator");
        char* end = nullptr;
        const unsigned long value = std::strtoul(text.c_str(), &end, 0);
        if (text.empty() || *end != '\0' || value > 0xFFFF)
            throw OptionError("--simulator wants a number from 0 to 65535, not '" + text +
                                     "'");
        required = static_cast<uint32_t>(value);
    }
    return std::make_unique<SimSource>(required, settings.hold);
}

}  // namespace server

#include "server/log.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/options.h"

namespace server {

namespace {

using Clock = std::chrono::steady_clock;

// Peers whose limits are kept apart; beyond them a new peer counts only against the total.
constexpr size_t kMaxTrackedPeers = 4096;

// "YYYY-MM-DD hh:mm:ss.mmm cockpit-server: " for now.
std::string Stamp() {
    static std::mutex localtimeMutex;  // std::localtime shares one result between threads
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            now.time_since_epoch()).count() % 1000;
    char stamp[32] = "";
    {
        std::lock_guard<std::mutex> lock(localtimeMutex);
        // When localtime returns null the stamp stays empty, and the line starts with its
        // milliseconds.
        if (const std::tm* local = std::localtime(&seconds))
            std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", local);
    }
    char line[64];
    std::snprintf(line, sizeof line, "%s.%03d cockpit-server: ", stamp, static_cast<int>(millis));
    return line;
}

// Lines a minute, with as many at once.
struct Bucket {
    double tokens = -1;  // -1: full, not yet used
    Clock::time_point last;
    uint64_t leftOut = 0;

    // Takes one line's worth if there is one.
    bool Allows(int perMinute, Clock::time_point now) const {
        return perMinute <= 0 || Level(perMinute, now) >= 1;
    }
    // Call it only after Allows said yes: the level is then at least 1, so tokens ends at 0 or
    // more and cannot be taken for the -1 of an unused bucket.
    void Take(int perMinute, Clock::time_point now) {
        if (perMinute <= 0) return;
        tokens = Level(perMinute, now) - 1;
        last = now;
    }
    bool Full(int perMinute, Clock::time_point now) const {
        return perMinute <= 0 || Level(perMinute, now) >= perMinute;
    }

private:
    // Refills by the time passed since the last line taken: at 30 a minute, a bucket left at 0
    // holds 5 after 10 seconds. The cap keeps a long quiet time from saving up more than one
    // minute's worth.
    double Level(int perMinute, Clock::time_point now) const {
        if (tokens < 0) return perMinute;
        const double minutes = std::chrono::duration<double>(now - last).count() / 60;
        return std::min<double>(perMinute, tokens + minutes * perMinute);
    }
};

class Logger {
public:
    // The members are already built when the body runs, so the writer can use them at once. It
    // loops for ever and is detached, so the Logger has to outlive it.
    Logger() { std::thread([this] { Write(); }).detach(); }

    void Add(std::string line) {
        std::function<void(const std::string&)> sink;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Copied so that the sink can be called with mutex_ released; a slow sink then doesn't
            // keep other threads from Admit.
            sink = sink_;
            if (!sink) {
                if (queue_.size() >= kLogQueueLines) {
                    ++overflowed_;
                    return;
                }
                queue_.push_back(std::move(line));
                wake_.notify_one();
                return;
            }
        }
        // The sink runs under this mutex and must not log in turn, since Add would lock it again
        // on the same thread.
        std::lock_guard<std::mutex> lock(sinkMutex_);
        sink(line);
    }

    // Whether a line of the peer may go out now; counts it as left out when not.
    bool Admit(uint32_t peer) {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        // Stays null when peers have no limit of their own or the table is still full after
        // pruning; the total alone then decides.
        Bucket* own = nullptr;
        if (limits_.peerPerMinute > 0) {
            auto it = peers_.find(peer);
            if (it == peers_.end()) {
                if (peers_.size() >= kMaxTrackedPeers) Prune(now);
                if (peers_.size() < kMaxTrackedPeers) it = peers_.emplace(peer, Bucket{}).first;
            }
            if (it != peers_.end()) own = &it->second;
        }
        // Both buckets are asked before either is charged, so a line that the total refuses costs
        // the peer no token.
        if ((own && !own->Allows(limits_.peerPerMinute, now)) ||
            !total_.Allows(limits_.totalPerMinute, now)) {
            if (own) ++own->leftOut;
            // The first refusal starts the span that Write compares with kLogSummarySeconds and
            // that the summary reports.
            if (leftOut_++ == 0) firstLeftOut_ = now;
            return false;
        }
        if (own) own->Take(limits_.peerPerMinute, now);
        total_.Take(limits_.totalPerMinute, now);
        return true;
    }

    // Whether a line about an accepted write may go out now: these have an allowance of their
    // own, a peer's, so that an allowed peer turning the knob fast neither fills the log nor
    // takes the lines of the others. What is left out is counted, the last line kept for the
    // summary.
    bool AdmitWrite(const std::string& line) {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        if (writes_.Allows(limits_.peerPerMinute, now)) {
            writes_.Take(limits_.peerPerMinute, now);
            return true;
        }
        if (writesLeftOut_++ == 0) firstWriteLeftOut_ = now;
        lastWriteLeftOut_ = line;
        return false;
    }

    void SetLimits(const LogLimits& limits) {
        std::lock_guard<std::mutex> lock(mutex_);
        limits_ = limits;
        peers_.clear();
        total_ = Bucket{};
        writes_ = Bucket{};
    }

    void SetSink(std::function<void(const std::string&)> sink) {
        std::lock_guard<std::mutex> lock(mutex_);
        sink_ = std::move(sink);
    }

    bool Flush(int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The summary of what is left out so far. Asked for with nothing left out, it would
        // stand until the writer next wakes and then cut short the count of lines left out
        // after this call, which belong in a later summary.
        summaryNow_ = leftOut_ > 0 || writesLeftOut_ > 0;
        wake_.notify_one();
        return written_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
            return queue_.empty() && !writing_ && overflowed_ == 0 && leftOut_ == 0 && writesLeftOut_ == 0;
        });
    }

private:
    // Drops the peers that have nothing to say and their whole allowance back.
    void Prune(Clock::time_point now) {
        for (auto it = peers_.begin(); it != peers_.end();) {
            // A peer with unreported lines is kept for the summary, and one below its full
            // allowance because forgetting it would give it a fresh, full bucket.
            if (it->second.leftOut == 0 && it->second.Full(limits_.peerPerMinute, now))
                it = peers_.erase(it);
            else
                ++it;
        }
    }

    // The summary of the lines the limits left out, and a new count.
    std::string Summary() {
        uint64_t most = 0;
        uint32_t mostPeer = 0;
        size_t peers = 0;
        for (auto& [address, bucket] : peers_) {
            if (bucket.leftOut == 0) continue;
            ++peers;
            if (bucket.leftOut > most) most = bucket.leftOut, mostPeer = address;
            bucket.leftOut = 0;
        }
        const double seconds =
            std::chrono::duration<double>(Clock::now() - firstLeftOut_).count();
        std::string text = "left out " + std::to_string(leftOut_) + " lines about peers in " +
                           std::to_string(static_cast<long long>(seconds + 0.5)) + " s";
        if (peers > 0)
            text += " (" + std::to_string(peers) + " peers; the most, " + std::to_string(most) +
                    ", about " + Ipv4Text(mostPeer) + ")";
        leftOut_ = 0;
        return Stamp() + text;
    }

    std::string WritesSummary() {
        const double seconds = std::chrono::duration<double>(Clock::now() - firstWriteLeftOut_).count();
        std::string text = "left out " + std::to_string(writesLeftOut_) + " lines about accepted writes in " +
                           std::to_string(static_cast<long long>(seconds + 0.5)) + " s (the last: " +
                           lastWriteLeftOut_ + ")";
        writesLeftOut_ = 0;
        lastWriteLeftOut_.clear();
        return Stamp() + text;
    }

    void Write() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait_for(lock, std::chrono::seconds(1), [this] {
                return !queue_.empty() || overflowed_ > 0 ||
                       (summaryNow_ && (leftOut_ > 0 || writesLeftOut_ > 0));
            });
            std::vector<std::string> lines(std::make_move_iterator(queue_.begin()),
                                           std::make_move_iterator(queue_.end()));
            queue_.clear();
            if (overflowed_ > 0) {
                lines.push_back(Stamp() + "left out " + std::to_string(overflowed_) +
                                " lines: the log was not read fast enough");
                overflowed_ = 0;
            }
            if (leftOut_ > 0 && (summaryNow_ || Clock::now() - firstLeftOut_ >=
                                                    std::chrono::seconds(kLogSummarySeconds)))
                lines.push_back(Summary());
            if (writesLeftOut_ > 0 && (summaryNow_ || Clock::now() - firstWriteLeftOut_ >=
                                                         std::chrono::seconds(kLogSummarySeconds)))
                lines.push_back(WritesSummary());
            summaryNow_ = false;
            const auto sink = sink_;
            writing_ = true;
            lock.unlock();
            if (sink) {
                std::lock_guard<std::mutex> sinkLock(sinkMutex_);
                for (const std::string& line : lines) sink(line);
            } else if (!lines.empty()) {
                std::string text;
                for (const std::string& line : lines) text += line + '\n';
                std::fwrite(text.data(), 1, text.size(), stderr);
                std::fflush(stderr);
            }
            lock.lock();
            writing_ = false;
            written_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::deque<std::string> queue_;
    size_t overflowed_ = 0;
    bool writing_ = false;
    bool summaryNow_ = false;
    LogLimits limits_;
    std::unordered_map<uint32_t, Bucket> peers_;
    Bucket total_;
    uint64_t leftOut_ = 0;
    Clock::time_point firstLeftOut_;
    Bucket writes_;
    uint64_t writesLeftOut_ = 0;
    Clock::time_point firstWriteLeftOut_;
    std::string lastWriteLeftOut_;
    std::function<void(const std::string&)> sink_;
    std::mutex sinkMutex_;  // one sink call at a time
};

// Made at first use and never destroyed: its writer may still be waiting on stderr when the
// process ends.
Logger& TheLogger() {
    static Logger* logger = new Logger;
    return *logger;
}

std::string Format(const char* format, va_list args) {
    // Longer text is cut to 1023 characters, as vsnprintf keeps the last byte for the zero.
    char buffer[1024];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    return buffer;
}

}  // namespace

void SetLogSink(std::function<void(const std::string& line)> sink) {
    TheLogger().SetSink(std::move(sink));
}

void SetLogLimits(const LogLimits& limits) { TheLogger().SetLimits(limits); }

bool FlushLog(int timeoutMs) { return TheLogger().Flush(timeoutMs); }

// Stamped before queueing, so the time is that of the event and not of the writing.
void Log(const std::string& text) { TheLogger().Add(Stamp() + text); }

void Logf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    Log(text);
}

void LogPeer(uint32_t peerAddress, const std::string& text) {
    if (TheLogger().Admit(peerAddress)) Log(text);
}

void LogWrite(const std::string& text) {
    if (TheLogger().AdmitWrite(text)) Log(text);
}

void LogPeerf(uint32_t peerAddress, const char* format, ...) {
    // Asked before formatting, so a refused line costs no formatting work.
    if (!TheLogger().Admit(peerAddress)) return;
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    Log(text);
}

std::string Printable(const std::string& text) {
    constexpr size_t kMaxShown = 60;
    std::string out;
    // The limit counts bytes of the input, not of the output: 60 control bytes become 240
    // characters, each as four.
    for (size_t i = 0; i < text.size() && i < kMaxShown; ++i) {
        // Unsigned, because a plain char may be negative and would then print as more than two hex
        // digits.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    if (text.size() > kMaxShown) out += "...";
    return out;
}

}  // namespace server

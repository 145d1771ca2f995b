#pragma once
// The status documents (/status and /status.json) as the server hands them out: each kind is
// built at most once per interval, on a thread of the board's own, and the same document goes
// to every request until the interval has passed. A request never builds one on the thread
// that asks (the HTTP loops also answer browser gauges), and a client that asks in a loop costs
// one build per interval, whatever its number of connections.
//
// A request gets the document of its kind at once while it is younger than the interval;
// otherwise it waits for the next build, which starts at once. Every request is answered
// exactly once: with the document, or, when the board stops first, with none.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace server {

constexpr std::chrono::milliseconds kStatusInterval{500};

class StatusBoard {
public:
    using Clock = std::chrono::steady_clock;
    using Document = std::shared_ptr<const std::string>;
    // Takes the document; called on the asking thread or on the board's, never under its lock.
    using Done = std::function<void(Document)>;
    // Writes the document of the kind (json or html); runs on the board's thread only.
    using Build = std::function<std::string(bool json)>;

    // `now` is the clock the interval is measured on (a test's own, or the steady clock).
    explicit StatusBoard(Build build, std::chrono::milliseconds interval = kStatusInterval,
                         std::function<Clock::time_point()> now = Clock::now);
    ~StatusBoard();
    StatusBoard(const StatusBoard&) = delete;
    StatusBoard& operator=(const StatusBoard&) = delete;

    void Start();
    // Answers every waiting request with none and ends the thread; later requests get none at
    // once.
    void Stop();

    void Request(bool json, Done done);

private:
    struct Kind {
        Document document;
        Clock::time_point builtAt{};
        std::vector<Done> waiting;
    };
    void Run();
    // The document while it is younger than the interval; none otherwise. Under the lock.
    Document Fresh(const Kind& kind) const;

    const Build build_;
    const std::chrono::milliseconds interval_;
    const std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    std::condition_variable wake_;
    Kind kinds_[2];  // html, json
    bool started_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace server

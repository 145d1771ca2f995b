// The status board on a clock of the test's own: documents shared within the interval, built
// off the asking thread, and every request answered once, the board's stop included.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/status_board.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using Clock = StatusBoard::Clock;

// A clock that moves only when the test says so.
struct TestClock {
    std::atomic<Clock::rep> ticks{0};
    Clock::time_point Now() const { return Clock::time_point(Clock::duration(ticks.load())); }
    void Advance(std::chrono::milliseconds by) {
        ticks += std::chrono::duration_cast<Clock::duration>(by).count();
    }
};

// Counts the builds of each kind and numbers them; a build can be held until the test lets
// it go.
struct Builder {
    std::mutex mutex;
    std::condition_variable changed;
    int builds = 0;
    bool hold = false;
    bool building = false;
    std::thread::id thread;

    std::string Build(bool json) {
        std::unique_lock<std::mutex> lock(mutex);
        thread = std::this_thread::get_id();
        building = true;
        changed.notify_all();
        changed.wait(lock, [this] { return !hold; });
        building = false;
        return std::string(json ? "json " : "html ") + std::to_string(++builds);
    }
    void WaitBuilding() {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [this] { return building; }));
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex);
        hold = false;
        changed.notify_all();
    }
};

StatusBoard::Document Ask(StatusBoard& board, bool json) {
    std::promise<StatusBoard::Document> promise;
    std::future<StatusBoard::Document> future = promise.get_future();
    board.Request(json, [&promise](StatusBoard::Document d) { promise.set_value(std::move(d)); });
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
}

TEST(StatusBoard, SharesADocumentWithinTheIntervalAndBuildsAFreshOneAfter) {
    TestClock clock;
    Builder builder;
    StatusBoard board([&](bool json) { return builder.Build(json); }, 500ms,
                      [&clock] { return clock.Now(); });
    board.Start();
    const auto first = Ask(board, true);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "json 1");
    EXPECT_NE(builder.thread, std::this_thread::get_id());
    clock.Advance(499ms);
    EXPECT_EQ(Ask(board, true), first);  // the same document, not a copy
    // Each kind has its own: the page is built once, and does not renew the other.
    EXPECT_EQ(*Ask(board, false), "html 2");
    clock.Advance(1ms);
    const auto second = Ask(board, true);
    EXPECT_EQ(*second, "json 3");
    EXPECT_EQ(Ask(board, false)->substr(0, 4), "html");
    EXPECT_EQ(builder.builds, 3);  // the page built at 499 ms is still fresh at 500
    // A long quiet time: the next request waits for a new build, never gets the old one.
    clock.Advance(60s);
    EXPECT_EQ(*Ask(board, true), "json 4");
}

TEST(StatusBoard, RequestsDuringABuildShareIt) {
    TestClock clock;
    Builder builder;
    builder.hold = true;
    // Before the board: its thread, which calls take, has ended before these go.
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<StatusBoard::Document> got;
    const auto take = [&](StatusBoard::Document d) {
        std::lock_guard<std::mutex> lock(mutex);
        got.push_back(std::move(d));
        answered.notify_all();
    };
    StatusBoard board([&](bool json) { return builder.Build(json); }, 500ms,
                      [&clock] { return clock.Now(); });
    board.Start();
    board.Request(true, take);
    builder.WaitBuilding();
    for (int i = 0; i < 20; ++i) board.Request(true, take);
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(got.empty());  // nothing was built on the asking thread
    }
    builder.Release();
    {
        // The board's thread answers the waiting ones one by one; a request made meanwhile
        // may already be answered with the new document on the asking thread.
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(answered.wait_for(lock, 30s, [&] { return got.size() >= 21; }));
        ASSERT_EQ(got.size(), 21u);
        for (const auto& document : got) EXPECT_EQ(document, got.front());
        EXPECT_EQ(*got.front(), "json 1");
    }
    EXPECT_EQ(Ask(board, true), got.front());  // still fresh: the same document
    EXPECT_EQ(builder.builds, 1);
}

TEST(StatusBoard, StoppingAnswersEveryWaitingRequestWithNone) {
    Builder builder;
    builder.hold = true;
    TestClock clock;
    std::atomic<int> asked{0};
    std::atomic<int> none{0};
    std::atomic<int> documents{0};
    StatusBoard board([&](bool json) { return builder.Build(json); }, 500ms,
                      [&clock] { return clock.Now(); });
    const auto ask = [&](bool json) {
        ++asked;
        board.Request(json, [&](StatusBoard::Document d) { ++(d ? documents : none); });
    };
    ask(false);  // before the start: it waits for the thread
    board.Start();
    builder.WaitBuilding();
    ask(false);
    ask(true);
    // The build in progress is let go once the board is seen stopping: a request then gets
    // none at once, on the asking thread.
    std::thread release([&] {
        for (;;) {
            const int before = none;
            ask(true);
            if (none > before) break;
            std::this_thread::sleep_for(1ms);
        }
        builder.Release();
    });
    board.Stop();
    release.join();
    EXPECT_EQ(documents, 0);
    EXPECT_EQ(none, asked);
    EXPECT_EQ(builder.builds, 1);
}

}  // namespace
}  // namespace server

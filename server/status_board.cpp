#include "server/status_board.h"

#include <exception>
#include <utility>

namespace server {

StatusBoard::StatusBoard(Build build, std::chrono::milliseconds interval,
                         std::function<Clock::time_point()> now)
    : build_(std::move(build)), interval_(interval), now_(std::move(now)) {}

StatusBoard::~StatusBoard() { Stop(); }

void StatusBoard::Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_ || stopping_) return;
    started_ = true;
    thread_ = std::thread([this] { Run(); });
}

void StatusBoard::Stop() {
    std::vector<Done> unanswered;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (Kind& kind : kinds_) {
            for (Done& done : kind.waiting) unanswered.push_back(std::move(done));
            kind.waiting.clear();
        }
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (Done& done : unanswered) done(nullptr);
}

StatusBoard::Document StatusBoard::Fresh(const Kind& kind) const {
    if (!kind.document || now_() - kind.builtAt >= interval_) return nullptr;
    return kind.document;
}

void StatusBoard::Request(bool json, Done done) {
    Document document;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Kind& kind = kinds_[json ? 1 : 0];
        if (!stopping_) {
            document = Fresh(kind);
            if (!document) {
                kind.waiting.push_back(std::move(done));
                wake_.notify_all();
                return;
            }
        }
    }
    done(std::move(document));
}

void StatusBoard::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] {
            return stopping_ || !kinds_[0].waiting.empty() || !kinds_[1].waiting.empty();
        });
        if (stopping_) return;
        for (int k = 0; k < 2; ++k) {
            Kind& kind = kinds_[k];
            if (kind.waiting.empty()) continue;
            // Every waiting request came while the last document was stale.
            const Clock::time_point started = now_();
            lock.unlock();
            Document document;
            try {
                document = std::make_shared<const std::string>(build_(k == 1));
            } catch (const std::exception&) {
                // Out of memory: these requests get none, the next ones a new try.
            }
            lock.lock();
            if (document) {
                kind.document = document;
                kind.builtAt = started;
            }
            if (stopping_) return;  // Stop answers the waiting ones
            // Those that came during the build get it too.
            std::vector<Done> answered;
            answered.swap(kind.waiting);
            lock.unlock();
            for (Done& done : answered) done(document);
            lock.lock();
            if (stopping_) return;
        }
    }
}

}  // namespace server

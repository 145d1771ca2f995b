#pragma once
// A browser gauge while its WebSocket is open: made by the HTTP side (server/http.h) when the
// WebSocket opens, it lists the gauge for the status, answers its requests like a native
// gauge's and releases its items when it closes.
#include <atomic>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "server/gauges.h"
#include "server/http.h"
#include "server/query_answers.h"

namespace server {

class BrowserConnection final : public BrowserGauge {
public:
    // peer: "ADDR:PORT"; the address decides whether its knob may write. userAgent: the
    // browser's name for itself, as sent.
    BrowserConnection(QueryAnswers& answers, GaugeList& gauges, std::atomic<size_t>& clientCount,
                      uint64_t id, const std::string& peer, const std::string& userAgent);
    ~BrowserConnection() override;
    std::string Answer(std::string_view request) override;

private:
    QueryAnswers& answers_;
    GaugeList& gauges_;
    std::atomic<size_t>& clientCount_;
    GaugeRecord gauge_;
    std::set<Item> seen_;
};

}  // namespace server

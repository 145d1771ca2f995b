#include "server/browser_connection.h"

#include "server/log.h"
#include "server/options.h"
#include "server/socket_helpers.h"

namespace server {

BrowserConnection::BrowserConnection(QueryAnswers& answers, GaugeList& gauges,
                                     std::atomic<size_t>& clientCount, uint64_t id,
                                     const std::string& peer, const std::string& userAgent)
    : answers_(answers),
      gauges_(gauges),
      clientCount_(clientCount),
      gauge_(id, peer, ParseIpv4(peer.substr(0, peer.find(':'))).value_or(0), true,
             StatusUserAgent(userAgent)) {
    gauges_.Add(gauge_, NowMs());
    ++clientCount_;
    LogPeerf(gauge_.address, "client %llu (%s) is a browser gauge",
             static_cast<unsigned long long>(gauge_.id), gauge_.peer.c_str());
}

BrowserConnection::~BrowserConnection() {
    answers_.Release(gauge_);
    gauges_.Remove(gauge_);
    --clientCount_;
    LogPeerf(gauge_.address, "browser gauge %llu (%s) disconnected",
             static_cast<unsigned long long>(gauge_.id), gauge_.peer.c_str());
}

std::string BrowserConnection::Answer(std::string_view request) {
    ++gauge_.requests;
    return std::to_string(answers_.ValueFor(gauge_, request, seen_));
}

}  // namespace server

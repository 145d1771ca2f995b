#include "server/status_document.h"

#include <cstdio>

#include "common/version.h"
#include "server/http.h"

namespace server {

namespace {

std::string Fixed(double value) {
    char number[64];
    std::snprintf(number, sizeof number, "%.1f", value);
    return number;
}

std::string ItemText(const Item& item) {
    return std::to_string(item.offset) + "," + std::to_string(item.size) + "," +
           std::to_string(item.type);
}

double PerSecond(const StatusFacts::Gauge& gauge) {
    return static_cast<double>(gauge.requests) / gauge.connectedSeconds;
}

}  // namespace

std::string StatusDocument(const StatusFacts& facts, bool json) {
    // What the source says of itself: it has values to give now, or none (no simulator, one
    // silent for longer than the hold).
    const std::string state = facts.hasValues ? "values" : "no values";
    std::string out;
    if (json) {
        out = "{\"version\":" + JsonString(TAVRO_VERSION) +
              ",\"uptime_seconds\":" + Fixed(facts.uptimeSeconds) +
              ",\"source\":{\"name\":" + JsonString(facts.sourceName) + ",\"state\":" +
              JsonString(state) + "},\"gauges\":[";
        for (size_t i = 0; i < facts.gauges.size(); ++i) {
            const StatusFacts::Gauge& gauge = facts.gauges[i];
            out += std::string(i ? "," : "") + "{\"id\":" + std::to_string(gauge.id) +
                   ",\"kind\":" + JsonString(gauge.browser ? "browser" : "native") +
                   ",\"peer\":" + JsonString(gauge.peer) +
                   ",\"connected_seconds\":" + Fixed(gauge.connectedSeconds) +
                   ",\"requests\":" + std::to_string(gauge.requests) +
                   ",\"requests_per_second\":" + Fixed(PerSecond(gauge)) + "}";
        }
        out += "],\"items\":[";
        for (size_t i = 0; i < facts.items.size(); ++i) {
            const StatusFacts::Asked& asked = facts.items[i];
            out += std::string(i ? "," : "") + "{\"item\":" + JsonString(ItemText(asked.item)) +
                   ",\"value\":" + (asked.value ? std::to_string(*asked.value) : "null") + "}";
        }
        return out + "]}\n";
    }
    out = "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" "
          "content=\"2\"><title>cockpit-server status</title></head><body>\n<h1>cockpit-server " +
          HtmlText(TAVRO_VERSION) + "</h1>\n<p>Up " + Fixed(facts.uptimeSeconds) + " s. Source " +
          HtmlText(facts.sourceName) + ": " + HtmlText(state) + ".</p>\n<h2>Gauges</h2>\n"
          "<table><tr><th>id</th><th>kind</th><th>peer</th><th>requests/s</th></tr>\n";
    for (const StatusFacts::Gauge& gauge : facts.gauges)
        out += "<tr><td>" + std::to_string(gauge.id) + "</td><td>" +
               (gauge.browser ? "browser" : "native") + "</td><td>" + HtmlText(gauge.peer) +
               "</td><td>" + Fixed(PerSecond(gauge)) + "</td></tr>\n";
    out += "</table>\n<h2>Items</h2>\n<table><tr><th>item</th><th>latest value</th></tr>\n";
    for (const StatusFacts::Asked& asked : facts.items)
        out += "<tr><td>" + ItemText(asked.item) + "</td><td>" +
               (asked.value ? std::to_string(*asked.value) : "none") + "</td></tr>\n";
    return out + "</table>\n</body></html>\n";
}

}  // namespace server

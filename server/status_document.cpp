#include "server/status_document.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "common/version.h"
#include "server/http.h"
#include "server/item.h"
#include "server/sim_items.h"

namespace server {

namespace {

std::string Fixed(double value, int decimals = 1) {
    char number[64];
    std::snprintf(number, sizeof number, "%.*f", decimals, value);
    return number;
}

// A number as JSON writes it: the shortest form that reads back as the same double.
std::string JsonNumber(double value) {
    if (std::abs(value) < 9.0e15 && value == static_cast<double>(static_cast<int64_t>(value)))
        return std::to_string(static_cast<int64_t>(value));
    char number[64];
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(number, sizeof number, "%.*g", digits, value);
        if (std::strtod(number, nullptr) == value) break;
    }
    return number;
}

std::string ItemText(const Item& item) {
    return std::to_string(item.offset) + "," + std::to_string(item.size) + "," +
           std::to_string(item.type);
}

double PerSecond(const StatusFacts::Gauge& gauge) {
    return static_cast<double>(gauge.requests) / gauge.connectedSeconds;
}

// "12,345": thousands apart, for a person.
std::string Grouped(int64_t value) {
    const std::string digits = std::to_string(value < 0 ? -value : value);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return value < 0 ? "\xE2\x88\x92" + out : out;  // a minus sign, as the gauge's pages print
}

// "0.4 s", "12 s", "5 min 3 s", "2 h 5 min", "3 d 4 h".
std::string Duration(double seconds) {
    if (seconds < 10) return Fixed(std::max(0.0, seconds)) + " s";
    const int64_t s = static_cast<int64_t>(seconds);
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    if (s < 86400) return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
    return std::to_string(s / 86400) + " d " + std::to_string(s % 86400 / 3600) + " h";
}

// The civil date and time of a moment in seconds since 1970 (UTC), without the C library's
// shared buffers: "2027-01-01T16:43:48Z" (iso) or "2027-01-01 16:43:48 UTC".
std::string UtcText(int64_t unixSeconds, bool iso) {
    int64_t days = unixSeconds / 86400;
    int64_t rest = unixSeconds % 86400;
    if (rest < 0) rest += 86400, --days;
    // Days to a date in the proleptic Gregorian calendar, counted in eras of 400 years from
    // 0000-03-01, so that the leap day falls at the end of each counted year.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    const int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[48];
    std::snprintf(text, sizeof text, iso ? "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ"
                                         : "%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<long long>(rest / 3600),
                  static_cast<long long>(rest % 3600 / 60), static_cast<long long>(rest % 60));
    return text;
}

// What a person reads of an item the simulators give: its value in its unit. The item's bytes
// are read as the item is meant (an altitude signed, a pressure setting unsigned), whatever
// type the request named.
struct Reading {
    const SimItem* row = nullptr;
    double value = 0;
};
std::optional<Reading> ReadingOf(const StatusFacts::Asked& asked) {
    const SimItem* row = FindSimItem(asked.item);
    if (!row) return std::nullopt;
    Reading reading{row, 0};
    if (asked.value) {
        const Item meant{asked.item.offset, asked.item.size,
                         row->minimum < 0 ? kTypeSigned : kTypeUnsigned};
        reading.value = static_cast<double>(ItemValue(*asked.value, meant)) / row->perUnit;
    }
    return reading;
}

std::string ReadingText(const Reading& reading) {
    const std::string unit = reading.row->unit;
    if (reading.row->switchBit != 0)
        return (static_cast<int64_t>(reading.value) & reading.row->switchBit) != 0 ? "on" : "off";
    if (unit == "hPa")
        return Fixed(reading.value, 2) + " hPa \xC2\xB7 " + Fixed(reading.value / kHpaPerInHg, 2) +
               " inHg";
    if (reading.row->perUnit == 1.0)
        return Grouped(static_cast<int64_t>(reading.value)) + " " + unit;
    return Fixed(reading.value, 2) + " " + unit;
}

std::string SourceJson(const StatusFacts& facts, const std::string& state) {
    return "{\"name\":" + JsonString(facts.sourceName) + ",\"state\":" + JsonString(state) +
           ",\"connected\":" + (facts.connected ? "true" : "false") +
           ",\"link\":" + JsonString(facts.link) + ",\"newest_value_age_seconds\":" +
           (facts.newestValueAgeSeconds ? Fixed(*facts.newestValueAgeSeconds) : "null") + "}";
}

std::string GaugeJson(const StatusFacts::Gauge& gauge) {
    return "{\"id\":" + std::to_string(gauge.id) +
           ",\"kind\":" + JsonString(gauge.browser ? "browser" : "native") +
           ",\"peer\":" + JsonString(gauge.peer) +
           ",\"connected_seconds\":" + Fixed(gauge.connectedSeconds) +
           ",\"connected_since\":" + JsonString(UtcText(gauge.connectedSince, true)) +
           ",\"requests\":" + std::to_string(gauge.requests) +
           ",\"requests_per_second\":" + Fixed(PerSecond(gauge)) +
           ",\"user_agent\":" + (gauge.userAgent.empty() ? "null" : JsonString(gauge.userAgent)) +
           "}";
}

std::string ItemJson(const StatusFacts::Asked& asked) {
    std::string out = "{\"item\":" + JsonString(ItemText(asked.item)) +
                      ",\"value\":" + (asked.value ? std::to_string(*asked.value) : "null");
    const std::optional<Reading> reading = ReadingOf(asked);
    if (reading)
        out += ",\"name\":" + JsonString(reading->row->name) + ",\"reading\":" +
               (asked.value ? JsonNumber(reading->value) : "null") +
               ",\"unit\":" + JsonString(reading->row->unit);
    else
        out += ",\"name\":null,\"reading\":null,\"unit\":null";
    return out + ",\"holders\":" + std::to_string(asked.holders) + "}";
}

// The page's look: readable on a phone without zooming, tables that fit its width.
constexpr const char* kStyle =
    "body{font-family:system-ui,-apple-system,'Segoe UI',Roboto,sans-serif;margin:0 auto;"
    "padding:0 12px 24px;max-width:48em;line-height:1.4;color:#111;background:#fff}"
    "h1{font-size:1.3em;margin:.6em 0 .2em}h2{font-size:1.1em;margin:1.1em 0 .3em}"
    "p{margin:.3em 0}table{border-collapse:collapse;width:100%}"
    "th,td{text-align:left;padding:.3em .4em;border-bottom:1px solid #ddd;vertical-align:top}"
    "th{font-weight:600;border-bottom:2px solid #999}"
    "td.n,th.n{text-align:right;white-space:nowrap}tr.more td{border-bottom:1px solid #bbb;"
    "color:#555;font-size:.85em;padding-top:0;overflow-wrap:anywhere}"
    ".on{color:#075e07}.off{color:#a40000}.dot{font-weight:700}"
    "#updated{color:#555;font-size:.85em;margin-top:1.2em}";

// Renews the page from /status.json every 2 s, in place, while the page is seen; a server that
// does not answer is said so. Plain ES5 with XMLHttpRequest: old tablets run it too. Every
// text goes in as text (textContent), never as markup: user agents are the peers' own words.
constexpr const char* kScript = R"JS(
(function () {
  var every = 2000;
  function $(id) { return document.getElementById(id); }
  function fixed(v, d) { return v.toFixed(d); }
  function grouped(v) {
    var s = String(Math.abs(Math.round(v))).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
    return (v < 0 ? '\u2212' : '') + s;
  }
  function duration(s) {
    if (s < 10) return fixed(Math.max(0, s), 1) + ' s';
    s = Math.floor(s);
    if (s < 60) return s + ' s';
    if (s < 3600) return Math.floor(s / 60) + ' min ' + (s % 60) + ' s';
    if (s < 86400) return Math.floor(s / 3600) + ' h ' + Math.floor(s % 3600 / 60) + ' min';
    return Math.floor(s / 86400) + ' d ' + Math.floor(s % 86400 / 3600) + ' h';
  }
  function clock(date) {
    function two(n) { return (n < 10 ? '0' : '') + n; }
    return two(date.getHours()) + ':' + two(date.getMinutes()) + ':' + two(date.getSeconds());
  }
  function since(iso) {
    var date = new Date(iso);
    return isNaN(date.getTime()) ? iso : clock(date);
  }
  function reading(item) {
    if (item.value === null) return 'none';
    if (item.reading === null) return String(item.value);
    if (item.unit === 'hPa')
      return fixed(item.reading, 2) + ' hPa \u00b7 ' + fixed(item.reading / 33.8639, 2) + ' inHg';
    return grouped(item.reading) + ' ' + item.unit;
  }
  function row(body, cells, className) {
    var tr = document.createElement('tr');
    if (className) tr.className = className;
    for (var i = 0; i < cells.length; ++i) {
      var td = document.createElement('td');
      td.textContent = cells[i].text;
      if (cells[i].className) td.className = cells[i].className;
      if (cells[i].span) td.colSpan = cells[i].span;
      tr.appendChild(td);
    }
    body.appendChild(tr);
  }
  function fill(id, rows) {
    var old = $(id), body = document.createElement('tbody');
    body.id = id;
    for (var i = 0; i < rows.length; ++i) row(body, rows[i].cells, rows[i].className);
    old.parentNode.replaceChild(body, old);
  }
  function text(id, value, className) {
    var element = $(id);
    element.textContent = value;
    if (className !== undefined) element.className = className;
  }
  function show(d) {
    var source = d.source, rows = [], i;
    text('uptime', duration(d.uptime_seconds));
    text('source-name', source.name);
    text('link-state', source.connected ? 'connected' : 'not connected',
         source.connected ? 'on' : 'off');
    text('link', source.link);
    text('values-state', source.state === 'values' ? 'yes' : 'none now',
         source.state === 'values' ? 'on' : 'off');
    text('newest', source.newest_value_age_seconds === null ? 'none has come yet'
         : 'the newest came ' + duration(source.newest_value_age_seconds) + ' ago');
    text('gauge-count', String(d.gauges.length));
    for (i = 0; i < d.gauges.length; ++i) {
      var g = d.gauges[i];
      rows.push({cells: [{text: String(g.id)}, {text: g.kind}, {text: g.peer},
                         {text: fixed(g.requests_per_second, 1), className: 'n'}]});
      var more = 'since ' + since(g.connected_since) + ' (' + duration(g.connected_seconds) + ')';
      if (g.user_agent !== null) more += ' \u00b7 ' + g.user_agent;
      rows.push({cells: [{text: ''}, {text: more, span: 3}], className: 'more'});
    }
    fill('gauges', rows);
    rows = [];
    text('item-count', String(d.items.length));
    for (i = 0; i < d.items.length; ++i) {
      var item = d.items[i];
      rows.push({cells: [{text: item.name === null ? item.item : item.name},
                         {text: reading(item)}, {text: String(item.holders), className: 'n'}]});
    }
    fill('items', rows);
  }
  function renew() {
    if (document.hidden) { setTimeout(renew, every); return; }
    var request = new XMLHttpRequest(), done = false;
    function finish(ok) {
      if (done) return;
      done = true;
      var now = clock(new Date());
      if (ok) text('updated', 'Updated ' + now + '; renewed every 2 s.', '');
      else text('updated', 'The server did not answer at ' + now + '; trying again.', 'off');
      setTimeout(renew, every);
    }
    request.open('GET', '/status.json');
    request.timeout = 10000;
    request.onload = function () {
      var d = null;
      try { if (request.status === 200) d = JSON.parse(request.responseText); } catch (e) {}
      if (d) show(d);
      finish(d !== null);
    };
    request.onerror = request.ontimeout = function () { finish(false); };
    request.send();
  }
  text('updated', 'Renewed every 2 s.');
  setTimeout(renew, every);
})();
)JS";

}  // namespace

std::string StatusUserAgent(const std::string& sent) {
    std::string out;
    for (const char c : sent) {
        if (out.size() >= kMaxUserAgent) break;
        out += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return out;
}

std::vector<StatusFacts::Asked> ListedItems(const std::vector<std::vector<Item>>& held,
                                            const std::set<Item>& asked, size_t limit) {
    std::vector<Item> chosen;
    std::set<Item> taken;
    const auto take = [&](const Item& item) {
        if (chosen.size() < limit && taken.insert(item).second) chosen.push_back(item);
    };
    for (const auto& items : held)
        for (const Item& item : items)
            if (FindSimItem(item)) take(item);
    for (size_t turn = 0; chosen.size() < limit; ++turn) {
        bool more = false;
        for (const auto& items : held) {
            if (turn >= items.size()) continue;
            more = true;
            take(items[turn]);
        }
        if (!more) break;
    }
    for (const Item& item : asked) {
        if (chosen.size() >= limit) break;
        take(item);
    }
    std::vector<StatusFacts::Asked> listed;
    for (const Item& item : chosen) listed.push_back({item, std::nullopt, 0});
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
        return a.item < b.item;
    });
    for (const auto& items : held)
        for (const Item& item : items) {
            const auto it = std::lower_bound(listed.begin(), listed.end(), item,
                                             [](const auto& a, const Item& i) { return a.item < i; });
            if (it != listed.end() && it->item == item) ++it->holders;
        }
    const auto rank = [](const StatusFacts::Asked& a) {
        const SimItem* row = FindSimItem(a.item);
        const std::ptrdiff_t known = static_cast<std::ptrdiff_t>(SimItems().size());
        return std::make_tuple(row ? row - SimItems().data() : known,
                               a.holders == 0, a.item);
    };
    std::stable_sort(listed.begin(), listed.end(),
                     [&rank](const auto& a, const auto& b) { return rank(a) < rank(b); });
    return listed;
}

std::string StatusDocument(const StatusFacts& facts, bool json) {
    // What the source says of itself: it has values to give now, or none (no simulator, one
    // silent for longer than the hold).
    const std::string state = facts.hasValues ? "values" : "no values";
    std::string out;
    if (json) {
        out = "{\"version\":" + JsonString(TAVRO_VERSION) +
              ",\"uptime_seconds\":" + Fixed(facts.uptimeSeconds) +
              ",\"source\":" + SourceJson(facts, state) + ",\"gauges\":[";
        for (size_t i = 0; i < facts.gauges.size(); ++i)
            out += std::string(i ? "," : "") + GaugeJson(facts.gauges[i]);
        out += "],\"items\":[";
        for (size_t i = 0; i < facts.items.size(); ++i)
            out += std::string(i ? "," : "") + ItemJson(facts.items[i]);
        return out + "]}\n";
    }
    const bool connected = facts.connected;
    out = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
          "<noscript><meta http-equiv=\"refresh\" content=\"5\"></noscript>\n"
          "<title>cockpit-server status</title>\n<style>" +
          std::string(kStyle) + "</style></head><body>\n<h1>cockpit-server " +
          HtmlText(TAVRO_VERSION) + "</h1>\n<p>Up <span id=\"uptime\">" +
          Duration(facts.uptimeSeconds) + "</span>.</p>\n";
    out += "<h2>Source: <span id=\"source-name\">" + HtmlText(facts.sourceName) + "</span></h2>\n"
           "<p>Simulator: <b id=\"link-state\" class=\"" + (connected ? "on" : "off") + "\">" +
           (connected ? "connected" : "not connected") + "</b> \xE2\x80\x94 <span id=\"link\">" +
           HtmlText(facts.link) + "</span></p>\n<p>Values: <b id=\"values-state\" class=\"" +
           (facts.hasValues ? "on" : "off") + "\">" + (facts.hasValues ? "yes" : "none now") +
           "</b>; <span id=\"newest\">" +
           (facts.newestValueAgeSeconds
                ? "the newest came " + Duration(*facts.newestValueAgeSeconds) + " ago"
                : std::string("none has come yet")) +
           "</span></p>\n";
    out += "<h2>Gauges (<span id=\"gauge-count\">" + std::to_string(facts.gauges.size()) +
           "</span>)</h2>\n<table><thead><tr><th>id</th><th>kind</th><th>address</th>"
           "<th class=\"n\">requests/s</th></tr></thead>\n<tbody id=\"gauges\">\n";
    for (const StatusFacts::Gauge& gauge : facts.gauges) {
        out += "<tr><td>" + std::to_string(gauge.id) + "</td><td>" +
               (gauge.browser ? "browser" : "native") + "</td><td>" + HtmlText(gauge.peer) +
               "</td><td class=\"n\">" + Fixed(PerSecond(gauge)) + "</td></tr>\n"
               "<tr class=\"more\"><td></td><td colspan=\"3\">since " +
               UtcText(gauge.connectedSince, false) + " (" + Duration(gauge.connectedSeconds) + ")";
        if (!gauge.userAgent.empty()) out += " \xC2\xB7 " + HtmlText(gauge.userAgent);
        out += "</td></tr>\n";
    }
    out += "</tbody></table>\n<h2>Items (<span id=\"item-count\">" +
           std::to_string(facts.items.size()) +
           "</span>)</h2>\n<table><thead><tr><th>item</th><th>latest value</th>"
           "<th class=\"n\">gauges</th></tr></thead>\n<tbody id=\"items\">\n";
    for (const StatusFacts::Asked& asked : facts.items) {
        const std::optional<Reading> reading = ReadingOf(asked);
        const std::string value = !asked.value ? std::string("none")
                                  : reading    ? ReadingText(*reading)
                                               : std::to_string(*asked.value);
        out += "<tr><td>" + (reading ? HtmlText(reading->row->name) : ItemText(asked.item)) +
               "</td><td>" + value + "</td><td class=\"n\">" + std::to_string(asked.holders) +
               "</td></tr>\n";
    }
    out += "</tbody></table>\n<p id=\"updated\">This page reloads itself every 5 s.</p>\n"
           "<script>" + std::string(kScript) + "</script>\n</body></html>\n";
    return out;
}

}  // namespace server

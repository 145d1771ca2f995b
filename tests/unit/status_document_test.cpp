// Which items the status lists when peers ask for more than it shows, and the parts of the
// document that are written from numbers (dates, readings) or from the peers' own bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "server/status_document.h"

namespace server {
namespace {

const Item kAltitude{13092, 4, 1};
const Item kPressure{816, 2, 6};

// A connection that asked for `count` items nobody else asks for, numbered from `first`.
std::vector<Item> Junk(int first, int count) {
    std::vector<Item> items;
    for (int i = 0; i < count; ++i) items.push_back({first + i * 8, 4, 1});
    return items;
}

int CountFrom(const std::vector<StatusFacts::Asked>& listed, const std::vector<Item>& items) {
    return static_cast<int>(std::count_if(listed.begin(), listed.end(), [&](const auto& a) {
        return std::find(items.begin(), items.end(), a.item) != items.end();
    }));
}

TEST(StatusItems, PeersAskingForManyItemsCannotPushTheGaugesItemsOut) {
    std::vector<std::vector<Item>> held;
    for (int peer = 0; peer < 5; ++peer) held.push_back(Junk(100000 + peer * 1000, 64));
    // The gauges came last: a native one with the simulators' items, and one of another kind
    // that asks for an item of its own.
    held.push_back({kAltitude, kPressure});
    held.push_back({{5000, 4, 1}, kAltitude});
    std::set<Item> asked;
    for (const Item& item : Junk(900000, 300)) asked.insert(item);

    const auto listed = ListedItems(held, asked);
    ASSERT_EQ(listed.size(), kMaxStatusItems);
    EXPECT_EQ(listed[0].item, kAltitude);
    EXPECT_EQ(listed[0].holders, 2);
    EXPECT_EQ(listed[1].item, kPressure);
    EXPECT_EQ(listed[1].holders, 1);
    EXPECT_EQ(CountFrom(listed, {{5000, 4, 1}}), 1);
    // The rest shared out among the peers, none of the items nobody holds now.
    for (int peer = 0; peer < 5; ++peer)
        EXPECT_GE(CountFrom(listed, held[static_cast<size_t>(peer)]), 50) << peer;
    EXPECT_EQ(CountFrom(listed, Junk(900000, 300)), 0);
    std::set<Item> distinct;
    for (const auto& a : listed) distinct.insert(a.item);
    EXPECT_EQ(distinct.size(), listed.size());
}

TEST(StatusItems, ItemsNobodyHoldsComeAfterTheHeldOnes) {
    const std::vector<std::vector<Item>> held = {{{7000, 2, 6}}, {{7000, 2, 6}, kPressure}};
    const std::set<Item> asked = {{1, 1, 1}, {7000, 2, 6}, kAltitude};
    const auto listed = ListedItems(held, asked);
    std::vector<std::pair<Item, int>> got;
    for (const auto& a : listed) got.push_back({a.item, a.holders});
    // The simulators' items first, held before not held; then the others likewise.
    const std::vector<std::pair<Item, int>> expected = {
        {kAltitude, 0}, {kPressure, 1}, {{7000, 2, 6}, 2}, {{1, 1, 1}, 0}};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(ListedItems(held, asked, 2).size(), 2u);
    EXPECT_TRUE(ListedItems({}, {}).empty());
}

StatusFacts OneGauge(int64_t since, const std::string& userAgent) {
    StatusFacts facts;
    facts.sourceName = "demo";
    StatusFacts::Gauge gauge;
    gauge.id = 7;
    gauge.browser = true;
    gauge.peer = "127.0.0.1:5000";
    gauge.connectedSeconds = 1;
    gauge.connectedSince = since;
    gauge.userAgent = userAgent;
    facts.gauges.push_back(gauge);
    return facts;
}

TEST(StatusDocument, WritesWhenAGaugeCameInUtc) {
    const struct {
        int64_t since;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {951868800, "2000-03-01T00:00:00Z"},  // after the leap day of a year of 400
        {1709251199, "2024-02-29T23:59:59Z"},
        {1798821828, "2027-01-01T16:43:48Z"},
        {4107585600, "2100-03-01T12:00:00Z"},  // 2100 has no leap day
    };
    for (const auto& c : cases) {
        const std::string json = StatusDocument(OneGauge(c.since, ""), true);
        EXPECT_NE(json.find(std::string("\"connected_since\":\"") + c.text + "\""),
                  std::string::npos)
            << json;
    }
}

TEST(StatusDocument, ReadsTheSimulatorsItemsAsTheyAreMeant) {
    StatusFacts facts;
    facts.sourceName = "demo";
    facts.items = {{{13092, 4, 6}, 4294967046, 1},  // an altitude asked as unsigned: -250 ft
                   {kPressure, 16212, 1},
                   {{13092, 2, 6}, 4660, 1},  // a part of the altitude: no reading
                   {kAltitude, std::nullopt, 1},
                   {{3340, 2, 6}, 32, 1},   // the lights word: the panel lights on
                   {{3340, 2, 1}, 0, 2}};
    const std::string json = StatusDocument(facts, true);
    for (const char* part :
         {"{\"item\":\"13092,4,6\",\"value\":4294967046,\"name\":\"altitude\",\"reading\":-250,"
          "\"unit\":\"ft\",\"holders\":1}",
          "{\"item\":\"816,2,6\",\"value\":16212,\"name\":\"pressure setting\","
          "\"reading\":1013.25,\"unit\":\"hPa\",\"holders\":1}",
          "{\"item\":\"13092,2,6\",\"value\":4660,\"name\":null,\"reading\":null,\"unit\":null,"
          "\"holders\":1}",
          "{\"item\":\"13092,4,1\",\"value\":null,\"name\":\"altitude\",\"reading\":null,"
          "\"unit\":\"ft\",\"holders\":1}",
          "{\"item\":\"3340,2,6\",\"value\":32,\"name\":\"panel lights\",\"reading\":32,"
          "\"unit\":\"\",\"holders\":1}"})
        EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
    const std::string html = StatusDocument(facts, false);
    for (const char* part : {"<td>altitude</td><td>\xE2\x88\x92" "250 ft</td>",
                             "<td>pressure setting</td><td>1013.25 hPa \xC2\xB7 29.92 inHg</td>",
                             "<td>13092,2,6</td><td>4660</td>", "<td>altitude</td><td>none</td>",
                             "<td>panel lights</td><td>on</td>", "<td>panel lights</td><td>off</td>"})
        EXPECT_NE(html.find(part), std::string::npos) << part << "\n" << html;
}

TEST(StatusDocument, ABrowsersNameIsShownAsTextOnly) {
    const std::string sent = "Mozilla/5.0 <script>alert(\"x\")</script> \x01\xC3\xA9 &amp;";
    const std::string shown = StatusUserAgent(sent);
    EXPECT_EQ(shown, "Mozilla/5.0 <script>alert(\"x\")</script> ??? &amp;");
    EXPECT_EQ(StatusUserAgent(std::string(5000, 'A')).size(), kMaxUserAgent);
    const std::string html = StatusDocument(OneGauge(0, shown), false);
    EXPECT_EQ(html.find("<script>alert"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; ??? &amp;amp;"),
              std::string::npos)
        << html;
    const std::string json = StatusDocument(OneGauge(0, shown), true);
    EXPECT_NE(json.find("\"user_agent\":\"Mozilla/5.0 <script>alert(\\\"x\\\")</script> ??? &amp;\""),
              std::string::npos)
        << json;
    EXPECT_NE(StatusDocument(OneGauge(0, ""), true).find("\"user_agent\":null"), std::string::npos);
}

}  // namespace
}  // namespace server

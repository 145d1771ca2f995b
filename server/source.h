#pragma once
// Where the cockpit server's values come from. A source keeps the latest value of every item
// that gauges have asked for and refreshes them on its own schedule (a thread of its own, or
// whatever suits its peer), so that answering a gauge never waits on a simulator: the loops
// that serve the gauges only call Want and Latest, and both return at once.
//
// A source is made by name through the table in server/sources.cpp (one row per source: name,
// usage line, its own "--name VALUE" options, and a function that makes it from them). The
// server hands a source only items that it serves (server/item.h: offset 0 or more, size 1, 2,
// 4 or 8, type 1 signed or 6 unsigned); ItemValue there turns a whole number into what the
// item's bytes would read back as. server/log.h is the log for a source's own messages.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace server {

// How long a source that had values and fell silent (a simulator stalled by a scenery load, a
// lost link) keeps answering its last ones before they count as none; --hold on the command
// line.
constexpr std::chrono::milliseconds kDefaultHold{10000};

// One data item as the query protocol names it: "offset,size,type".
struct Item {
    int32_t offset = 0;
    int32_t size = 0;
    int32_t type = 0;
    friend auto operator<=>(const Item&, const Item&) = default;
};

// How a source's link to its simulator stands, for the status page: a simulator can be
// connected and give no values (no gauge asked yet, a flight model that is not running), and
// values can be held after their simulator has gone.
struct SourceLink {
    // The simulator is there now: the link open, the connection up, its values arriving. A
    // source that is its own simulator (demo) always is.
    bool connected = false;
    // A few words for a person on how it stands ("connected to ...", "no simulator window").
    std::string text;
    // When the newest value came from the simulator; none before the first.
    std::optional<std::chrono::steady_clock::time_point> newestValue;
};

class Source {
public:
    virtual ~Source() = default;

    // The name given on the command line ("demo", "sim", "flightgear", "xplane").
    virtual const char* Name() const = 0;
    // Starts refreshing; called once before the first Want or Latest. Throws on a setting that
    // cannot work (a bad --sim address), with a message for the user.
    virtual void Start() = 0;
    // Stops refreshing and lets go of the peer (unsubscribes, closes the link). Called once;
    // no Want or Latest follows.
    virtual void Stop() = 0;
    // Notes that a gauge asked for the item, so that later refreshes include it. Thread-safe.
    virtual void Want(const Item& item) = 0;
    // The item's latest value, or none while the source has no value for it (no simulator,
    // a value older than the hold, an item it does not know). Thread-safe; the server answers
    // none with 0.
    virtual std::optional<int64_t> Latest(const Item& item) = 0;

    // A connection asks for the item from now on (Claim), or no longer, because it closed
    // (Release). The server pairs them, once per connection and item. A source with a bounded
    // table of items may give the place of an item that no connection claims to another one.
    virtual void Claim(const Item& item) { (void)item; }
    virtual void Release(const Item& item) { (void)item; }

    // How long the first answer to a connection that asks for the item may wait for its first
    // value (the source's next refresh), in milliseconds; 0 while the source has nothing to get
    // it from (no simulator connected, an item it does not know): the answer goes out at once.
    // Thread-safe.
    virtual int FirstValueWaitMs(const Item& item) {
        (void)item;
        return 0;
    }

    // Whether the source has values to give now: false while it has none (no simulator yet,
    // one silent for longer than the hold, a flight model that is not running yet). The
    // server's answer to the status request. Thread-safe.
    virtual bool HasValues() = 0;
    // How the link to the simulator stands now. Thread-safe; called a few times a second at
    // most, never by the loops that answer gauges.
    virtual SourceLink Link() = 0;
    // Sets the item in the simulator to the value (the server has checked both against its
    // write table). The write goes to the peer on the source's own schedule, with its next
    // exchange; the caller never waits for it. Gives the value passed on, or none when the
    // source cannot write it now (no simulator, an item it has no place for); a source that
    // writes nothing keeps this default. Thread-safe. The item's value as read back comes
    // through Latest, as always: a simulator that refuses or changes it shows there.
    virtual std::optional<int64_t> Write(const Item& item, int64_t value) {
        (void)item;
        (void)value;
        return std::nullopt;
    }
};

}  // namespace server

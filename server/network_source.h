#pragma once
// What the sources of simulators on the network (flightgear, xplane) have in common: the --sim
// address, parsed and resolved at Start; a thread of their own that talks to the simulator and
// sets the latest value of each wanted item; Stop, which wakes and joins it; and Want, Latest
// and HasValues from those values.
//
// Values are held: a value stays the item's answer for the hold (--hold) after it came, so
// that a simulator that stalls for a while (a long frame while scenery loads, a reconnect)
// does not drop the gauges to 0; after the hold the item has none.
//
// A source derives from NetworkSource, gives its name and default port in the constructor, and
// implements Run (the thread's body: it returns once Stopping() is true) and, where it needs
// them, Open (after the address is known, before the thread; throws on a setting that cannot
// work) and Close (after the thread has ended). Its destructor calls Stop, so that the thread
// ends before the derived part goes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server/network_sim_helpers.h"
#include "server/source.h"
#include "server/sources.h"

namespace server {

class NetworkSource : public Source {
public:
    // What every network source is made with.
    struct Common {
        std::string sim;  // "HOST:PORT", or "HOST" for the default port
        std::chrono::milliseconds hold = kDefaultHold;
        SimLog log;
    };

    ~NetworkSource() override;
    NetworkSource(const NetworkSource&) = delete;
    NetworkSource& operator=(const NetworkSource&) = delete;

    const char* Name() const override { return name_; }
    // Throws std::runtime_error on a --sim that is not an address or names an unknown host,
    // and on what Open throws.
    void Start() override;
    void Stop() override;
    void Want(const Item& item) override;
    std::optional<int64_t> Latest(const Item& item) override;
    bool HasValues() override;
    // While the simulator is reachable (the source sets reachable_): the wait for its reply.
    int FirstValueWaitMs(const Item& item) override;

    // The message for a --sim that is not an address; the same at parsing and at Start.
    static std::string BadSimMessage(const char* name, uint16_t defaultPort,
                                     const std::string& sim);

protected:
    NetworkSource(const char* name, uint16_t defaultPort, Common common);

    virtual void Open() {}
    virtual void Run() = 0;
    virtual void Close() {}

    bool Stopping() const { return stopping_.load(); }
    // Waits until the time or until Stop; false when stopped.
    bool PauseUntil(SimClock::time_point until);
    // "HOST:PORT" of the simulator.
    std::string Where() const;
    const SimAddress& Address() const { return address_; }
    // The simulator's IPv4 address, network byte order (after Start).
    uint32_t Host() const { return host_; }
    std::chrono::milliseconds Hold() const { return common_.hold; }

    SimValues values_;
    OnceLog log_;
    // Whether the simulator is there to answer a new item soon (connected, not known silent):
    // only then does a first answer wait for it.
    std::atomic<bool> reachable_{false};

private:
    const char* const name_;
    const uint16_t defaultPort_;
    Common common_;
    SimAddress address_;
    uint32_t host_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex pauseMutex_;
    std::condition_variable pauseWake_;
};

// The settings every network source takes from the command line: --sim (fallback when not
// given; a --sim that is not an address throws OptionError with BadSimMessage), --hold
// and the server's log.
NetworkSource::Common CommonSettings(const char* name, const SourceSettings& settings,
                                     const std::string& fallback, uint16_t defaultPort);

}  // namespace server

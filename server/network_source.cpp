/*
 * Runs one simulator connection on a thread of its own and answers item requests from the values
 * that thread leaves in values_. Start parses and resolves the address, calls Open, and only then
 * launches Run; Stop wakes a pausing thread, joins it and calls Close. Want and Latest work on
 * rows of values_, so they do not talk to the simulator themselves.
 */
#include "server/network_source.h"

#include <stdexcept>

#include "server/item.h"
#include "server/log.h"

namespace server {

// values_ and log_ are declared before common_, so they copy from common before it is moved away;
// moving common_ above them would break this. The name is kept as a pointer and must outlive the
// source.
NetworkSource::NetworkSource(const char* name, uint16_t defaultPort, Common common)
    : values_(common.hold), log_(common.log), name_(name), defaultPort_(defaultPort),
      common_(std::move(common)) {}

NetworkSource::~NetworkSource() {
    // A derived source has stopped its thread in its own destructor; this is the last guard.
    if (thread_.joinable()) {
        stopping_ = true;
        pauseWake_.notify_all();
        thread_.join();
    }
}

std::string NetworkSource::BadSimMessage(const char* name, uint16_t defaultPort,
                                         const std::string& sim) {
    return std::string(name) + ": --sim wants HOST or HOST:PORT (port " +
           std::to_string(defaultPort) + " when not given), not '" + sim + "'";
}

std::string NetworkSource::Where() const {
    return address_.host + ":" + std::to_string(address_.port);
}

void NetworkSource::Start() {
    const std::optional<SimAddress> address = ParseSimAddress(common_.sim, defaultPort_);
    if (!address) throw std::runtime_error(BadSimMessage(name_, defaultPort_, common_.sim));
    address_ = *address;
    const std::optional<uint32_t> host = ResolveSimHost(address_.host);
    if (!host) throw std::runtime_error(std::string(name_) + ": unknown host '" + address_.host + "'");
    host_ = *host;
    Open();
    // The thread comes last: a failure above throws with no thread to join, and Run finds address_
    // and host_ already set.
    thread_ = std::thread([this] { Run(); });
}

void NetworkSource::Stop() {
    {
        // Setting the flag under the mutex keeps PauseUntil from testing it, missing the notify
        // and sleeping out its whole time.
        std::lock_guard lock(pauseMutex_);
        stopping_ = true;
    }
    pauseWake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Close runs on every Stop, even a second one or one without Start, so an override has to bear
    // that.
    Close();
}

bool NetworkSource::PauseUntil(SimClock::time_point until) {
    std::unique_lock lock(pauseMutex_);
    pauseWake_.wait_until(lock, until, [this] { return stopping_.load(); });
    return !stopping_;
}

void NetworkSource::Want(const Item& item) {
    if (const auto row = SimValues::RowOf(item)) values_.Want(*row);
}

std::optional<int64_t> NetworkSource::Latest(const Item& item) {
    const auto row = SimValues::RowOf(item);
    if (!row) return std::nullopt;
    // Reading an item also marks it as wanted, so a later Latest can find a value.
    values_.Want(*row);
    const std::optional<int64_t> value = values_.Get(*row);
    if (!value) return std::nullopt;
    // What a simulator holding the value at the item's place answers with the item's type.
    return ItemValue(*value, item);
}

bool NetworkSource::HasValues() { return values_.HasAny(); }

int NetworkSource::FirstValueWaitMs(const Item& item) {
    return reachable_ && SimValues::RowOf(item) ? kNetFirstValueWaitMs : 0;
}

NetworkSource::Common CommonSettings(const char* name, const SourceSettings& settings,
                                     const std::string& fallback, uint16_t defaultPort) {
    NetworkSource::Common common;
    common.sim = settings.Get("sim", fallback);
    if (!ParseSimAddress(common.sim, defaultPort))
        throw OptionError(NetworkSource::BadSimMessage(name, defaultPort, common.sim));
    common.hold = settings.hold;
    common.log = [](const std::string& line) { Log(line); };
    return common;
}

}  // namespace server

#include "server/network_sim_helpers.h"

#include <charconv>
#include <cstdio>

#include "platform/sockets.h"

namespace server {

std::optional<SimAddress> ParseSimAddress(std::string_view text, uint16_t defaultPort) {
    SimAddress address;
    const size_t colon = text.find(':');
    address.host = std::string(text.substr(0, colon));
    if (address.host.empty()) return std::nullopt;
    address.port = defaultPort;
    if (colon != std::string_view::npos) {
        const std::string_view port = text.substr(colon + 1);
        unsigned value = 0;
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (port.empty() || error != std::errc() || end != port.data() + port.size() ||
            value < 1 || value > 65535)
            return std::nullopt;
        address.port = static_cast<uint16_t>(value);
    }
    if (address.port == 0) return std::nullopt;
    return address;
}

std::optional<uint32_t> ResolveSimHost(const std::string& host) {
    plat::SocketLayer& s = plat::Sockets();
    const uint32_t dotted = s.InetAddr(host.c_str());
    if (dotted != plat::kInAddrNone) return dotted;
    uint32_t address = 0;
    if (s.GetHostByName(host.c_str(), address)) return address;
    return std::nullopt;
}

bool OnceLog::State(const std::string& text) {
    if (text == lastState_) return false;
    lastState_ = text;
    Write(text);
    return true;
}

void OnceLog::Once(const std::string& text) {
    if (onceDone_) return;
    onceDone_ = true;
    Write(text);
}

void SimValues::Want(size_t row) {
    std::lock_guard lock(mutex_);
    if (row < kRows) slots_[row].wanted = true;
}

bool SimValues::Wanted(size_t row) const {
    std::lock_guard lock(mutex_);
    return row < kRows && slots_[row].wanted;
}

void SimValues::Set(size_t row, int64_t value, SimClock::time_point at) {
    std::lock_guard lock(mutex_);
    if (row >= kRows) return;
    slots_[row].has = true;
    slots_[row].value = value;
    slots_[row].at = at;
}

std::optional<int64_t> SimValues::Get(size_t row, SimClock::time_point now) const {
    std::lock_guard lock(mutex_);
    if (row >= kRows || !slots_[row].has || now - slots_[row].at > hold_) return std::nullopt;
    return slots_[row].value;
}

bool SimValues::HasAny(SimClock::time_point now) const {
    std::lock_guard lock(mutex_);
    for (const Slot& slot : slots_)
        if (slot.has && now - slot.at <= hold_) return true;
    return false;
}

std::optional<SimClock::time_point> SimValues::Newest() const {
    std::lock_guard lock(mutex_);
    std::optional<SimClock::time_point> newest;
    for (const Slot& slot : slots_)
        if (slot.has && (!newest || slot.at > *newest)) newest = slot.at;
    return newest;
}

void SimValues::Forget() {
    std::lock_guard lock(mutex_);
    for (Slot& slot : slots_) slot.has = false;
}

std::optional<size_t> SimValues::RowOf(const Item& item) {
    const SimItem* row = FindSimItem(item);
    if (!row) return std::nullopt;
    return static_cast<size_t>(row - SimItems().data());
}

std::string Excerpt(std::string_view bytes) {
    std::string out;
    for (const char c : bytes.substr(0, 40)) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 32 && u < 127 && c != '\\') {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        }
    }
    if (bytes.size() > 40) out += "...";
    return out;
}

}  // namespace server

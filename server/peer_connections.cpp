/*
 * Counts open connections per peer address under one mutex; each successful Add needs one Remove,
 * made directly or through RemoveLater.
 */
#include "server/peer_connections.h"

namespace server {

bool PeerConnections::Add(uint32_t address) {
    std::lock_guard<std::mutex> lock(mutex_);
    int& count = open_[address];
    if (limit_ > 0 && count >= limit_) {
        if (count == 0) open_.erase(address);
        return false;
    }
    ++count;
    return true;
}

void PeerConnections::Remove(uint32_t address) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = open_.find(address);
    if (it != open_.end() && --it->second <= 0) open_.erase(it);
}

std::shared_ptr<void> PeerConnections::RemoveLater(uint32_t address) {
    // The deleter runs even for a null pointer. It holds this, so the PeerConnections must outlive
    // every copy.
    return std::shared_ptr<void>(nullptr, [this, address](void*) { Remove(address); });
}

}  // namespace server

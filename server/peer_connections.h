#pragma once
// The connections open now from each peer address, against --peer-limit: the accept loop counts
// one in before it serves it, and whoever has the connection at its end (a query loop, or the
// HTTP side for one that spoke HTTP) counts it out.
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace server {

class PeerConnections {
public:
    // limit: connections at once per address; 0 for any number.
    explicit PeerConnections(int limit) : limit_(limit) {}

    // Counts a connection of the address (host byte order) in; false, and nothing counted,
    // when the address has its limit already.
    bool Add(uint32_t address);
    // Counts one of its connections out.
    void Remove(uint32_t address);
    // An object that counts one connection of the address out when its last copy goes: for
    // a connection that another side of the server takes over.
    std::shared_ptr<void> RemoveLater(uint32_t address);

private:
    const int limit_;
    std::mutex mutex_;
    std::unordered_map<uint32_t, int> open_;
};

}  // namespace server

#pragma once
// A scripted X-Plane on 127.0.0.1 (a real UDP socket, a thread of its own). It answers RREF
// subscriptions at their frequency with the values the test sets (by dataref), can go silent,
// forget its subscriptions (a restart), and send datagrams of its own.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sockets.h"

// An RREF reply as X-Plane sends it: the header, then each (index, value) pair as two
// little-endian 32-bit words.
std::string XPlaneReply(const std::vector<std::pair<int32_t, float>>& pairs,
                        const char* header = "RREF,");

class XPlanePeer {
public:
    XPlanePeer();
    ~XPlanePeer();
    std::string Sim() const { return "127.0.0.1:" + std::to_string(port_); }

    struct Subscription {
        int32_t frequency;
        int32_t index;
        std::string path;
    };
    void SetValue(const std::string& path, float value);
    std::vector<Subscription> Requests();
    void Forget();
    void SendRaw(const std::string& bytes);
    std::atomic<bool> silent{false};
    std::atomic<int> repliesSent{0};

private:
    void Serve();

    plat::SocketHandle socket_ = plat::kInvalidSocket;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::string, float> values_;
    std::map<int32_t, Subscription> active_;
    std::vector<Subscription> requests_;
    plat::SockAddrIn client_;
    bool haveClient_ = false;
    std::thread thread_;
};

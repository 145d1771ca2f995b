/*
 * Plays the simulator's end of a UDP exchange for tests. The constructor binds a loopback socket
 * and starts a thread in Serve, which takes in subscription datagrams and sends back the current
 * values on a timer. Test threads change the values and subscriptions through the other methods,
 * with mutex_ guarding what both sides touch.
 */
#include "fakes/fake_xplane.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "fakes/fake_socket_layer.h"

namespace {
plat::SocketLayer& S() { return plat::RealSockets(); }
}  // namespace

std::string XPlaneReply(const std::vector<std::pair<int32_t, float>>& pairs, const char* header) {
    std::string out(header, 5);
    for (const auto& [index, value] : pairs) {
        uint32_t bits;
        std::memcpy(&bits, &value, 4);
        // Low byte first whatever the host's byte order: 1.0f has the bits 0x3F800000 and goes out
        // as 00 00 80 3F.
        for (uint32_t v : {static_cast<uint32_t>(index), bits})
            for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
    }
    return out;
}

XPlanePeer::XPlanePeer() {
    EnsureSocketLibrary();
    socket_ = S().Socket(plat::kAfInet, plat::kSockDgram, plat::kIpProtoUdp);
    plat::SockAddrIn a;
    a.address = S().InetAddr("127.0.0.1");
    if (S().Bind(socket_, a) != 0 || S().GetSockName(socket_, a) != 0)
        throw std::runtime_error("xplane peer: cannot bind");
    port_ = plat::NetToHost16(a.port);
    // Started last, since Serve uses the socket at once.
    thread_ = std::thread([this] { Serve(); });
}

XPlanePeer::~XPlanePeer() {
    stop_ = true;
    // Join before closing, so that Serve never uses a closed socket; its 2 ms Select timeout lets
    // it notice stop_ soon.
    thread_.join();
    S().CloseSocket(socket_);
}

void XPlanePeer::SetValue(const std::string& path, float value) {
    std::lock_guard lock(mutex_);
    values_[path] = value;
}

std::vector<XPlanePeer::Subscription> XPlanePeer::Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Replies stop until a new subscription arrives, but the request history and the client's address
// stay, so SendRaw still reaches it.
void XPlanePeer::Forget() {
    std::lock_guard lock(mutex_);
    active_.clear();
}

void XPlanePeer::SendRaw(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    if (haveClient_) S().SendTo(socket_, bytes.data(), static_cast<int>(bytes.size()), client_);
}

void XPlanePeer::Serve() {
    using namespace std::chrono_literals;
    auto nextSend = std::chrono::steady_clock::now();
    while (!stop_) {
        plat::TimeVal tv{0, 2000};
        if (S().Select(socket_, false, &tv) > 0) {
            char buffer[1024];
            plat::SockAddrIn from;
            const int n = S().RecvFrom(socket_, buffer, sizeof buffer, from);
            // 413 bytes are the 5-byte header, two 4-byte integers and a 400-byte path field.
            if (n == 413 && std::memcmp(buffer, "RREF\0", 5) == 0) {
                Subscription sub;
                std::memcpy(&sub.frequency, buffer + 5, 4);
                std::memcpy(&sub.index, buffer + 9, 4);
                sub.path = std::string(buffer + 13, strnlen(buffer + 13, 400));
                std::lock_guard lock(mutex_);
                requests_.push_back(sub);
                client_ = from;
                haveClient_ = true;
                // Frequency 0 cancels the index; any other replaces its earlier subscription.
                if (sub.frequency == 0) active_.erase(sub.index);
                else active_[sub.index] = sub;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now < nextSend) continue;
        std::lock_guard lock(mutex_);
        int frequency = 0;
        std::vector<std::pair<int32_t, float>> pairs;
        for (const auto& [index, sub] : active_) {
            // One datagram carries all pairs at the highest frequency asked for: with 5 and 20,
            // both go out every 50,000 microseconds.
            frequency = std::max(frequency, sub.frequency);
            const auto it = values_.find(sub.path);
            pairs.push_back({index, it == values_.end() ? 0.0f : it->second});
        }
        if (frequency <= 0 || silent) {
            nextSend = now + 5ms;
            continue;
        }
        const std::string reply = XPlaneReply(pairs);
        S().SendTo(socket_, reply.data(), static_cast<int>(reply.size()), client_);
        ++repliesSent;
        nextSend = now + std::chrono::microseconds(1000000 / frequency);
    }
}

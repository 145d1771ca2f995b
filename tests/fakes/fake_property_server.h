#pragma once
// A scripted FlightGear property server on 127.0.0.1 (real sockets, a thread of its own). It
// serves one connection at a time in the property server's interactive mode: "get PATH" is
// answered "PATH = 'VALUE' (double)" and a prompt, "subscribe PATH" is echoed and then pushes
// "PATH=VALUE" whenever the test sets the value (a tied path answers "Error:..."). Faults are
// switched on by the test.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/sockets.h"

class PropertyServer {
public:
    explicit PropertyServer(uint16_t port = 0);
    ~PropertyServer();
    uint16_t Port() const { return port_; }
    std::string Sim() const { return "127.0.0.1:" + std::to_string(port_); }

    void SetValue(const std::string& path, const std::string& value);
    // Sends a line now, unasked.
    void SendLine(const std::string& text);
    std::atomic<bool> stall{false};       // reads requests, answers none, pushes nothing
    std::atomic<int> junkReplies{0};      // the next N replies are junk
    std::atomic<bool> closeNext{false};   // the next request closes the connection
    std::atomic<bool> endless{false};     // sends bytes without a line end, without pause
    std::atomic<bool> ignoreGets{false};  // answers no "get", but pushes
    std::atomic<int> connections{0};
    std::atomic<int> gets{0};
    std::atomic<int> rounds{0};           // deliveries that held a "get" of the running property
    std::atomic<int> subscriptions{0};
    std::atomic<bool> sawData{false};     // a client switched to data mode

    static constexpr const char* kTied = "/instrumentation/altimeter/setting-hpa";
    static constexpr const char* kRunning = "/sim/fdm-initialized";

private:
    void Listen(uint16_t port);
    std::string Answer(const std::string& line);
    void Serve();

    plat::SocketHandle listener_ = plat::kInvalidSocket;
    plat::SocketHandle client_ = plat::kInvalidSocket;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::string, std::string> values_;
    std::set<std::string> subscribed_;
    std::thread thread_;
};

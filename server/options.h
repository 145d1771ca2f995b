#pragma once
// The server's command line.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/log.h"
#include "server/sources.h"

namespace server {

constexpr int kDefaultPort = 8090;
constexpr int kDefaultIdleSeconds = 60;     // --idle-limit
constexpr int kDefaultPeerConnections = 64; // --peer-limit

// An IPv4 network of --allow: an address matches when (address & mask) == network. Host
// byte order.
struct AllowRule {
    uint32_t network = 0;
    uint32_t mask = 0;
};

// 127.0.0.0/8: the gauges on the server's own machine.
constexpr AllowRule kThisMachine{0x7F000000, 0xFF000000};

// A dotted IPv4 address of four decimal parts 0..255 ("192.168.1.20"); nothing else is one.
std::optional<uint32_t> ParseIpv4(const std::string& text);
// Dotted text of an address in host byte order.
std::string Ipv4Text(uint32_t address);
// "ADDR" or "ADDR/BITS" (0..32); the host bits of ADDR must be 0 ("192.168.1.0/24"). On
// failure `why` says what is wrong when it is more than the form.
std::optional<AllowRule> ParseAllowRule(const std::string& text, std::string* why = nullptr);
// A number of seconds as --hold takes it: digits with an optional fraction of at most three
// digits ("10", "0.25", "2.5"); none for anything else.
std::optional<std::chrono::milliseconds> ParseSeconds(const std::string& text);
// Whether a peer may connect: when there are no rules, every peer may.
bool IsAllowed(const std::vector<AllowRule>& rules, uint32_t address);

// Ways of misbehaving that tests of the gauge need. Requests are counted over all clients; the
// faults apply from request faultAfter + 1 on.
struct Faults {
    int delayMs = 0;                       // every reply comes this late
    bool closeInsteadOfAnswering = false;  // close the connection instead of answering
    std::optional<std::string> badReply;   // answer this text, which is not a number
    bool doubleReply = false;              // the reply, then "0", in one send
    long faultAfter = 0;
};

struct ServerOptions {
    uint32_t listenAddress = 0;  // host byte order; 0 = every IPv4 interface
    int port = kDefaultPort;     // 0 lets the system pick one
    std::vector<AllowRule> allow;
    // Peers that may write (server/writes.h): this machine unless --allow-writes says otherwise;
    // none: nobody.
    std::vector<AllowRule> allowWrites = {kThisMachine};
    bool verbose = false;
    int threads = 0;  // poll loops for the clients; 0: one per processor, at most 8
    int idleSeconds = kDefaultIdleSeconds;  // a client without a request that long is closed; 0: never
    int peerConnections = kDefaultPeerConnections;  // connections at once per peer address; 0: any
    LogLimits logLimits;
    std::string source = "demo";
    // The folder of the gauge page served over HTTP on the same port; empty: where the
    // packages put it, beside the program.
    std::string webRoot;
    SourceSettings sourceSettings;
    Faults faults;
    bool showVersion = false;
    bool showHelp = false;
};

// Parses the arguments (without the program name). Throws OptionError (server/sources.h) on an
// argument that cannot be used.
ServerOptions ParseCommandLine(const std::vector<std::string>& args);
// The whole help, for --help.
std::string UsageText();
// One line that says how to call the server and where the help is, for a mistake.
std::string ShortUsage();

}  // namespace server

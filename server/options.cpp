#include "server/options.h"

#include <cerrno>
#include <cstdlib>

namespace server {

namespace {

bool WholeNumber(const std::string& text, long low, long high, long& value) {
    if (text.empty() || text.find_first_not_of("-0123456789") != std::string::npos) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// Splits "a,b,c" at the commas.
std::vector<std::string> SplitCommas(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

}  // namespace

std::optional<uint32_t> ParseIpv4(const std::string& text) {
    uint32_t address = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        size_t digits = 0;
        uint32_t part = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            part = part * 10 + static_cast<uint32_t>(text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || part > 255) return std::nullopt;
        address = address << 8 | part;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return address;
}

std::string Ipv4Text(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<AllowRule> ParseAllowRule(const std::string& text) {
    const size_t slash = text.find('/');
    const std::optional<uint32_t> address = ParseIpv4(text.substr(0, slash));
    if (!address) return std::nullopt;
    long bits = 32;
    if (slash != std::string::npos) {
        const std::string bitsText = text.substr(slash + 1);
        if (bitsText.empty() || bitsText.size() > 2 ||
            bitsText.find_first_not_of("0123456789") != std::string::npos ||
            !WholeNumber(bitsText, 0, 32, bits))
            return std::nullopt;
    }
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    if ((*address & ~mask) != 0) return std::nullopt;
    return AllowRule{*address, mask};
}

bool IsAllowed(const std::vector<AllowRule>& rules, uint32_t address) {
    if (rules.empty()) return true;
    for (const AllowRule& rule : rules)
        if ((address & rule.mask) == rule.network) return true;
    return false;
}

std::optional<std::chrono::milliseconds> ParseSeconds(const std::string& text) {
    // Digits with at most one point among them, to the millisecond.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos ||
        text.find('.') != text.rfind('.') || text == ".")
        return std::nullopt;
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    if (whole.size() > 6 || fraction.size() > 3) return std::nullopt;
    fraction.resize(3, '0');
    return std::chrono::milliseconds((whole.empty() ? 0 : std::stol(whole)) * 1000 +
                                     std::stol(fraction));
}

bool ParseCommandLine(const std::vector<std::string>& args, ServerOptions& o, std::string& error) {
    // The source first: which options it takes decides how the rest is read.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--source") o.source = args[i + 1];
    const SourceEntry* source = FindSource(o.source);
    if (!source) {
        error = "unknown source '" + o.source + "'";
        return false;
    }
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        const std::string value = hasValue ? args[i + 1] : "";
        long v = 0;
        const auto missing = [&] {
            error = a + " wants a value";
            return false;
        };
        if (a == "--version") {
            o.showVersion = true;
        } else if (a == "--help" || a == "-h") {
            o.showHelp = true;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--close") {
            o.faults.closeInsteadOfAnswering = true;
        } else if (a == "--double-reply") {
            o.faults.doubleReply = true;
        } else if (a == "--source" || a == "--listen" || a == "--port" || a == "--allow" ||
                   a == "--allow-writes" || a == "--delay-ms" || a == "--bad-reply" ||
                   a == "--fault-after" || a == "--threads" || a == "--hold" || a == "--web") {
            if (!hasValue) return missing();
            ++i;
            if (a == "--listen") {
                const std::optional<uint32_t> address = ParseIpv4(value);
                if (!address) {
                    error = "--listen wants an IPv4 address such as 192.168.1.20, not '" + value +
                            "'";
                    return false;
                }
                o.listenAddress = *address;
            } else if (a == "--port") {
                if (!WholeNumber(value, 0, 65535, v)) {
                    error = "--port wants a number from 0 to 65535, not '" + value + "'";
                    return false;
                }
                o.port = static_cast<int>(v);
            } else if (a == "--allow" || a == "--allow-writes") {
                for (const std::string& part : SplitCommas(value)) {
                    const std::optional<AllowRule> rule = ParseAllowRule(part);
                    if (!rule) {
                        error = a + " wants addresses or networks such as 192.168.1.0/24, "
                                "not '" + part + "'";
                        return false;
                    }
                    (a == "--allow" ? o.allow : o.allowWrites).push_back(*rule);
                }
            } else if (a == "--threads") {
                if (!WholeNumber(value, 1, 64, v)) {
                    error = "--threads wants a number from 1 to 64, not '" + value + "'";
                    return false;
                }
                o.threads = static_cast<int>(v);
            } else if (a == "--hold") {
                const std::optional<std::chrono::milliseconds> hold = ParseSeconds(value);
                if (!hold || *hold > std::chrono::hours(1)) {
                    error = "--hold wants a number of seconds from 0 to 3600, not '" + value + "'";
                    return false;
                }
                o.sourceSettings.hold = *hold;
            } else if (a == "--delay-ms") {
                if (!WholeNumber(value, 0, 3600000, v)) {
                    error = "--delay-ms wants a number of milliseconds, not '" + value + "'";
                    return false;
                }
                o.faults.delayMs = static_cast<int>(v);
            } else if (a == "--web") {
                o.webRoot = value;
            } else if (a == "--bad-reply") {
                o.faults.badReply = value;
            } else if (a == "--fault-after") {
                if (!WholeNumber(value, 0, 2000000000, v)) {
                    error = "--fault-after wants a number of requests, not '" + value + "'";
                    return false;
                }
                o.faults.faultAfter = v;
            }
        } else if (a.rfind("--", 0) == 0) {
            const std::string name = a.substr(2);
            bool known = false;
            for (const SourceOption& option : source->options) known = known || option.name == name;
            if (!known) {
                error = "unknown option " + a + " (for the source '" + o.source + "')";
                return false;
            }
            if (!hasValue) return missing();
            o.sourceSettings.options[name] = value;
            ++i;
        } else {
            error = "unexpected argument '" + a + "'";
            return false;
        }
    }
    return true;
}

std::string UsageText() {
    std::string text =
        "usage: cockpit-server [--source NAME] [--listen ADDR] [--port N] [--allow LIST]\n"
        "                      [--allow-writes LIST] [--verbose] [--threads N]\n"
        "                      [--hold SECONDS] [--web DIR]\n"
        "                      [source options] [--version]\n"
        "Answers the gauges' value requests on TCP, and serves browsers on the same port:\n"
        "the gauge page at /, its value requests on the WebSocket /query, and what the\n"
        "server is doing at /status and /status.json.\n"
        "  --source NAME     where the values come from (default demo); see below\n"
        "  --listen ADDR     the IPv4 address to listen on (default 0.0.0.0: all interfaces)\n"
        "  --port N          the port (default 8090; 0 lets the system pick one)\n"
        "  --allow LIST      accept only peers in these addresses or networks, given with\n"
        "                    commas or in several --allow: 192.168.1.0/24,10.0.0.7\n"
        "  --allow-writes LIST  let only these peers set the simulator's altimeter setting\n"
        "                    (a gauge's knob), as --allow; without it nobody may\n"
        "  --verbose         log every request\n"
        "  --threads N       serve the clients on N threads (default: one per processor, at\n"
        "                    most 8)\n"
        "  --hold SECONDS    a source that falls silent keeps answering its last values this\n"
        "                    long, then 0 (default 10; fractions to the millisecond)\n"
        "  --web DIR         the folder of the gauge page (default: the one installed\n"
        "                    beside the program)\n"
        "  --version         print the version and end\n"
        "Misbehaving on purpose, for tests of the gauge (requests counted over all clients):\n"
        "  --delay-ms N      every reply comes N ms late\n"
        "  --close           close the connection instead of answering\n"
        "  --bad-reply TEXT  answer TEXT, which is not a number\n"
        "  --double-reply    two replies in one delivery: the value, then 0\n"
        "  --fault-after N   answer the first N requests normally\n"
        "It prints \"listening on ADDR:PORT\" once it accepts connections.\n"
        "Sources:\n";
    for (const SourceEntry& entry : SourceTable()) {
        text += "  " + entry.name + ": " + entry.summary + "\n";
        for (const SourceOption& option : entry.options) {
            std::string head = "      --" + option.name + " " + option.argument;
            if (head.size() < 26) head.resize(26, ' ');
            text += head + " " + option.help + "\n";
        }
    }
    return text;
}

}  // namespace server

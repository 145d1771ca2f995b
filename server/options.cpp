/*
 * Turns the server's command line into a ServerOptions, and builds the help text. ParseCommandLine
 * finds the source first, then walks the arguments: one found in kOptionRules is applied by its
 * own function, and any other that starts with two dashes must belong to the chosen source, whose
 * text values are stored unread for it. The small parsers for numbers, addresses, networks and
 * seconds accept one strict form and report failure instead of guessing. The first argument that
 * cannot be used ends the parse with a message, and what earlier arguments set stays in the
 * options.
 */
#include "server/options.h"

#include <cerrno>
#include <cstdlib>

namespace server {

namespace {

// A decimal number within [low, high]: digits only, with a minus sign in front only where the
// range has negative numbers ("-0" is no port).
bool WholeNumber(const std::string& text, long low, long high, long& value) {
    // The count of characters taken by the sign, 1 or 0, and so the place where the digits must
    // start. With low at 0 a minus sign is not skipped, and the digit test below then refuses it.
    const size_t digits = low < 0 && !text.empty() && text[0] == '-' ? 1 : 0;
    // Refuses an empty text and a lone minus sign, and also the leading blanks and plus sign that
    // strtol would accept.
    if (text.size() <= digits || text.find_first_not_of("0123456789", digits) != std::string::npos)
        return false;
    char* end = nullptr;
    // strtol reports a number too large for long only through errno and never clears it, so an old
    // error has to be wiped before the call.
    errno = 0;
    // Written before the range test, so the caller's variable may hold an unusable number when the
    // function returns false.
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// Splits "a,b,c" at the commas.
std::vector<std::string> SplitCommas(const std::string& text) {
    // Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty part.
    // AllowList relies on this to refuse a stray comma, since an empty part is no address.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        // At the last part comma is npos, and the huge length that results is cut by substr to
        // what is left of the text.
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
        // Stops after a fourth digit, which is enough to know that the part is too long and keeps
        // the sum at 9999 or less, far from overflow.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            part = part * 10 + static_cast<uint32_t>(text[i] - '0');
            ++i;
            ++digits;
        }
        // No digits catches an empty part such as in "1..2.3"; more than three digits refuses
        // "0001" although its value would fit.
        if (digits == 0 || digits > 3 || part > 255) return std::nullopt;
        address = address << 8 | part;
        ++parts;
        // A point is required between parts but not after the fourth one, where the end of the
        // text is checked instead.
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    // Anything after the fourth part, a blank or a port for example, makes the whole text no
    // address.
    if (i != text.size()) return std::nullopt;
    return address;
}

std::string Ipv4Text(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// The address part is checked first, then the bits, then that the two agree. Only the last failure
// fills `why`; for the others the caller words its own message about the form.
std::optional<AllowRule> ParseAllowRule(const std::string& text, std::string* why) {
    const size_t slash = text.find('/');
    // Without a slash the position is npos, and substr then takes the whole text.
    const std::optional<uint32_t> address = ParseIpv4(text.substr(0, slash));
    if (!address) return std::nullopt;
    // An address without a slash is a network of one host: 32 bits give the mask 0xFFFFFFFF.
    long bits = 32;
    if (slash != std::string::npos) {
        const std::string bitsText = text.substr(slash + 1);
        if (bitsText.empty() || bitsText.size() > 2 ||
            bitsText.find_first_not_of("0123456789") != std::string::npos ||
            !WholeNumber(bitsText, 0, 32, bits))
            return std::nullopt;
    }
    // Zero bits need their own case, because shifting a 32-bit value by 32 is undefined in C++.
    // For 24 bits the shift is by 8 and the mask is 0xFFFFFF00.
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    if ((*address & ~mask) != 0) {
        if (why)
            *why = "the host bits of '" + text + "' are set: the network is " +
                   Ipv4Text(*address & mask) + "/" + std::to_string(bits);
        return std::nullopt;
    }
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
    // Either side of the point may be empty: ".5" is 500 ms and "5." is 5000 ms.
    const std::string whole = text.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    // Six digits keep the product at 999999000 ms or less, which fits a long of 32 bits; this also
    // means stol has nothing to throw about.
    if (whole.size() > 6 || fraction.size() > 3) return std::nullopt;
    // Padding on the right turns the fraction into milliseconds: "2.5" has the fraction "5", which
    // becomes "500", so the result is 2 * 1000 + 500 = 2500.
    fraction.resize(3, '0');
    return std::chrono::milliseconds((whole.empty() ? 0 : std::stol(whole)) * 1000 +
                                     std::stol(fraction));
}

namespace {

// A number option's value: a whole number from `low` to `high`, else `error` says what it wants.
bool NumberOption(const char* name, const std::string& value, long low, long high,
                  const char* wants, long& out, std::string& error) {
    // The bounds are tested here while `wants` only words them for the user, so a changed range
    // has to be changed in both places of the call.
    if (WholeNumber(value, low, high, out)) return true;
    error = std::string(name) + " wants " + wants + ", not '" + value + "'";
    return false;
}

// The addresses or networks of --allow or --allow-writes, added to `rules`.
bool AllowList(const char* name, const std::string& value, std::vector<AllowRule>& rules,
               std::string& error) {
    // Rules are appended, so a repeated option adds to the earlier ones. When a part fails, the
    // parts before it are already in `rules`; the caller gives up on the whole command line then.
    for (const std::string& part : SplitCommas(value)) {
        std::string why;
        const std::optional<AllowRule> rule = ParseAllowRule(part, &why);
        if (!rule) {
            // A reason from ParseAllowRule is more exact than the general text, so it goes first
            // when there is one.
            error = !why.empty() ? std::string(name) + ": " + why
                                 : std::string(name) +
                                       " wants addresses or networks such as 192.168.1.0/24, not '" +
                                       part + "'";
            return false;
        }
        rules.push_back(*rule);
    }
    return true;
}

// One option of the server itself (the sources' options come from their table): whether a
// value follows it, and what it does with that value. Every option is named once, here.
struct OptionRule {
    const char* name;
    // Also decides how far ParseCommandLine moves on: with true it takes the next argument as the
    // value, whatever that looks like; with false `apply` gets an empty text.
    bool takesValue;
    // False with the message for the user when the value cannot be used.
    bool (*apply)(const std::string& value, ServerOptions& o, std::string& error);
};

// The functions capture nothing, which is what lets them be stored as plain function pointers. A
// new option needs an entry here and its lines in UsageText, which is not built from this table.
const OptionRule kOptionRules[] = {
    {"--version", false,
     [](const std::string&, ServerOptions& o, std::string&) {
         o.showVersion = true;
         return true;
     }},
    {"--help", false,
     [](const std::string&, ServerOptions& o, std::string&) {
         o.showHelp = true;
         return true;
     }},
    {"-h", false,
     [](const std::string&, ServerOptions& o, std::string&) {
         o.showHelp = true;
         return true;
     }},
    {"--verbose", false,
     [](const std::string&, ServerOptions& o, std::string&) {
         o.verbose = true;
         return true;
     }},
    // Read before all others (ParseCommandLine): here only its value is passed over.
    {"--source", true, [](const std::string&, ServerOptions&, std::string&) { return true; }},
    {"--listen", true,
     [](const std::string& value, ServerOptions& o, std::string& error) {
         const std::optional<uint32_t> address = ParseIpv4(value);
         if (!address) {
             error = "--listen wants an IPv4 address such as 192.168.1.20, not '" + value + "'";
             return false;
         }
         // Kept in host byte order, as ParseIpv4 gives it; the server converts it when it binds.
         o.listenAddress = *address;
         return true;
     }},
    {"--port", true,
     [](const std::string& value, ServerOptions& o, std::string& error) {
         long v = 0;
         if (!NumberOption("--port", value, 0, 65535, "a number from 0 to 65535", v, error))
             return false;
         // The range test has already bounded the number, so narrowing it to int loses nothing.
         // The other number options rely on the same.
         o.port = static_cast<int>(v);
         return true;
     }},
    {"--allow", true,
     [](const std::string& value, ServerOptions& o, std::string& error) {
         return AllowList("--allow", value, o.allow, error);
     }},
    {"--allow-writes", true,
     [](const std::string& value, ServerOptions& o, std::string& error) {
         return AllowList("--allow-writes", value, o.allowWrites, error);
     }},
    {"--web", true,
     [](const std::string& value, ServerOptions& o, std::string&) {
         o.webRoot = value;
         return true;
     }},
    {"--idle-limit", true,
     [](const std::string& value, ServerOptions& o, std::string& error) {
         long v = 0;
         if (!NumberOption("--idle-limit", value, 0, 1000000, "a number from 0 to 1000000", v, error))
             return false;
         o.idleSeconds = static_cast<int>(v);
         return true;
     }},
    {"--peer-limit", true,
     [](const std::string& value, ServerOptions& o, std::string& error) {
         long v = 0;
         if (!NumberOption("--peer-limit", value, 0, 1000000, "a number from 0 to 1000000", v, error))
             return false;
         o.peerConnections = static_cast<int>(v);
         return true;
     }},
    {"--log-per-peer", true,
     [](const std::string& value, ServerOptions& o, std::string& error) {
         long v = 0;
         if (!NumberOption("--log-per-peer", value, 0, 1000000, "a number from 0 to 1000000", v, error))
             return false;
         o.logLimits.peerPerMinute = static_cast<int>(v);
         return true;
     }},
    {"--log-total", true,
     [](const std::string& value, ServerOptions& o, std::string& error) {
         long v = 0;
         if (!NumberOption("--log-total", value, 0, 1000000, "a number from 0 to 1000000", v, error))
             return false;
         o.logLimits.totalPerMinute = static_cast<int>(v);
         return true;
     }},
    {"--hold", true,
     [](const std::string& value, ServerOptions& o, std::string& error) {
         const std::optional<std::chrono::milliseconds> hold = ParseSeconds(value);
         // The limit itself is allowed: "3600" passes and "3600.001" does not.
         if (!hold || *hold > std::chrono::hours(1)) {
             error = "--hold wants a number of seconds from 0 to 3600, not '" + value + "'";
             return false;
         }
         o.sourceSettings.hold = *hold;
         return true;
     }},
    {"--threads", true,
     [](const std::string& value, ServerOptions& o, std::string& error) {
         long v = 0;
         if (!NumberOption("--threads", value, 1, 64, "a number from 1 to 64", v, error))
             return false;
         o.threads = static_cast<int>(v);
         return true;
     }},
    // The test options: faults on purpose.
    {"--close", false,
     [](const std::string&, ServerOptions& o, std::string&) {
         o.faults.closeInsteadOfAnswering = true;
         return true;
     }},
    {"--double-reply", false,
     [](const std::string&, ServerOptions& o, std::string&) {
         o.faults.doubleReply = true;
         return true;
     }},
    {"--delay-ms", true,
     [](const std::string& value, ServerOptions& o, std::string& error) {
         long v = 0;
         if (!NumberOption("--delay-ms", value, 0, 3600000, "a number of milliseconds", v, error))
             return false;
         o.faults.delayMs = static_cast<int>(v);
         return true;
     }},
    {"--bad-reply", true,
     [](const std::string& value, ServerOptions& o, std::string&) {
         // The field is an optional, so storing a text is also what turns this fault on.
         o.faults.badReply = value;
         return true;
     }},
    {"--fault-after", true,
     [](const std::string& value, ServerOptions& o, std::string& error) {
         long v = 0;
         if (!NumberOption("--fault-after", value, 0, 2000000000, "a number of requests", v, error))
             return false;
         o.faults.faultAfter = v;
         return true;
     }},
};

// Compares whole names, with no abbreviations. The pointer leads into the constant table and stays
// valid for the life of the program; null means that the name may still be an option of the
// source.
const OptionRule* FindOptionRule(const std::string& name) {
    for (const OptionRule& rule : kOptionRules)
        if (name == rule.name) return &rule;
    return nullptr;
}

// Takes the name without its two dashes, the way the source's table holds it.
bool IsSourceOption(const SourceEntry& source, const std::string& name) {
    for (const SourceOption& option : source.options)
        if (option.name == name) return true;
    return false;
}

}  // namespace

bool ParseCommandLine(const std::vector<std::string>& args, ServerOptions& o, std::string& error) {
    // The source first: which options it takes decides how the rest is read.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--source") o.source = args[i + 1];
    // Looked up even when no --source was given, because the default name in the options goes the
    // same way.
    const SourceEntry* source = FindSource(o.source);
    if (!source) {
        error = "unknown source '" + o.source + "'";
        return false;
    }
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const OptionRule* rule = FindOptionRule(a);
        // Only an argument the server does not know itself can belong to the source, so a server
        // option wins over a source option of the same name.
        const bool sourceOption = !rule && a.rfind("--", 0) == 0;
        if (!rule && !sourceOption) {
            error = "unexpected argument '" + a + "'";
            return false;
        }
        if (sourceOption && !IsSourceOption(*source, a.substr(2))) {
            error = "unknown option " + a + " (for the source '" + o.source + "')";
            return false;
        }
        std::string value;
        // For a source option `rule` is null, and testing sourceOption first keeps it from being
        // read. Source options take a value without exception.
        if (sourceOption || rule->takesValue) {
            if (i + 1 >= args.size()) {
                error = a + " wants a value";
                return false;
            }
            // Moves the loop's own index, so the value is not read again as an option.
            value = args[++i];
        }
        if (sourceOption) {
            // A repeated source option replaces its earlier value, unlike --allow, which collects.
            o.sourceSettings.options[a.substr(2)] = value;
        } else if (!rule->apply(value, o, error)) {
            return false;
        }
    }
    return true;
}

std::string UsageText() {
    std::string text =
        "usage: cockpit-server [--source NAME] [--listen ADDR] [--port N] [--allow LIST]\n"
        "                      [--allow-writes LIST] [--verbose] [--threads N]\n"
        "                      [--hold SECONDS] [--web DIR] [--idle-limit S] [--peer-limit N]\n"
        "                      [--log-per-peer N] [--log-total N] [source options] [--version]\n"
        "                      [test options]\n"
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
        "  --idle-limit S    close a client that sends no request for S seconds (default 60;\n"
        "                    0: never)\n"
        "  --peer-limit N    accept at most N connections at once from one address (default\n"
        "                    64; 0: any number)\n"
        "  --log-per-peer N  log at most N lines a minute about one peer address: its\n"
        "                    connections, refusals and bad requests (default 30; 0: no limit)\n"
        "  --log-total N     the same for all peers together (default 300; 0: no limit);\n"
        "                    what is left out is counted in one line every 10 s\n"
        "  --version         print the version and end\n"
        "Test options: faults on purpose, for tests of the gauges, never for a cockpit\n"
        "(requests counted over all clients):\n"
        "  --delay-ms N      every reply comes N ms late\n"
        "  --close           close the connection instead of answering\n"
        "  --bad-reply TEXT  answer TEXT, which is not a number\n"
        "  --double-reply    two replies in one delivery: the value, then 0\n"
        "  --fault-after N   answer the first N requests normally\n"
        "It prints \"listening on ADDR:PORT\" once it accepts connections.\n"
        "Sources:\n";
    // The sources describe themselves, so a new source or option in their table shows up here
    // without a change to this text.
    for (const SourceEntry& entry : SourceTable()) {
        text += "  " + entry.name + ": " + entry.summary + "\n";
        for (const SourceOption& option : entry.options) {
            std::string head = "      --" + option.name + " " + option.argument;
            // Pads the names to one width so that the help texts line up. Longer names are left
            // alone, because resize would cut them off.
            if (head.size() < 26) head.resize(26, ' ');
            text += head + " " + option.help + "\n";
        }
    }
    return text;
}

}  // namespace server

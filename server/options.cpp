/*
 * Turns the command line into a ServerOptions and writes the usage and error texts.
 * ParseCommandLine settles the source first, then walks the arguments: a name in the OptionRules
 * table runs that rule's Apply function on the options, and another name starting with "--" must
 * belong to the chosen source, whose values are kept as text. The public parsers return an empty
 * optional on bad input, and the code that applies an option turns that into an OptionError naming
 * what is wanted. A table row is enough for parsing and spelling suggestions, but the help text is
 * written separately and has to be kept in step.
 */
#include "server/options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <type_traits>

namespace server {

namespace {

// A decimal number within [low, high]: digits only, with a minus sign in front only where the
// range has negative numbers ("-0" is no port).
bool WholeNumber(const std::string& text, long low, long high, long& value) {
    // A minus sign is skipped only when the range reaches below 0. With low at 0 or 1 it stays in
    // the text and fails the digit check below.
    const size_t digits = low < 0 && !text.empty() && text[0] == '-' ? 1 : 0;
    // strtol would also take leading blanks and a plus sign, so the characters are checked first.
    // The size test refuses an empty text and a lone "-".
    if (text.size() <= digits || text.find_first_not_of("0123456789", digits) != std::string::npos)
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 10);
    // A number too large for long comes back clamped with errno set, which is why errno is cleared
    // before the call and tested here. value is written even when the result is false, so callers
    // may use it only on true.
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// Splits "a,b,c" at the commas.
std::vector<std::string> SplitCommas(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        // At the last part comma is npos, and the huge count makes substr run to the end of the
        // text. Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty text gives one
        // empty part.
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
        // The loop reads up to four digits so that a part such as "1234" is seen to be too long
        // and refused below. The cap also keeps part at 9999 or less, so it cannot overflow.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            part = part * 10 + static_cast<uint32_t>(text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || part > 255) return std::nullopt;
        address = address << 8 | part;
        ++parts;
        if (parts < 4) {
            // A dot must follow each of the first three parts, so "10.0.7" fails here for want of
            // a fourth.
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

std::optional<AllowRule> ParseAllowRule(const std::string& text, std::string* why) {
    const size_t slash = text.find('/');
    // Without a slash, slash is npos and substr gives the whole text; bits then stays 32 and the
    // rule matches that single address.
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
    // Shifting a 32-bit value by 32 is undefined in C++, so /0 gets its mask of 0 on its own. For
    // /24 the shift is 8 and the mask 0xFFFFFF00.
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
    const std::string whole = text.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    // Six whole digits give at most 999999999 ms, which fits even a 32-bit long, so neither stol
    // nor the multiplication can overflow. A fourth fraction digit is refused, not rounded.
    if (whole.size() > 6 || fraction.size() > 3) return std::nullopt;
    // Padding on the right turns the fraction into milliseconds: "2.5" has the fraction "5", which
    // becomes "500" and gives 2500 ms. A missing fraction becomes "000", and ".25" gives 250 ms.
    fraction.resize(3, '0');
    return std::chrono::milliseconds((whole.empty() ? 0 : std::stol(whole)) * 1000 +
                                     std::stol(fraction));
}

namespace {

// The addresses or networks of --allow or --allow-writes, added to `rules`.
void AddAllowList(const char* name, const std::string& value, std::vector<AllowRule>& rules) {
    // Rules are added to those already there, so a repeated option extends its list. An empty
    // part, as after a trailing comma, is no address and throws.
    for (const std::string& part : SplitCommas(value)) {
        std::string why;
        const std::optional<AllowRule> rule = ParseAllowRule(part, &why);
        // Both messages start with the option's name, which ParseCommandLine looks for so as not
        // to put it in front twice. A reason from ParseAllowRule takes the place of the general
        // text.
        if (!rule)
            throw OptionError(!why.empty() ? std::string(name) + ": " + why
                                           : std::string(name) +
                                                 " wants addresses or networks such as "
                                                 "192.168.1.0/24, not '" +
                                                 part + "'");
        rules.push_back(*rule);
    }
}

// What an option does with its value (empty for an option that takes none); throws OptionError
// when the value cannot be used.
using Apply = std::function<void(const std::string& value, ServerOptions& o)>;

// A flag: sets the bool that `path` leads to.
template <typename... Path>
Apply Flag(Path... path) {
    // The fold applies the member pointers from left to right: with &ServerOptions::faults and
    // &Faults::doubleReply it sets o.faults.doubleReply.
    return [=](const std::string&, ServerOptions& o) { (o .* ... .* path) = true; };
}

// A text taken as it stands.
template <typename... Path>
Apply Text(Path... path) {
    return [=](const std::string& value, ServerOptions& o) { (o .* ... .* path) = value; };
}

// A whole number from `low` to `high` into the field that `path` leads to (members of
// ServerOptions, then of its parts: &ServerOptions::faults, &Faults::delayMs).
template <typename... Path>
Apply Number(long low, long high, Path... path) {
    // The lambda holds copies of the bounds and the path, since it lives in the rules table long
    // after Number has returned.
    return [=](const std::string& value, ServerOptions& o) {
        long number = 0;
        if (!WholeNumber(value, low, high, number))
            throw OptionError("wants a number from " + std::to_string(low) + " to " +
                              std::to_string(high) + ", not '" + value + "'");
        auto& field = (o .* ... .* path);
        // The cast takes the field's own type and checks nothing, so the bounds given in the table
        // must fit that type.
        field = static_cast<std::remove_reference_t<decltype(field)>>(number);
    };
}

// One option of the server itself (the sources' options come from their table). Every option
// is named once, here.
struct OptionRule {
    const char* name;
    bool takesValue;
    Apply apply;
};

const std::vector<OptionRule>& OptionRules() {
    // Built once, on the first call, and unchanged after that, so the pointers FindOptionRule
    // hands out stay valid until the program ends.
    static const std::vector<OptionRule> rules = {
        {"--version", false, Flag(&ServerOptions::showVersion)},
        {"--help", false, Flag(&ServerOptions::showHelp)},
        {"-h", false, Flag(&ServerOptions::showHelp)},
        {"--verbose", false, Flag(&ServerOptions::verbose)},
        // Read before all others (ParseCommandLine): here only its value is passed over.
        {"--source", true, [](const std::string&, ServerOptions&) {}},
        {"--listen", true,
         [](const std::string& value, ServerOptions& o) {
             const std::optional<uint32_t> address = ParseIpv4(value);
             if (!address)
                 throw OptionError("wants an IPv4 address such as 192.168.1.20, not '" + value +
                                   "'");
             o.listenAddress = *address;
         }},
        {"--port", true, Number(0, 65535, &ServerOptions::port)},
        {"--allow", true,
         [](const std::string& value, ServerOptions& o) {
             AddAllowList("--allow", value, o.allow);
         }},
        // The first --allow-writes replaces the default (this machine); "none" lets nobody.
        {"--allow-writes", true,
         [](const std::string& value, ServerOptions& o) {
             // ParseCommandLine has emptied the list before the first --allow-writes is applied,
             // so adding nothing here leaves no writers.
             if (value == "none") return;
             AddAllowList("--allow-writes", value, o.allowWrites);
         }},
        {"--web", true, Text(&ServerOptions::webRoot)},
        {"--idle-limit", true, Number(0, 1000000, &ServerOptions::idleSeconds)},
        {"--peer-limit", true, Number(0, 1000000, &ServerOptions::peerConnections)},
        {"--log-per-peer", true,
         Number(0, 1000000, &ServerOptions::logLimits, &LogLimits::peerPerMinute)},
        {"--log-total", true,
         Number(0, 1000000, &ServerOptions::logLimits, &LogLimits::totalPerMinute)},
        {"--hold", true,
         [](const std::string& value, ServerOptions& o) {
             // ParseSeconds takes up to six whole digits, so the upper bound is tested here:
             // "3600" passes and "3600.001" does not.
             const std::optional<std::chrono::milliseconds> hold = ParseSeconds(value);
             if (!hold || *hold > std::chrono::hours(1))
                 throw OptionError("wants a number of seconds from 0 to 3600, not '" + value +
                                   "'");
             o.sourceSettings.hold = *hold;
         }},
        {"--threads", true, Number(1, 64, &ServerOptions::threads)},
        // The test options: faults on purpose.
        {"--close", false, Flag(&ServerOptions::faults, &Faults::closeInsteadOfAnswering)},
        {"--double-reply", false, Flag(&ServerOptions::faults, &Faults::doubleReply)},
        {"--delay-ms", true, Number(0, 3600000, &ServerOptions::faults, &Faults::delayMs)},
        {"--bad-reply", true, Text(&ServerOptions::faults, &Faults::badReply)},
        {"--fault-after", true,
         Number(0, 2000000000, &ServerOptions::faults, &Faults::faultAfter)},
    };
    return rules;
}

const OptionRule* FindOptionRule(const std::string& name) {
    // Only the exact name matches. "--port=80" finds no rule and goes on to be treated as a
    // source's option.
    for (const OptionRule& rule : OptionRules())
        if (name == rule.name) return &rule;
    return nullptr;
}

bool IsSourceOption(const SourceEntry& source, const std::string& name) {
    // The source table holds names without the dashes, so callers cut off the leading "--" first.
    for (const SourceOption& option : source.options)
        if (option.name == name) return true;
    return false;
}

// The number of single-character insertions, deletions and replacements that make a into b.
size_t EditDistance(const std::string& a, const std::string& b) {
    // One row of the usual distance table is enough: before pass i, row[j] is the distance from
    // the first i - 1 characters of a to the first j of b. At the start that is j insertions.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // row[j] is about to be overwritten, but the next column needs the old value as its
            // diagonal. For "prt" and "port" the rows run 0 1 2 3 4, then 1 0 1 2 3, 2 1 1 1 2 and
            // 3 2 2 2 1, so the distance is 1.
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Of the candidates, the one a mistyped `word` most likely meant: at most two edits away and
// fewer than half its length; empty when none is that near.
std::string Nearest(const std::string& word, const std::vector<std::string>& candidates) {
    std::string best;
    // Starting at 3 lets only distances of 0 to 2 through, and the strict comparison below keeps
    // the earlier candidate on a tie.
    size_t bestDistance = 3;
    for (const std::string& candidate : candidates) {
        const size_t distance = EditDistance(word, candidate);
        // The length test keeps short names from matching nearly anything: "demo" may be one edit
        // away (2 < 4) but not two, and "-h" is suggested only for itself.
        if (distance < bestDistance && distance * 2 < candidate.size()) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

// The options of the server and of the chosen source.
std::vector<std::string> AllNames(const SourceEntry& source) {
    std::vector<std::string> names;
    for (const OptionRule& rule : OptionRules()) names.push_back(rule.name);
    // The dashes are put back so that the names compare with what the user typed.
    for (const SourceOption& option : source.options) names.push_back("--" + option.name);
    return names;
}

// The message for an option that neither the server nor the chosen source takes.
std::string UnknownOption(const std::string& name, const SourceEntry& source) {
    // A near spelling among the usable options is tried first; only without one does the search go
    // through the other sources for an option of exactly this name.
    const std::string near = Nearest(name, AllNames(source));
    if (!near.empty()) return "unknown option " + name + "; did you mean " + near + "?";
    std::string owners;
    // The name has its "--" here, because ParseCommandLine calls this only for arguments that
    // start with it; substr(2) relies on that.
    for (const SourceEntry& other : SourceTable())
        if (IsSourceOption(other, name.substr(2))) owners += (owners.empty() ? "" : ", ") + other.name;
    if (!owners.empty())
        return "unknown option " + name + " for the source '" + source.name +
               "' (it is an option of " + owners + ", chosen with --source)";
    return "unknown option " + name + " (for the source '" + source.name + "')";
}

// The message for a --source that names none.
std::string UnknownSource(const std::string& name) {
    std::vector<std::string> names;
    std::string all;
    // One pass gathers the names twice: as a list for Nearest, and joined with commas for the
    // message when none is near.
    for (const SourceEntry& entry : SourceTable()) {
        names.push_back(entry.name);
        all += (all.empty() ? "" : ", ") + entry.name;
    }
    const std::string near = Nearest(name, names);
    return "unknown source '" + name + "'" +
           (near.empty() ? " (the sources: " + all + ")" : "; did you mean " + near + "?");
}

}  // namespace

ServerOptions ParseCommandLine(const std::vector<std::string>& args) {
    ServerOptions o;
    // The source first: which options it takes decides how the rest is read.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--source") o.source = args[i + 1];
    // The last --source given wins, and without one the default stays. A --source with nothing
    // after it is passed over by the loop above and reported as wanting a value by the loop below.
    const SourceEntry* source = FindSource(o.source);
    if (!source) throw OptionError(UnknownSource(o.source));
    bool writersGiven = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const OptionRule* rule = FindOptionRule(a);
        // The server's own rules are looked up first, so a source option with the same name as one
        // of them would never be reached.
        const bool sourceOption = !rule && a.rfind("--", 0) == 0;
        if (!rule && !sourceOption) {
            // "-verbose": an option with one dash short, perhaps.
            const std::string near = a.rfind('-', 0) == 0 ? Nearest(a, AllNames(*source)) : "";
            throw OptionError("unexpected argument '" + a + "'" +
                              (near.empty() ? "" : "; did you mean " + near + "?"));
        }
        if (sourceOption && !IsSourceOption(*source, a.substr(2)))
            throw OptionError(UnknownOption(a, *source));
        std::string value;
        if (sourceOption || rule->takesValue) {
            if (i + 1 >= args.size()) throw OptionError(a + " wants a value");
            // The next argument is taken whatever it looks like: in "--port --verbose" the text
            // "--verbose" becomes the value, and Number refuses it. Advancing i keeps the value
            // from being read as an option.
            value = args[++i];
        }
        if (sourceOption) {
            // The text is stored under the name without dashes and not checked here; the source
            // reads it later, as CommonSettings does with "sim". Giving the option again replaces
            // the value.
            o.sourceSettings.options[a.substr(2)] = value;
            continue;
        }
        // The default entry must go before the first list is applied, and only then: clearing each
        // time would make a second --allow-writes drop the first one's addresses.
        if (a == "--allow-writes" && !writersGiven) {
            o.allowWrites.clear();
            writersGiven = true;
        }
        try {
            rule->apply(value, o);
        } catch (const OptionError& e) {
            // The rules' messages start with what the option wants, or with its name.
            const std::string message = e.what();
            // Number's "wants a number from 0 to 65535, not 'x'" gains "--port " in front, while a
            // message from AddAllowList already begins with the option's name and passes
            // unchanged.
            throw OptionError(message.rfind(a, 0) == 0 ? message : a + " " + message);
        }
    }
    return o;
}

std::string ShortUsage() {
    std::string sources;
    for (const SourceEntry& entry : SourceTable())
        sources += (sources.empty() ? "" : "|") + entry.name;
    return "usage: cockpit-server [--source " + sources +
           "] [OPTION...]; cockpit-server --help lists the options\n";
}

std::string UsageText() {
    // The defaults are written out in this text and not taken from constants such as kDefaultPort,
    // so a changed default has to be changed here too.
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
        "                    (a gauge's knob), as --allow (default 127.0.0.0/8: the gauges\n"
        "                    on this machine; none: nobody)\n"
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
    for (const SourceEntry& entry : SourceTable()) {
        text += "  " + entry.name + ": " + entry.summary + "\n";
        for (const SourceOption& option : entry.options) {
            std::string head = "      --" + option.name + " " + option.argument;
            // Padding to 26 characters lines up the help of the source options: a head of 15 gets
            // 11 spaces. A longer head is left whole, and its help starts further right.
            if (head.size() < 26) head.resize(26, ' ');
            text += head + " " + option.help + "\n";
        }
    }
    return text;
}

}  // namespace server

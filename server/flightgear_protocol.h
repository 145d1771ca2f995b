#pragma once
// What FlightGear's property server sends, taken apart without any I/O: lines, what each line
// is, and the numbers on them. Used by the flightgear source (flightgear_source.h).
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace server {

namespace flightgear {

// Collects received bytes and cuts them into lines ended by "\n" (a "\r" before it is
// dropped). A line longer than kMaxLine without its end is not something the property server
// sends: its bytes are thrown away up to the next end of line and it counts as one junk line.
class LineReader {
public:
    static constexpr size_t kMaxLine = 512;
    struct Line {
        std::string text;
        bool tooLong = false;
    };
    void Add(std::string_view bytes);
    std::optional<Line> Next();
    void Clear();

private:
    std::string pending_;
    bool discarding_ = false;
    std::deque<Line> lines_;
};

// One line from the property server in its interactive mode, the prompt ("/> ") that may
// stand before it taken away:
//   kReply   "PATH = 'VALUE' (TYPE)", the answer to "get PATH"
//   kPush    "PATH=VALUE", a subscribed property that changed
//   kEcho    "subscribe PATH", the property server repeating the command
//   kError   "Error:...", a command it refused ("Error:Tied properties cannot register
//            listeners" for a subscription to a property that cannot be watched)
//   kBlank   nothing but prompts and blanks
//   kJunk    anything else
// A path starts with "/" and holds no blank, quote or "="; VALUE is the text as sent.
struct PropertyLine {
    enum class Kind { kReply, kPush, kEcho, kError, kBlank, kJunk };
    Kind kind = Kind::kJunk;
    std::string path;
    std::string value;
};
PropertyLine ParsePropertyLine(std::string_view line);

// The value of one data-mode reply line: a decimal number (optional sign, digits, fraction,
// exponent) with optional blanks around it; none for anything else, the empty line included.
std::optional<double> ParseValue(std::string_view line);

// The request line for a property: "get <path>\r\n".
std::string GetRequest(std::string_view path);
// The request line that has the property server send the property whenever it changes:
// "subscribe <path>\r\n".
std::string SubscribeRequest(std::string_view path);
// The line that sets a property: "set <path> <value>\r\n", the value in the shortest decimal
// form that reads back as the same double. In data mode the property server answers nothing.
std::string SetRequest(std::string_view path, double value);

}  // namespace flightgear

}  // namespace server

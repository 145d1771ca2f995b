// libFuzzer target: whatever a property server sends, cut into deliveries at points that the
// input chooses, goes through the line reader, the line classifier, the number parser and the
// item conversion without a fault; no line comes out longer than the reader's bound, and a line
// classified as an answer or a push names a path that the line holds, starts with "/" and has
// no blank, quote or "=" in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/sim_items.h"
#include "server/flightgear_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    using server::flightgear::LineReader;
    LineReader reader;
    // The first byte sets the delivery size: 1 to 64 bytes.
    const size_t chunk = 1 + data[0] % 64;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    while (!rest.empty()) {
        const size_t n = rest.size() < chunk ? rest.size() : chunk;
        reader.Add(rest.substr(0, n));
        rest.remove_prefix(n);
        while (auto line = reader.Next()) {
            if (line->text.size() > LineReader::kMaxLine) std::abort();
            if (line->tooLong && !line->text.empty()) std::abort();
            const auto parsed = server::flightgear::ParsePropertyLine(line->text);
            using Kind = server::flightgear::PropertyLine::Kind;
            if (parsed.kind == Kind::kReply || parsed.kind == Kind::kPush) {
                if (parsed.path.empty() || parsed.path[0] != '/' ||
                    parsed.path.find_first_of(" \t'\"=") != std::string::npos ||
                    line->text.find(parsed.path) == std::string::npos ||
                    line->text.find(parsed.value) == std::string::npos)
                    std::abort();
            }
            const auto value = server::flightgear::ParseValue(line->text);
            if (!value) continue;
            for (const server::SimItem& row : server::SimItems()) {
                const auto item = server::SimItemValue(row, row.flightgearScale, *value);
                if (item && (*item < row.minimum || *item > row.maximum)) std::abort();
            }
        }
    }
    return 0;
}

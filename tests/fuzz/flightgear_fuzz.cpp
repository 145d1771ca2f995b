// libFuzzer target: whatever a property server sends, cut into deliveries at points that the
// input chooses, goes through the line reader, the line classifier, the number parser and the
// item conversion without a fault; no line comes out longer than the reader's bound; a line
// classified as an answer or a push names a path that the line holds, starts with "/" and has
// no blank, quote or "=" in it; and every line reads as the reference reading of a plain
// decimal number says (fuzz/number_reference.h: a regular grammar, values from
// std::from_chars), so that "1-2" or "5 ft" is no number at all.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/number_reference.h"
#include "server/sim_items.h"
#include "server/flightgear_protocol.h"

namespace {

// The property server's numbers may have blanks and tabs around them.
std::string WithoutOuterBlanks(std::string_view line) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    return std::string(line);
}

void CheckValue(const std::string& line, std::optional<double> value) {
    const std::optional<fuzzref::FloatReading> expected = fuzzref::Float(WithoutOuterBlanks(line));
    if (!expected) {
        if (value) std::abort();  // text that is no number read as one
        return;
    }
    // A number too small for a double may be refused or read as zero or a subnormal.
    if (expected->underflow && !value) return;
    if (!value || !expected->Matches(*value)) std::abort();
}

}  // namespace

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
            CheckValue(line->text, value);
            if (!value) continue;
            for (const server::SimItem& row : server::SimItems()) {
                const auto item = server::SimItemValue(row, row.flightgearScale, *value);
                if (item && (*item < row.minimum || *item > row.maximum)) std::abort();
            }
        }
    }
    return 0;
}

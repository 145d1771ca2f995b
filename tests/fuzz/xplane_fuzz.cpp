// libFuzzer target: any datagram goes through the RREF reply parser and the item conversion
// without a fault; a datagram it takes is exactly the header and whole pairs, and the request
// built from any path has its fixed size and ends with a zero.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "server/sim_items.h"
#include "server/xplane_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace xp = server::xplane;
    const auto values = xp::ParseRrefReply(std::span<const uint8_t>(data, size));
    if (values) {
        if (size != xp::kHeaderSize + values->size() * xp::kPairSize) std::abort();
        for (const xp::RrefValue& pair : *values)
            for (const server::SimItem& row : server::SimItems()) {
                const auto item = server::SimItemValue(row, row.xplaneScale, pair.value);
                if (item && (*item < row.minimum || *item > row.maximum)) std::abort();
            }
    }
    const std::string request =
        xp::RrefRequest(30, 0, std::string_view(reinterpret_cast<const char*>(data), size));
    if (request.size() != xp::kRequestSize || request.back() != '\0') std::abort();
    return 0;
}

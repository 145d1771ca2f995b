#include "server/xplane_protocol.h"

#include <bit>
#include <cstring>

namespace server {

namespace xplane {

namespace {

void PutInt32(std::string& out, int32_t value) {
    const auto u = static_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((u >> shift) & 0xFF);
}

uint32_t GetUint32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

std::string RrefRequest(int32_t frequency, int32_t index, std::string_view path) {
    std::string request("RREF\0", 5);
    PutInt32(request, frequency);
    PutInt32(request, index);
    const std::string_view kept = path.substr(0, kPathField - 1);
    request += kept;
    request.append(kPathField - kept.size(), '\0');
    return request;
}

std::string DrefRequest(float value, std::string_view path) {
    std::string request("DREF\0", 5);
    PutInt32(request, static_cast<int32_t>(std::bit_cast<uint32_t>(value)));
    const std::string_view kept = path.substr(0, kDrefPathField - 1);
    request += kept;
    request.append(kDrefPathField - kept.size(), '\0');
    return request;
}

std::optional<std::vector<RrefValue>> ParseRrefReply(std::span<const uint8_t> datagram) {
    if (datagram.size() < kHeaderSize || std::memcmp(datagram.data(), "RREF", 4) != 0)
        return std::nullopt;
    const std::span<const uint8_t> body = datagram.subspan(kHeaderSize);
    if (body.size() % kPairSize != 0) return std::nullopt;
    std::vector<RrefValue> values;
    values.reserve(body.size() / kPairSize);
    for (size_t at = 0; at < body.size(); at += kPairSize) {
        values.push_back({static_cast<int32_t>(GetUint32(body.data() + at)),
                          std::bit_cast<float>(GetUint32(body.data() + at + 4))});
    }
    return values;
}

}  // namespace xplane

}  // namespace server

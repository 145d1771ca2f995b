#pragma once
// X-Plane's RREF datagrams, built and taken apart without any I/O. Used by the xplane source
// (xplane_source.h).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace server {

namespace xplane {

constexpr size_t kRequestSize = 413;  // "RREF\0", frequency, index, 400-byte path
constexpr size_t kPathField = 400;
constexpr size_t kHeaderSize = 5;     // "RREF" and one more byte
constexpr size_t kPairSize = 8;

// An RREF request; the path is cut to 399 bytes so that its field always ends with a zero.
std::string RrefRequest(int32_t frequency, int32_t index, std::string_view path);

// A DREF datagram, which sets a dataref: "DREF\0", the value as a little-endian 32-bit float,
// the path in a 500-byte field (cut to 499 bytes, zero-filled): 509 bytes.
constexpr size_t kDrefSize = 509;
constexpr size_t kDrefPathField = 500;
std::string DrefRequest(float value, std::string_view path);

struct RrefValue {
    int32_t index;
    float value;
};

// The pairs of an RREF reply; none when the datagram is not one: shorter than the header,
// a header other than "RREF" and one byte, or a body that is not whole pairs.
std::optional<std::vector<RrefValue>> ParseRrefReply(std::span<const uint8_t> datagram);

}  // namespace xplane

}  // namespace server

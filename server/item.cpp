/*
 * Turns request text into an item, and an item's little-endian bytes into the number that is
 * answered. ParseRequest checks only the form, so the item it returns may still have a size, type
 * or offset that IsServedItem refuses; DecodeItem relies on that second check. ItemValue lays a
 * whole number out as bytes and passes them to DecodeItem, so both ways follow the same sign and
 * range rules.
 */
#include "server/item.h"

#include <limits>

namespace server {

namespace {

// One decimal field: digits only (after an optional minus when allowed), within int32.
bool ParseField(std::string_view text, bool allowMinus, int32_t& value) {
    bool negative = false;
    if (allowMinus && !text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    // Ten digits are enough for 2147483647 and far too few to overflow the int64 sum. Leading
    // zeros count, so "00000000001" is refused.
    if (text.empty() || text.size() > 10) return false;
    int64_t magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        magnitude = magnitude * 10 + (c - '0');
    }
    const int64_t signedValue = negative ? -magnitude : magnitude;
    if (signedValue < std::numeric_limits<int32_t>::min() ||
        signedValue > std::numeric_limits<int32_t>::max())
        return false;
    value = static_cast<int32_t>(signedValue);
    return true;
}

}  // namespace

std::optional<Item> ParseRequest(std::string_view text) {
    const size_t first = text.find(',');
    if (first == std::string_view::npos) return std::nullopt;
    const size_t second = text.find(',', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    Item item;
    if (!ParseField(text.substr(0, first), true, item.offset) ||
        !ParseField(text.substr(first + 1, second - first - 1), false, item.size) ||
        !ParseField(text.substr(second + 1), false, item.type))
        return std::nullopt;
    return item;
}

bool IsServedItem(const Item& item) {
    const bool knownSize = item.size == 1 || item.size == 2 || item.size == 4 || item.size == 8;
    const bool knownType = item.type == kTypeSigned || item.type == kTypeUnsigned;
    return item.offset >= 0 && knownSize && knownType;
}

int64_t DecodeItem(const uint8_t* bytes, const Item& item) {
    uint64_t raw = 0;
    for (int32_t i = 0; i < item.size; ++i) raw |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    const int bits = 8 * item.size;
    if (item.type == kTypeSigned) {
        // A one-byte 0xFE has bit 7 set, so the bits above it are filled and the result is -2. At
        // 64 bits there is nothing to fill, and the shift would be undefined.
        if (bits < 64 && (raw >> (bits - 1)) & 1) raw |= ~uint64_t{0} << bits;
        return static_cast<int64_t>(raw);
    }
    if (raw > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(raw);
}

int64_t ItemValue(int64_t value, const Item& item) {
    uint8_t bytes[8];
    const uint64_t raw = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(raw >> (8 * i));
    return DecodeItem(bytes, item);
}

}  // namespace server

#pragma once
// The items of the query protocol: the request text "offset,size,type", and what the type codes
// make of an item's bytes.
//
// Type codes (the third field of a request):
//   1  signed integer: the item's bytes, little-endian, sign-extended
//   6  unsigned integer: the item's bytes, little-endian, zero-extended; an 8-byte value above
//      9,223,372,036,854,775,807 is answered as that number
// An item is served when its offset is 0 or more, its size is 1, 2, 4 or 8 and its type is 1
// or 6. Any other size or type, and a negative offset, is answered with 0 (and logged once per
// item); such items never reach a source.
#include <cstdint>
#include <optional>
#include <string_view>

#include "server/source.h"

namespace server {

constexpr int32_t kTypeSigned = 1;
constexpr int32_t kTypeUnsigned = 6;

// Parses a request text (without its zero byte): a decimal offset with an optional minus sign,
// a comma, a decimal size, a comma, a decimal type; nothing else, no spaces, each number within
// the signed 32-bit range. None when the text is not of that form.
std::optional<Item> ParseRequest(std::string_view text);

// Whether the server asks a source for the item (see the type codes above).
bool IsServedItem(const Item& item);

// The value of a served item from its `size` bytes, little-endian.
int64_t DecodeItem(const uint8_t* bytes, const Item& item);

// What a simulator that holds `value` in the item's place would answer: the value's low `size`
// bytes, read back with the item's type. For sources that get whole numbers from their peer.
int64_t ItemValue(int64_t value, const Item& item);

}  // namespace server

// libFuzzer target for the bitmap reader, two properties per input:
// - the input as a file: it either decodes into a consistent record or is refused; the
//   sanitizers catch every read outside the input and every overflow;
// - the input as the recipe of a picture: the target writes that picture as a bitmap file of
//   the kind the recipe names (header, depth, palette, masks, row order) and the reader must give
//   back exactly the colours the recipe holds, pixel by pixel.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "helpers/little_endian.h"
#include "render/image.h"

namespace {

// Reads the recipe's bytes in turn; zeros once they run out.
struct Recipe {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint32_t Byte() { return at < size ? data[at++] : 0; }
    uint32_t Word() { return Byte() | Byte() << 8 | Byte() << 16 | Byte() << 24; }
};

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
};

// One channel of a bit-field pixel as the reader must give it: a channel of 8 bits or more
// keeps its 8 highest bits, a narrower one is scaled to 0..255 and rounded.
uint8_t Expected(uint32_t pixel, uint32_t mask) {
    if (mask == 0) return 0;
    int shift = 0, bits = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    while (shift + bits < 32 && ((mask >> (shift + bits)) & 1)) ++bits;
    const uint32_t value = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<uint8_t>(value >> (bits - 8));
    const double max = std::ldexp(1.0, bits) - 1.0;
    return static_cast<uint8_t>(std::lround(value * 255.0 / max));
}

// A contiguous mask of 0 to `room` bits somewhere in the low `room` bits.
uint32_t MaskFrom(Recipe& recipe, int room) {
    const int bits = static_cast<int>(recipe.Byte() % (room + 1));
    if (bits == 0) return 0;
    const int shift = static_cast<int>(recipe.Byte() % (room - bits + 1));
    const uint64_t run = (uint64_t{1} << bits) - 1;
    return static_cast<uint32_t>(run << shift);
}

void CheckGeneratedPicture(const uint8_t* data, size_t size) {
    Recipe recipe{data, size};
    const int kinds[] = {1, 4, 8, 16, 24, 32};
    const int bitCount = kinds[recipe.Byte() % 6];
    const uint32_t headers[] = {12, 40, 52, 56, 108, 124};
    uint32_t header = headers[recipe.Byte() % 6];
    // The core header knows no bit fields and no 16- or 32-bit pixels.
    if (header == 12 && (bitCount == 16 || bitCount == 32)) header = 40;
    const int32_t width = static_cast<int32_t>(recipe.Byte() % 13 + 1);
    const int32_t height = static_cast<int32_t>(recipe.Byte() % 7 + 1);
    const bool topDown = header != 12 && (recipe.Byte() & 1);
    const bool paletted = bitCount <= 8;
    const bool bitFields = (bitCount == 16 || bitCount == 32) && (recipe.Byte() & 1);

    uint32_t masks[3] = {0x7C00u, 0x03E0u, 0x001Fu};
    if (bitCount == 32) {
        masks[0] = 0x00FF0000u;
        masks[1] = 0x0000FF00u;
        masks[2] = 0x000000FFu;
    }
    if (bitFields)
        for (uint32_t& mask : masks) mask = MaskFrom(recipe, bitCount);

    // A palette of 1 to 2^bits named entries (0 in the header: all 2^bits; the core header
    // names none).
    std::vector<Rgb> palette;
    uint32_t colorsUsed = 0;
    if (paletted) {
        const uint32_t most = 1u << bitCount;
        colorsUsed = header == 12 ? 0 : recipe.Byte() % (most + 1);
        palette.resize(colorsUsed == 0 ? most : colorsUsed);
        for (Rgb& c : palette)
            c = {uint8_t(recipe.Byte()), uint8_t(recipe.Byte()), uint8_t(recipe.Byte())};
    }

    // The pixels, top row first as the picture is seen, and what each must decode to.
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
    std::vector<Rgb> expected(pixels.size());
    for (size_t i = 0; i < pixels.size(); ++i) {
        uint32_t& p = pixels[i];
        Rgb& e = expected[i];
        if (paletted) {
            p = recipe.Byte() & ((1u << bitCount) - 1);
            if (p < palette.size()) e = palette[p];  // beyond the palette: black
        } else if (bitCount == 24) {
            p = recipe.Word() & 0xFFFFFF;
            e = {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)};
        } else {
            p = bitCount == 16 ? recipe.Word() & 0xFFFF : recipe.Word();
            e = {Expected(p, masks[0]), Expected(p, masks[1]), Expected(p, masks[2])};
        }
    }

    // The file.
    std::vector<uint8_t> info;
    Put32(info, header);
    if (header == 12) {
        Put16(info, static_cast<uint32_t>(width));
        Put16(info, static_cast<uint32_t>(height));
        Put16(info, 1);
        Put16(info, static_cast<uint32_t>(bitCount));
    } else {
        Put32(info, static_cast<uint32_t>(width));
        Put32(info, static_cast<uint32_t>(topDown ? -height : height));
        Put16(info, 1);
        Put16(info, static_cast<uint32_t>(bitCount));
        Put32(info, bitFields ? 3 : 0);
        Put32(info, 0);  // image size: may be 0 for uncompressed rows
        Put32(info, 2835);
        Put32(info, 2835);
        Put32(info, colorsUsed);
        Put32(info, 0);
        // Longer headers hold the masks themselves; after a 40-byte one they follow it.
        for (int i = 0; header > 40 && i < 3; ++i) Put32(info, bitFields ? masks[i] : 0);
        info.resize(header, 0);
        if (header == 40 && bitFields)
            for (uint32_t mask : masks) Put32(info, mask);
    }
    for (const Rgb& c : palette) {
        info.push_back(c.b);
        info.push_back(c.g);
        info.push_back(c.r);
        if (header != 12) info.push_back(0);
    }
    std::vector<uint8_t> rows;
    for (int32_t stored = 0; stored < height; ++stored) {
        // Bottom-up files store the bottom row first.
        const int32_t y = topDown ? stored : height - 1 - stored;
        const size_t start = rows.size();
        uint32_t bitBuffer = 0;
        int bitsHeld = 0;
        for (int32_t x = 0; x < width; ++x) {
            const uint32_t p = pixels[static_cast<size_t>(y) * width + x];
            if (paletted) {
                bitBuffer = bitBuffer << bitCount | p;
                bitsHeld += bitCount;
                if (bitsHeld == 8) {
                    rows.push_back(static_cast<uint8_t>(bitBuffer));
                    bitBuffer = 0;
                    bitsHeld = 0;
                }
            } else {
                for (int byte = 0; byte < bitCount / 8; ++byte)
                    rows.push_back(static_cast<uint8_t>(p >> (8 * byte)));
            }
        }
        if (bitsHeld > 0) rows.push_back(static_cast<uint8_t>(bitBuffer << (8 - bitsHeld)));
        while ((rows.size() - start) % 4 != 0) rows.push_back(0);
    }
    std::vector<uint8_t> file = {'B', 'M'};
    const uint32_t offset = static_cast<uint32_t>(14 + info.size());
    Put32(file, static_cast<uint32_t>(offset + rows.size()));
    Put32(file, 0);
    Put32(file, offset);
    file.insert(file.end(), info.begin(), info.end());
    file.insert(file.end(), rows.begin(), rows.end());

    Bitmap image;
    if (!DecodeBitmap(file.data(), file.size(), image)) std::abort();  // a well-formed file
    if (image.width != width || image.height != height) std::abort();
    const size_t stride = BitmapRowStride(width);
    for (int32_t y = 0; y < height; ++y) {
        // The record holds the bottom row first.
        const uint8_t* row = image.rgb.data() + stride * static_cast<size_t>(height - 1 - y);
        for (int32_t x = 0; x < width; ++x) {
            const Rgb& e = expected[static_cast<size_t>(y) * width + x];
            if (row[3 * x] != e.r || row[3 * x + 1] != e.g || row[3 * x + 2] != e.b) std::abort();
        }
        for (size_t pad = 3 * static_cast<size_t>(width); pad < stride; ++pad)
            if (row[pad] != 0) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bitmap image;
    if (DecodeBitmap(data, size, image)) {
        const bool consistent =
            image.width >= 1 && image.height >= 1 && image.width <= kMaxBitmapSide &&
            image.height <= kMaxBitmapSide &&
            image.rgb.size() == BitmapRowStride(image.width) * static_cast<size_t>(image.height);
        if (!consistent) std::abort();
    }
    CheckGeneratedPicture(data, size);
    return 0;
}

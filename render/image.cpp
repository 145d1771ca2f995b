#include "render/image.h"

#include <cstddef>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;
constexpr uint32_t kBiAlphaBitfields = 6;
constexpr size_t kFileHeaderSize = 14;
constexpr size_t kMaxFileSize = size_t{256} << 20;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Assembling single bytes works at any alignment and on any host byte order. Each byte is widened
// first, as shifting a promoted int by 24 could reach its sign bit.
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// One colour channel described by a bit mask: its position and width, and the value scaled to
// 8 bits.
struct Channel {
    uint32_t mask = 0;
    int shift = 0;
    int bits = 0;

    // Finds the lowest run of set bits: 0x07E0 gives shift 5 and 6 bits. A zero mask returns early
    // because the search for a set bit would never end properly.
    explicit Channel(uint32_t m) : mask(m) {
        if (mask == 0) return;
        while (((mask >> shift) & 1u) == 0) ++shift;
        while (shift + bits < 32 && ((mask >> (shift + bits)) & 1u) != 0) ++bits;
    }
    // A mask with holes (bits set above its first run) is not a channel we can read.
    bool Valid() const {
        if (mask == 0) return true;
        // A full 32-bit run is handled apart, since shifting a 32-bit value by 32 is undefined.
        // For mask 0x0505 the run is just 1, which differs from the mask, so it is refused.
        const uint32_t run = bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1u) << shift;
        return run == mask;
    }
    uint8_t Of(uint32_t pixel) const {
        if (mask == 0) return 0;
        const uint32_t v = (pixel & mask) >> shift;
        // Wide channels keep their top 8 bits: 1023 of a 10-bit channel becomes 255. Narrow ones
        // are scaled with rounding below: 16 of a 5-bit channel gives (4080 + 15) / 31 = 132.
        if (bits >= 8) return static_cast<uint8_t>(v >> (bits - 8));
        const uint32_t max = (1u << bits) - 1u;
        return static_cast<uint8_t>((v * 255u + max / 2) / max);
    }
};

// What the file and info headers say, checked: a size that we read, one plane, a known depth.
struct BitmapLayout {
    int64_t width = 0;
    int64_t height = 0;
    bool topDown = false;
    uint32_t bitCount = 0;
    uint32_t compression = kBiRgb;
    uint32_t colorsUsed = 0;
    uint32_t infoSize = 0;
    uint32_t pixelOffset = 0;
    size_t paletteEntrySize = 4;
    size_t paletteStart = 0;  // just past the info header, and past masks that follow it

    bool Paletted() const { return bitCount == 1 || bitCount == 4 || bitCount == 8; }
};

// The palette: as many entries as the header names (all 2^bits when it names none), of which at
// most 2^bits can be used; red, green, blue each.
struct Palette {
    uint8_t entries[256][3] = {};
    size_t count = 0;
};

bool ReadLayout(const uint8_t* data, size_t size, BitmapLayout& layout) {
    if (data == nullptr || size < kFileHeaderSize + 12) return false;
    if (data[0] != 'B' || data[1] != 'M') return false;
    layout.pixelOffset = Le32(data + 10);
    const uint8_t* info = data + kFileHeaderSize;
    layout.infoSize = Le32(info);
    const uint32_t infoSize = layout.infoSize;
    if (infoSize != 12 && infoSize != 40 && infoSize != 52 && infoSize != 56 && infoSize != 108 &&
        infoSize != 124)
        return false;
    if (size < kFileHeaderSize + infoSize) return false;
    layout.paletteStart = kFileHeaderSize + infoSize;

    uint32_t planes = 0;
    if (infoSize == 12) {
        layout.width = Le16(info + 4);
        layout.height = Le16(info + 6);
        planes = Le16(info + 8);
        layout.bitCount = Le16(info + 10);
        layout.paletteEntrySize = 3;
    } else {
        layout.width = static_cast<int32_t>(Le32(info + 4));
        layout.height = static_cast<int32_t>(Le32(info + 8));
        planes = Le16(info + 12);
        layout.bitCount = Le16(info + 14);
        layout.compression = Le32(info + 16);
        layout.colorsUsed = Le32(info + 32);
    }
    if (planes != 1) return false;
    layout.topDown = layout.height < 0;
    if (layout.topDown) layout.height = -layout.height;
    const int64_t width = layout.width, height = layout.height;
    if (width < 1 || height < 1 || width > kMaxBitmapSide || height > kMaxBitmapSide) return false;
    if (width * height > kMaxBitmapPixels) return false;
    const uint32_t bits = layout.bitCount;
    return layout.Paletted() || bits == 16 || bits == 24 || bits == 32;
}

// The red, green and blue masks of 16- and 32-bit pixels: from the file for bit fields (after a
// 40-byte header, or inside a longer one), else the depth's default. False for a compression we
// do not read and for masks that are no channels.
bool ReadMasks(const uint8_t* data, size_t size, BitmapLayout& layout, uint32_t (&masks)[3]) {
    masks[0] = 0x7C00u;  // 16-bit default: 5-5-5
    masks[1] = 0x03E0u;
    masks[2] = 0x001Fu;
    if (layout.compression == kBiBitfields || layout.compression == kBiAlphaBitfields) {
        if (layout.bitCount != 16 && layout.bitCount != 32) return false;
        if (layout.infoSize == 40) {
            // The masks follow the header.
            const size_t extra = layout.compression == kBiAlphaBitfields ? 16 : 12;
            if (size < layout.paletteStart + extra) return false;
            for (int i = 0; i < 3; ++i) masks[i] = Le32(data + layout.paletteStart + 4 * i);
            layout.paletteStart += extra;
        } else {
            const uint8_t* info = data + kFileHeaderSize;
            for (int i = 0; i < 3; ++i) masks[i] = Le32(info + 40 + 4 * i);
        }
    } else if (layout.compression != kBiRgb) {
        return false;
    } else if (layout.bitCount == 32) {
        masks[0] = 0x00FF0000u;
        masks[1] = 0x0000FF00u;
        masks[2] = 0x000000FFu;
    }
    return Channel(masks[0]).Valid() && Channel(masks[1]).Valid() && Channel(masks[2]).Valid();
}

bool ReadPalette(const uint8_t* data, size_t size, const BitmapLayout& layout, Palette& palette) {
    if (!layout.Paletted()) return true;
    const size_t maxEntries = size_t{1} << layout.bitCount;
    palette.count = layout.colorsUsed == 0 || layout.colorsUsed > maxEntries ? maxEntries
                                                                              : layout.colorsUsed;
    if (layout.paletteStart + palette.count * layout.paletteEntrySize > size) return false;
    for (size_t i = 0; i < palette.count; ++i) {
        const uint8_t* e = data + layout.paletteStart + i * layout.paletteEntrySize;
        palette.entries[i][0] = e[2];
        palette.entries[i][1] = e[1];
        palette.entries[i][2] = e[0];
    }
    return true;
}

// The bytes of one source row, padded to 4 bytes; the last row may lack its padding.
size_t SourceStride(const BitmapLayout& layout) {
    return (static_cast<size_t>(layout.width) * layout.bitCount + 31) / 32 * 4;
}

// True when every pixel row lies inside the file, after the palette.
bool RowsFit(size_t size, const BitmapLayout& layout) {
    const size_t lastRowBytes = (static_cast<size_t>(layout.width) * layout.bitCount + 7) / 8;
    if (layout.pixelOffset < layout.paletteStart || layout.pixelOffset > size) return false;
    const size_t needed = SourceStride(layout) * static_cast<size_t>(layout.height - 1) + lastRowBytes;
    return size - layout.pixelOffset >= needed;
}

// One source row into RGB: palette indices, BGR triples, or masked 16- and 32-bit pixels.
void DecodeRow(const uint8_t* src, const BitmapLayout& layout, const Palette& palette,
               const Channel (&channels)[3], uint8_t* dst) {
    const uint32_t bitCount = layout.bitCount;
    for (int64_t x = 0; x < layout.width; ++x, dst += 3) {
        if (layout.Paletted()) {
            const size_t bitPos = static_cast<size_t>(x) * bitCount;
            const uint8_t byte = src[bitPos / 8];
            const unsigned index =
                (byte >> (8 - bitCount - static_cast<int>(bitPos % 8))) & ((1u << bitCount) - 1u);
            // An index beyond the palette names no colour: black.
            if (index < palette.count) {
                dst[0] = palette.entries[index][0];
                dst[1] = palette.entries[index][1];
                dst[2] = palette.entries[index][2];
            }
        } else if (bitCount == 24) {
            const uint8_t* p = src + x * 3;
            dst[0] = p[2];
            dst[1] = p[1];
            dst[2] = p[0];
        } else {
            const uint32_t pixel = bitCount == 16 ? Le16(src + x * 2) : Le32(src + x * 4);
            for (int c = 0; c < 3; ++c) dst[c] = channels[c].Of(pixel);
        }
    }
}

}  // namespace

// Rounds three bytes per pixel up to a multiple of 4: width 5 needs 15 bytes and gets 16. The
// width must not be negative, as the cast would wrap it.
size_t BitmapRowStride(int32_t width) {
    return (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
}

bool DecodeBitmap(const uint8_t* data, size_t size, Bitmap& out) {
    BitmapLayout layout;
    uint32_t masks[3] = {};
    Palette palette;
    if (!ReadLayout(data, size, layout) || !ReadMasks(data, size, layout, masks) ||
        !ReadPalette(data, size, layout, palette) || !RowsFit(size, layout))
        return false;
    const Channel channels[3] = {Channel(masks[0]), Channel(masks[1]), Channel(masks[2])};

    Bitmap image;
    image.width = static_cast<int32_t>(layout.width);
    image.height = static_cast<int32_t>(layout.height);
    const size_t stride = BitmapRowStride(image.width);
    const size_t sourceStride = SourceStride(layout);
    image.rgb.assign(stride * static_cast<size_t>(layout.height), 0);
    for (int64_t row = 0; row < layout.height; ++row) {
        // Rows are delivered bottom first: source row `row` of a bottom-up file is output
        // row `row`; of a top-down file it is output row height-1-row.
        const int64_t outRow = layout.topDown ? layout.height - 1 - row : row;
        DecodeRow(data + layout.pixelOffset + sourceStride * static_cast<size_t>(row), layout,
                  palette, channels, image.rgb.data() + stride * static_cast<size_t>(outRow));
    }
    out = std::move(image);
    return true;
}

bool LoadBitmapFile(const std::string& path, Bitmap& out) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return false;
    std::vector<uint8_t> bytes;
    // Room for the whole file at once: grown by doubling instead, the vector would hold up to
    // twice the file's size, and three times while a reallocation copies it.
    if (std::fseek(file.get(), 0, SEEK_END) == 0) {
        const long size = std::ftell(file.get());
        if (size > 0 && static_cast<unsigned long>(size) <= kMaxFileSize)
            bytes.reserve(static_cast<size_t>(size));
        std::rewind(file.get());
    }
    // The block comes from the heap: 64 KB is all the stack the browser build has (its
    // compiler's default), and a block that size on the stack overran it.
    std::vector<uint8_t> chunk(65536);
    size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), file.get())) > 0) {
        if (bytes.size() + n > kMaxFileSize) return false;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
    }
    if (std::ferror(file.get())) return false;
    return DecodeBitmap(bytes.data(), bytes.size(), out);
}

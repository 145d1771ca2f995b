/*
 * Turns a Windows bitmap, paletted or with 16, 24 or 32 bits per pixel, into padded 8-bit RGB
 * rows. LoadBitmapFile gathers the file's bytes and hands them to DecodeBitmap, which checks the
 * headers, prepares the colour masks and palette, checks that the pixel data fits in the buffer
 * and only then converts row by row. Sizes are compared with the buffer before the bytes they
 * cover are read. The result is assigned at the very end, so a false return leaves the caller's
 * bitmap as it was.
 */
#include "render/image.h"

#include <cstdio>
#include <memory>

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

}  // namespace

// Rounds three bytes per pixel up to a multiple of 4: width 5 needs 15 bytes and gets 16. The
// width must not be negative, as the cast would wrap it.
size_t BitmapRowStride(int32_t width) {
    return (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
}

bool DecodeBitmap(const uint8_t* data, size_t size, Bitmap& out) {
    // 26 bytes hold the file header and the smallest info header, which covers the fixed reads up
    // to the header size field.
    if (data == nullptr || size < kFileHeaderSize + 12) return false;
    if (data[0] != 'B' || data[1] != 'M') return false;
    const uint32_t pixelOffset = Le32(data + 10);
    const uint8_t* info = data + kFileHeaderSize;
    const uint32_t infoSize = Le32(info);
    if (infoSize != 12 && infoSize != 40 && infoSize != 52 && infoSize != 56 && infoSize != 108 &&
        infoSize != 124)
        return false;
    if (size < kFileHeaderSize + infoSize) return false;

    int64_t width = 0;
    int64_t height = 0;
    uint32_t planes = 0;
    uint32_t bitCount = 0;
    uint32_t compression = kBiRgb;
    uint32_t colorsUsed = 0;
    size_t paletteEntrySize = 4;
    size_t paletteStart = kFileHeaderSize + infoSize;
    uint32_t masks[3] = {0x7C00u, 0x03E0u, 0x001Fu};  // 16-bit default: 5-5-5
    if (infoSize == 12) {
        // The 12-byte header has unsigned 16-bit sides, so such a file is never top-down, and its
        // palette entries have no fourth byte.
        width = Le16(info + 4);
        height = Le16(info + 6);
        planes = Le16(info + 8);
        bitCount = Le16(info + 10);
        paletteEntrySize = 3;
    } else {
        // Going through int32_t keeps the sign, and the 64-bit variable lets even the lowest
        // 32-bit height be negated below without overflow.
        width = static_cast<int32_t>(Le32(info + 4));
        height = static_cast<int32_t>(Le32(info + 8));
        planes = Le16(info + 12);
        bitCount = Le16(info + 14);
        compression = Le32(info + 16);
        colorsUsed = Le32(info + 32);
    }
    if (planes != 1) return false;
    const bool topDown = height < 0;
    if (topDown) height = -height;
    if (width < 1 || height < 1 || width > kMaxBitmapSide || height > kMaxBitmapSide) return false;
    if (width * height > kMaxBitmapPixels) return false;

    const bool paletted = bitCount == 1 || bitCount == 4 || bitCount == 8;
    if (!paletted && bitCount != 16 && bitCount != 24 && bitCount != 32) return false;
    if (compression == kBiBitfields || compression == kBiAlphaBitfields) {
        if (bitCount != 16 && bitCount != 32) return false;
        if (infoSize == 40) {
            // The masks follow the header.
            const size_t extra = compression == kBiAlphaBitfields ? 16 : 12;
            if (size < paletteStart + extra) return false;
            for (int i = 0; i < 3; ++i) masks[i] = Le32(data + paletteStart + 4 * i);
            paletteStart += extra;
        } else {
            // Longer headers contain the masks themselves, so the palette start stays put. The
            // alpha mask is not read in either layout.
            for (int i = 0; i < 3; ++i) masks[i] = Le32(info + 40 + 4 * i);
        }
    } else if (compression != kBiRgb) {
        return false;
    } else if (bitCount == 32) {
        masks[0] = 0x00FF0000u;
        masks[1] = 0x0000FF00u;
        masks[2] = 0x000000FFu;
    }
    const Channel red(masks[0]), green(masks[1]), blue(masks[2]);
    if (!red.Valid() || !green.Valid() || !blue.Valid()) return false;

    // The palette: as many entries as the header names (all 2^bits when it names none), of
    // which at most 2^bits can be used.
    uint8_t palette[256][3] = {};
    size_t paletteCount = 0;
    if (paletted) {
        const size_t maxEntries = size_t{1} << bitCount;
        // A 4-bit file that names 0 or 20 colours is read as having 16.
        paletteCount = colorsUsed == 0 || colorsUsed > maxEntries ? maxEntries : colorsUsed;
        if (paletteStart + paletteCount * paletteEntrySize > size) return false;
        for (size_t i = 0; i < paletteCount; ++i) {
            const uint8_t* e = data + paletteStart + i * paletteEntrySize;
            // Entries are stored blue, green, red; the output is red, green, blue.
            palette[i][0] = e[2];
            palette[i][1] = e[1];
            palette[i][2] = e[0];
        }
    }

    // The pixel rows: each padded to 4 bytes; the last row may lack its padding.
    const size_t sourceStride = (static_cast<size_t>(width) * bitCount + 31) / 32 * 4;
    const size_t lastRowBytes = (static_cast<size_t>(width) * bitCount + 7) / 8;
    // The upper bound also keeps the unsigned subtraction below from wrapping.
    if (pixelOffset < paletteStart || pixelOffset > size) return false;
    const size_t needed = sourceStride * static_cast<size_t>(height - 1) + lastRowBytes;
    if (size - pixelOffset < needed) return false;

    Bitmap image;
    image.width = static_cast<int32_t>(width);
    image.height = static_cast<int32_t>(height);
    const size_t stride = BitmapRowStride(image.width);
    // Filling with zeros also sets the row padding and any pixel whose palette index is out of
    // range.
    image.rgb.assign(stride * static_cast<size_t>(height), 0);
    for (int64_t row = 0; row < height; ++row) {
        // Rows are delivered bottom first: source row `row` of a bottom-up file is output
        // row `row`; of a top-down file it is output row height-1-row.
        const uint8_t* src = data + pixelOffset + sourceStride * static_cast<size_t>(row);
        const int64_t outRow = topDown ? height - 1 - row : row;
        uint8_t* dst = image.rgb.data() + stride * static_cast<size_t>(outRow);
        for (int64_t x = 0; x < width; ++x, dst += 3) {
            if (paletted) {
                // The leftmost pixel sits in the highest bits: at 4 bits, byte 0x2F holds index 2,
                // then 15.
                const size_t bitPos = static_cast<size_t>(x) * bitCount;
                const uint8_t byte = src[bitPos / 8];
                const unsigned index =
                    (byte >> (8 - bitCount - static_cast<int>(bitPos % 8))) & ((1u << bitCount) - 1u);
                // An index beyond the palette names no colour: black.
                if (index < paletteCount) {
                    dst[0] = palette[index][0];
                    dst[1] = palette[index][1];
                    dst[2] = palette[index][2];
                }
            } else if (bitCount == 24) {
                const uint8_t* p = src + x * 3;
                dst[0] = p[2];
                dst[1] = p[1];
                dst[2] = p[0];
            } else {
                const uint32_t pixel =
                    bitCount == 16 ? Le16(src + x * 2) : Le32(src + x * 4);
                dst[0] = red.Of(pixel);
                dst[1] = green.Of(pixel);
                dst[2] = blue.Of(pixel);
            }
        }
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
        // The size found here only guides the reservation. If seeking or telling fails, the loop
        // below still reads what it can and enforces the limit itself.
        const long size = std::ftell(file.get());
        if (size > 0 && static_cast<unsigned long>(size) <= kMaxFileSize)
            bytes.reserve(static_cast<size_t>(size));
        // Back to the start, or the loop would read from the end and find nothing.
        std::rewind(file.get());
    }
    uint8_t chunk[65536];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
        if (bytes.size() + n > kMaxFileSize) return false;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    // fread returns 0 both at the end and on an error; only this check keeps a partly read file
    // from being decoded.
    if (std::ferror(file.get())) return false;
    // An empty file arrives here with size 0 and fails the first size check.
    return DecodeBitmap(bytes.data(), bytes.size(), out);
}

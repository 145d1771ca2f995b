/*
 * Builds bitmap files in memory from a description of their fields, decodes them and compares the
 * result with RGB bytes written out by hand. BmpSpec writes whatever its fields say, so one
 * builder yields both good files and broken ones: a test usually starts from Rgb24Spec, changes a
 * few fields and passes the built bytes to Decode. The decoded rows run bottom first and are
 * padded to multiples of four bytes. A refused file must leave the picture record untouched. The
 * last test takes the same bytes through a file on disk and LoadGaugeImage.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "render/image.h"
#include "render/gauge.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the low byte first and drops everything above 16 bits.
void Put16(Bytes& b, uint32_t v) {
    b.push_back(v & 0xFF);
    b.push_back((v >> 8) & 0xFF);
}
// The low half goes first, so a height of -2, cast to unsigned, is stored as FE FF FF FF.
void Put32(Bytes& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// A bitmap file as a writer would make it; the fields can be set to anything.
struct BmpSpec {
    // The size also selects the layout: 12 gives the short header with 16-bit sides and three-byte
    // palette entries, and any other value gives the 40-byte fields, followed by masks.
    uint32_t headerSize = 40;
    int32_t width = 0;
    int32_t height = 0;
    uint16_t planes = 1;
    uint16_t bitCount = 24;
    uint32_t compression = 0;
    uint32_t colorsUsed = 0;
    std::vector<uint32_t> masks;     // after a 40-byte header, or inside a longer one
    std::vector<uint32_t> palette;   // 0x00RRGGBB
    std::vector<Bytes> rows;         // stored rows, first stored first, without padding
    int64_t pixelOffsetShift = 0;    // moves the pixel offset from where the data starts
    bool padLastRow = true;

    Bytes Build() const {
        Bytes info;
        Put32(info, headerSize);
        if (headerSize == 12) {
            Put16(info, static_cast<uint32_t>(width));
            Put16(info, static_cast<uint32_t>(height));
            Put16(info, planes);
            Put16(info, bitCount);
        } else {
            Put32(info, static_cast<uint32_t>(width));
            Put32(info, static_cast<uint32_t>(height));
            Put16(info, planes);
            Put16(info, bitCount);
            Put32(info, compression);
            Put32(info, 0);
            Put32(info, 2835);
            Put32(info, 2835);
            Put32(info, colorsUsed);
            Put32(info, 0);
            if (headerSize > 40) {
                // Here the masks are part of the header: four of them, absent ones as zero, bring
                // it to 56 bytes, and the resize fills the rest with zeros up to the stated size.
                for (size_t i = 0; i < 4; ++i) Put32(info, i < masks.size() ? masks[i] : 0);
                info.resize(headerSize, 0);
            } else {
                // Behind a 40-byte header the masks are extra data. Three of them add 12 bytes,
                // which moves the pixels from offset 54 to 66.
                for (const uint32_t m : masks) Put32(info, m);
            }
        }
        for (const uint32_t c : palette) {
            // Palette entries are stored blue, green, red. The fourth byte is left out with the
            // 12-byte header.
            info.push_back(c & 0xFF);
            info.push_back((c >> 8) & 0xFF);
            info.push_back((c >> 16) & 0xFF);
            if (headerSize != 12) info.push_back(0);
        }
        Bytes pixels;
        for (size_t r = 0; r < rows.size(); ++r) {
            pixels.insert(pixels.end(), rows[r].begin(), rows[r].end());
            // The total can be tested in place of the row length because each earlier row already
            // ended on a multiple of four. Two rows of 9 bytes give 24 bytes, or 21 when the last
            // row stays unpadded.
            if (padLastRow || r + 1 < rows.size())
                while (pixels.size() % 4 != 0) pixels.push_back(0);
        }
        Bytes file{'B', 'M'};
        // 14 is the size of the file header. A plain 24-bit file has its pixels at 14 + 40 = 54,
        // and a shift of -20 makes the header claim 34. The data itself does not move.
        const uint32_t offset = static_cast<uint32_t>(14 + info.size() + pixelOffsetShift);
        Put32(file, static_cast<uint32_t>(14 + info.size() + pixels.size()));
        Put32(file, 0);
        Put32(file, offset);
        file.insert(file.end(), info.begin(), info.end());
        file.insert(file.end(), pixels.begin(), pixels.end());
        return file;
    }
};

bool Decode(const Bytes& file, Bitmap& out) {
    return DecodeBitmap(file.data(), file.size(), out);
}

// The record of a 3 × 2 picture: bottom row red, green, blue; top row white, black, grey.
// Rows of 9 bytes padded to 12, bottom row first.
const Bytes kExpected3x2 = {255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0,
                            255, 255, 255, 0, 0, 0, 128, 128, 128, 0, 0, 0};

BmpSpec Rgb24Spec() {
    BmpSpec s;
    s.width = 3;
    s.height = 2;
    // Pixels are stored blue first, so 0, 0, 255 is red. The height is positive, so the first row
    // is the bottom one. Build adds the padding.
    s.rows = {{0, 0, 255, 0, 255, 0, 255, 0, 0}, {255, 255, 255, 0, 0, 0, 128, 128, 128}};
    return s;
}

// Each case stores the same 3 × 2 picture in another format, so one expected block serves them
// all.
TEST(BitmapDecoder, DeliversRgbRowsBottomFirstForEveryPixelFormat) {
    std::vector<std::pair<std::string, BmpSpec>> cases;
    cases.emplace_back("24-bit bottom-up", Rgb24Spec());
    {
        BmpSpec s = Rgb24Spec();  // top-down: the top row is stored first
        s.height = -2;
        std::swap(s.rows[0], s.rows[1]);
        cases.emplace_back("24-bit top-down", s);
    }
    {
        BmpSpec s = Rgb24Spec();
        s.padLastRow = false;
        cases.emplace_back("24-bit without the last row's padding", s);
    }
    {
        BmpSpec s = Rgb24Spec();
        s.bitCount = 32;  // BGRX
        // The fourth byte of each pixel is filler with a value other than zero, so it would show
        // if it leaked into the result.
        s.rows = {{0, 0, 255, 9, 0, 255, 0, 9, 255, 0, 0, 9},
                  {255, 255, 255, 9, 0, 0, 0, 9, 128, 128, 128, 9}};
        cases.emplace_back("32-bit", s);
        s.compression = 3;  // bit fields, here RGBX in memory order
        s.masks = {0x000000FF, 0x0000FF00, 0x00FF0000};
        s.rows = {{255, 0, 0, 7, 0, 255, 0, 7, 0, 0, 255, 7},
                  {255, 255, 255, 7, 0, 0, 0, 7, 128, 128, 128, 7}};
        cases.emplace_back("32-bit bit fields after the header", s);
        // Only the header size changes: the same masks now lie inside the header, and the pixel
        // rows stay as they are.
        s.headerSize = 124;
        cases.emplace_back("32-bit bit fields in a V5 header", s);
    }
    {
        BmpSpec s = Rgb24Spec();
        s.bitCount = 16;  // 5-5-5: 0x7C00 red; grey 16 of 31 is 132, so use full/zero only
        // The words are stored low byte first: 0x7C00 as 00 7C, then 0x03E0 for green and 0x001F
        // for blue. The grey pixel is stored as black.
        s.rows = {{0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00}, {0xFF, 0x7F, 0x00, 0x00, 0x00, 0x00}};
        cases.emplace_back("16-bit 5-5-5", s);
        s.compression = 3;
        s.masks = {0xF800, 0x07E0, 0x001F};
        s.rows = {{0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00}, {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}};
        cases.emplace_back("16-bit 5-6-5", s);
    }
    {
        BmpSpec s = Rgb24Spec();
        s.bitCount = 8;
        s.palette = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x000000, 0x808080};
        s.colorsUsed = 6;
        s.rows = {{0, 1, 2}, {3, 4, 5}};
        cases.emplace_back("8-bit palette", s);
        s.headerSize = 12;
        s.colorsUsed = 0;
        // The 12-byte header has no field for the number of colours, so an 8-bit picture needs all
        // 256 entries, here 768 bytes.
        s.palette.resize(256, 0);
        cases.emplace_back("8-bit palette, core header", s);
    }
    {
        BmpSpec s = Rgb24Spec();
        s.bitCount = 4;
        s.palette = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF, 0x000000, 0x808080};
        s.colorsUsed = 6;
        // The high half of each byte is the left pixel: 01 20 gives the indices 0, 1, 2 and one
        // unused half.
        s.rows = {{0x01, 0x20}, {0x34, 0x50}};
        cases.emplace_back("4-bit palette", s);
    }
    for (auto& [name, spec] : cases) {
        SCOPED_TRACE(name);
        Bitmap image;
        ASSERT_TRUE(Decode(spec.Build(), image));
        EXPECT_EQ(image.width, 3);
        EXPECT_EQ(image.height, 2);
        Bytes expected = kExpected3x2;
        // Clears the grey pixel, which the 16-bit rows store as black: the top row starts at byte
        // 12 and its third pixel at 12 + 6 = 18.
        if (name.rfind("16-bit", 0) == 0) expected[18] = expected[19] = expected[20] = 0;
        EXPECT_EQ(image.rgb, expected);
    }
}

TEST(BitmapDecoder, OneBitPicturesAndIndicesBeyondThePalette) {
    BmpSpec s;
    s.width = 10;  // two bytes per row: bits 1011001110 then padding
    s.height = 1;
    s.bitCount = 1;
    s.palette = {0x000000, 0xFFFFFF};
    // The highest bit is the leftmost pixel: 0xB3 is 10110011 and 0x80 supplies the last two, 1
    // and 0.
    s.rows = {{0xB3, 0x80}};
    Bitmap image;
    ASSERT_TRUE(Decode(s.Build(), image));
    ASSERT_EQ(image.rgb.size(), 32u);  // 30 bytes padded to 32
    const int bits[] = {1, 0, 1, 1, 0, 0, 1, 1, 1, 0};
    for (int x = 0; x < 10; ++x) EXPECT_EQ(image.rgb[x * 3], bits[x] ? 255 : 0) << x;

    BmpSpec p = Rgb24Spec();  // index 7 with a palette of 6 names no colour: black
    p.bitCount = 8;
    p.palette = {0x111111, 0x222222, 0x333333, 0x444444, 0x555555, 0x666666};
    p.colorsUsed = 6;
    p.rows = {{7, 0, 0}, {0, 0, 0}};
    ASSERT_TRUE(Decode(p.Build(), image));
    EXPECT_EQ(image.rgb[0], 0);
    EXPECT_EQ(image.rgb[3], 0x11);
}

TEST(BitmapDecoder, RefusesEveryMalformedOrUnsupportedFile) {
    std::vector<std::pair<std::string, Bytes>> cases;
    auto spec = [&](const std::string& name, auto change) {
        BmpSpec s = Rgb24Spec();
        change(s);
        cases.emplace_back(name, s.Build());
    };
    cases.emplace_back("empty", Bytes{});
    cases.emplace_back("only a file header", Bytes(14, 0));
    {
        Bytes b = Rgb24Spec().Build();
        b[0] = 'M';
        cases.emplace_back("wrong magic", b);
        Bytes t = Rgb24Spec().Build();
        t.resize(t.size() - 4);  // the padding (3 bytes) and one byte of the last pixel
        cases.emplace_back("pixel data one byte short", t);
        // 40 bytes hold the file header and only 26 of the 40 header bytes that follow it.
        t.resize(40);
        cases.emplace_back("header cut off", t);
    }
    spec("unknown header size", [](BmpSpec& s) { s.headerSize = 64; });
    spec("two planes", [](BmpSpec& s) { s.planes = 2; });
    spec("zero width", [](BmpSpec& s) { s.width = 0; });
    spec("negative width", [](BmpSpec& s) { s.width = -3; });
    spec("zero height", [](BmpSpec& s) { s.height = 0; });
    // This height cannot be negated in 32 bits, so it must be refused before it is treated as a
    // top-down picture.
    spec("most negative height", [](BmpSpec& s) { s.height = INT32_MIN; });
    spec("absurd width", [](BmpSpec& s) { s.width = 1 << 30; });
    spec("side above the limit", [](BmpSpec& s) { s.width = kMaxBitmapSide + 1; s.height = 1; });
    spec("too many pixels", [](BmpSpec& s) { s.width = 8192; s.height = 8192; });
    spec("2 bits per pixel", [](BmpSpec& s) { s.bitCount = 2; });
    spec("64 bits per pixel", [](BmpSpec& s) { s.bitCount = 64; });
    spec("run-length encoded", [](BmpSpec& s) { s.bitCount = 8; s.compression = 1; });
    spec("PNG payload", [](BmpSpec& s) { s.compression = 5; });
    spec("bit fields on 24 bits", [](BmpSpec& s) { s.compression = 3; s.masks = {0xFF, 0xFF00, 0xFF0000}; });
    // The rows are cleared so that the file ends after the header. Otherwise pixel bytes would lie
    // where the masks are expected.
    spec("bit field masks missing", [](BmpSpec& s) { s.bitCount = 32; s.compression = 3; s.rows.clear(); });
    spec("mask with a hole", [](BmpSpec& s) {
        // The first mask has two separate runs of ones. The rows are 3 × 4 = 12 bytes each, so the
        // data length fits the picture and the masks are what is wrong.
        s.bitCount = 32; s.compression = 3; s.masks = {0x00FF00FF, 0x0000FF00, 0};
        s.rows = {Bytes(12, 0), Bytes(12, 0)};
    });
    spec("palette cut off", [](BmpSpec& s) {
        s.bitCount = 8; s.colorsUsed = 200; s.palette = {0xFFFFFF}; s.rows.clear();
    });
    spec("pixel offset past the end", [](BmpSpec& s) { s.pixelOffsetShift = 1000; });
    spec("pixel offset inside the header", [](BmpSpec& s) { s.pixelOffsetShift = -20; });
    for (const auto& [name, file] : cases) {
        Bitmap image;
        // A value that no case would decode to, so a decoder that writes the record before it has
        // checked the whole file is caught.
        image.width = 77;
        EXPECT_FALSE(Decode(file, image)) << name;
        EXPECT_EQ(image.width, 77) << name << ": the record was touched";
    }
}

TEST(BitmapDecoder, BitmapFilesFromDisk) {
    const std::string path = "render_image_test.bmp";
    const Bytes file = Rgb24Spec().Build();
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);

    const auto image = LoadGaugeImage(path);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 3);
    EXPECT_EQ(image->rgb, kExpected3x2);

    // Opening for writing empties the file, so the same path now holds 19 bytes of text and the
    // second load must read the disk again.
    f = std::fopen(path.c_str(), "wb");
    std::fwrite("not a bitmap at all", 1, 19, f);
    std::fclose(f);
    EXPECT_EQ(LoadGaugeImage(path), nullptr);
    std::remove(path.c_str());

    EXPECT_EQ(LoadGaugeImage(""), nullptr);
    EXPECT_EQ(LoadGaugeImage("no_such_picture.txr"), nullptr);
    EXPECT_EQ(LoadGaugeImage("."), nullptr);  // a folder is no picture
}

}  // namespace

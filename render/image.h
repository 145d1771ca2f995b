#pragma once
// Bitmap decoding: a Windows bitmap file (any extension) to width, height and 8-bit RGB rows,
// the bottom row of the picture first. Portable, and strict: anything that is not a complete,
// well-formed bitmap of a kind it reads gives no picture, never a partial one.
//
// Read: BITMAPCOREHEADER (12 bytes) and BITMAPINFOHEADER and its V2 to V5 extensions
// (40, 52, 56, 108, 124 bytes); 1, 4 and 8 bits per pixel with a palette, 16 bits (5-5-5 or
// bit fields), 24 bits, 32 bits (BGRX or bit fields); bottom-up and top-down rows.
// Not read: run-length encoded, JPEG or PNG payloads, 2-bit and 64-bit pixels, sizes above
// kMaxBitmapSide in either direction or kMaxBitmapPixels in all.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr int32_t kMaxBitmapSide = 16384;
constexpr int64_t kMaxBitmapPixels = int64_t{4096} * 4096;

struct Bitmap {
    int32_t width = 0;
    int32_t height = 0;
    // height rows of BitmapRowStride(width) bytes: red, green, blue per pixel, each row padded
    // with zeros to a multiple of 4 bytes (OpenGL's default unpack alignment), bottom row first.
    std::vector<uint8_t> rgb;
};

size_t BitmapRowStride(int32_t width);

// Decodes a bitmap file held in memory; false (and `out` untouched) when it is not one.
bool DecodeBitmap(const uint8_t* data, size_t size, Bitmap& out);

// Reads and decodes a file; false when it cannot be opened or is not a bitmap as above.
bool LoadBitmapFile(const std::string& path, Bitmap& out);

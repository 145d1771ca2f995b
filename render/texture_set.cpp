// Loading the twelve pictures into the texture set of the current rendering context.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file.h"
#include "platform/gl.h"
#include "render/frame.h"
#include "render/image.h"
#include "render/gauge.h"

uint32_t GaugeTextures[kGaugeSlotCount] = {};
uint32_t FontTexture = 0;
uint32_t NoDataFlagTexture = 0;

namespace {

// A picture that cannot be had leaves a hole in the gauge (or, for the dial mask, a creation
// that fails with a box that names no file): a line on stderr says which file and why.
void ReportMissingPicture(const std::string& fileName) {
    std::string path = fileName;
    if (fileName.find(plat::PathSeparator()) == std::string::npos)
        path = plat::CurrentDirectory() + plat::PathSeparator() + fileName;
    std::string why;
    errno = 0;
    if (FILE* file = std::fopen(fileName.c_str(), "rb")) {
        std::fclose(file);
        why = "is not a Windows bitmap that the gauge can read";
    } else if (errno == ENOENT) {
        why = "is missing";
    } else {
        why = std::string("cannot be read (") + std::strerror(errno) + ")";
    }
    std::fprintf(stderr, "TavroAltimeter: the picture %s %s\n", path.c_str(), why.c_str());
    std::fflush(stderr);
}

}  // namespace

std::unique_ptr<GaugeImage> LoadGaugeImage(const std::string& fileName) {
    if (fileName.empty()) return nullptr;
    Bitmap bitmap;
    if (!LoadBitmapFile(fileName, bitmap)) {
        ReportMissingPicture(fileName);
        return nullptr;
    }
    auto image = std::make_unique<GaugeImage>();
    image->width = bitmap.width;
    image->height = bitmap.height;
    image->rgb = std::move(bitmap.rgb);
    return image;
}

namespace {

// True when red, green and blue are equal in every pixel (the row padding is not looked at).
bool IsGrey(const GaugeImage& image) {
    const size_t stride = BitmapRowStride(image.width);
    for (int32_t row = 0; row < image.height; ++row) {
        const uint8_t* p = image.rgb.data() + stride * static_cast<size_t>(row);
        for (int32_t x = 0; x < image.width; ++x, p += 3)
            if (p[0] != p[1] || p[0] != p[2]) return false;
    }
    return true;
}

// Rewrites a grey picture, in place, as one byte per pixel, each row again padded with zeros to
// a multiple of 4 bytes so that the default unpack alignment reads it. Every byte written lies
// at or before the first byte of the pixel being read, so nothing unread is overwritten.
void PackLuminance(GaugeImage& image) {
    const size_t from = BitmapRowStride(image.width);
    const size_t to = (static_cast<size_t>(image.width) + 3) & ~size_t{3};
    uint8_t* data = image.rgb.data();
    for (int32_t row = 0; row < image.height; ++row) {
        const uint8_t* src = data + from * static_cast<size_t>(row);
        uint8_t* dst = data + to * static_cast<size_t>(row);
        int32_t x = 0;
        for (; x < image.width; ++x) dst[x] = src[3 * x];
        for (; static_cast<size_t>(x) < to; ++x) dst[x] = 0;
    }
    image.rgb.resize(to * static_cast<size_t>(image.height));
}

}  // namespace

bool UploadGaugeImage(uint32_t texture, std::unique_ptr<GaugeImage> image) {
    glBindTexture(GL_TEXTURE_2D, texture);
    bool grey = false;
    if (image != nullptr) {
        // The software renderer keeps an RGB texture at four bytes a texel and a luminance one
        // at one. Sampled under the modulating texture environment, a luminance texel gives
        // red = green = blue = L and leaves the fragment's alpha as it is, exactly as the RGB
        // texel (L, L, L) does, so the frames are the same pixel for pixel.
        grey = IsGrey(*image);
        if (grey) {
            PackLuminance(*image);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE8, image->width, image->height, 0,
                         GL_LUMINANCE, GL_UNSIGNED_BYTE, image->rgb.data());
        } else {
            glTexImage2D(GL_TEXTURE_2D, 0, 3, image->width, image->height, 0, GL_RGB,
                         GL_UNSIGNED_BYTE, image->rgb.data());
        }
    }
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    return grey;
}

bool UploadGaugeTextures() {
    // Only the dial mask decides whether textures are made. Each picture is decoded just before
    // its upload and freed right after it, so that at most one decoded picture is held at a
    // time beside the textures: the GL calls are the same as when all twelve are read first.
    std::unique_ptr<GaugeImage> image = LoadGaugeImage(kGaugeImageFiles[kSlotDialMask]);
    if (!image) return false;
    glGenTextures(kGaugeSlotCount, GaugeTextures);
    for (int slot = 0; slot < kGaugeSlotCount; ++slot) {
        if (slot != kSlotDialMask) image = LoadGaugeImage(kGaugeImageFiles[slot]);
        UploadGaugeImage(GaugeTextures[slot], std::move(image));
    }
    glGenTextures(1, &FontTexture);
    UploadGaugeImage(FontTexture, LoadGaugeImage(kFontImageFile));
    // Without the flag the GL calls stay those of the twelve pictures alone. A missing flag
    // picture leaves a texture without data: the flag then draws as a white band.
    NoDataFlagTexture = 0;
    if (NoDataFlagEnabled) {
        glGenTextures(1, &NoDataFlagTexture);
        UploadGaugeImage(NoDataFlagTexture, LoadGaugeImage(kNoDataFlagFile));
    }
    return true;
}

void SetFixedGaugeState() {
    glEnable(GL_TEXTURE_2D);
    glShadeModel(GL_SMOOTH);
    glClearColor(0.0f, 0.0f, 0.0f, 0.5f);
    glClearDepth(1.0);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);
}

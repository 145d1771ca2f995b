// Grey pictures go up as one luminance byte per texel, coloured ones as RGB; the frames drawn
// from the one-channel textures are the frames of all-RGB textures, byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/gl.h"
#include "render/image.h"
#include "render/drawing.h"
#include "render/gauge.h"
#include "tests/render/offscreen.h"

namespace {

constexpr int kSize = 400;

bool AllGrey(const Bitmap& b) {
    const size_t stride = BitmapRowStride(b.width);
    for (int32_t y = 0; y < b.height; ++y)
        for (int32_t x = 0; x < b.width; ++x) {
            const uint8_t* p = &b.rgb[stride * static_cast<size_t>(y) + 3 * static_cast<size_t>(x)];
            if (p[0] != p[1] || p[1] != p[2]) return false;
        }
    return true;
}

GLint InternalFormat(uint32_t texture) {
    glBindTexture(GL_TEXTURE_2D, texture);
    GLint format = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    return format;
}

// The texture's level 0 read back as RGB rows at the default pack alignment of 4, which is the
// row layout of a decoded picture. A luminance texture reads back as red alone (green and blue
// zero), so for one its red is spread over green and blue, as sampling spreads it.
std::vector<uint8_t> ReadBack(uint32_t texture, int32_t width, int32_t height) {
    const size_t stride = BitmapRowStride(width);
    std::vector<uint8_t> rgb(stride * static_cast<size_t>(height), 0);
    const bool luminance = InternalFormat(texture) == GL_LUMINANCE8;
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
    if (luminance)
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                uint8_t* p = &rgb[stride * static_cast<size_t>(y) + 3 * static_cast<size_t>(x)];
                EXPECT_EQ(p[1], 0);
                EXPECT_EQ(p[2], 0);
                p[1] = p[2] = p[0];
            }
    return rgb;
}

struct FrameValues {
    int32_t altitude;
    uint32_t pressure;
    bool position, size;
};

// Between them these draw every picture: the counter rolling, the flag below zero, both overlays.
const FrameValues kFrames[] = {
    {1295, 15968, false, false},
    {-250, 16208, false, false},
    {35460, 16208, true, false},
    {99999, 16500, false, true},
    {0, 16000, false, false},
};

TEST(TextureFormat, GreyPicturesDrawTheFramesThatRgbTexturesDraw) {
    OffscreenGl gl(kSize, kSize);
    ASSERT_TRUE(gl.Ok()) << gl.Error();
    ASSERT_EQ(chdir(TAVRO_ART_DIR), 0);
    ASSERT_TRUE(UploadGaugeTextures());
    SetFixedGaugeState();
    gl.SetGaugeProjection();

    // Every texture by its file, with the picture as decoded.
    struct Picture {
        const char* file;
        uint32_t texture;
        Bitmap bitmap;
    };
    std::vector<Picture> pictures;
    for (int slot = 0; slot < kGaugeSlotCount; ++slot)
        pictures.push_back({kGaugeImageFiles[slot], GaugeTextures[slot], {}});
    pictures.push_back({kFontImageFile, FontTexture, {}});
    int grey = 0, coloured = 0;
    for (Picture& p : pictures) {
        ASSERT_TRUE(LoadBitmapFile(p.file, p.bitmap)) << p.file;
        const bool isGrey = AllGrey(p.bitmap);
        (isGrey ? grey : coloured) += 1;
        EXPECT_EQ(InternalFormat(p.texture), isGrey ? GL_LUMINANCE8 : 3) << p.file;
        // Whatever the format, the texels are the picture's.
        EXPECT_EQ(ReadBack(p.texture, p.bitmap.width, p.bitmap.height), p.bitmap.rgb) << p.file;
    }
    // The set has pictures of both kinds, so both uploads are drawn below.
    EXPECT_GT(grey, 0);
    EXPECT_GT(coloured, 0);

    std::vector<std::vector<uint8_t>> oneChannel;
    for (const FrameValues& v : kFrames) {
        DrawGaugePicture(v.altitude, v.pressure, v.position, v.size);
        oneChannel.push_back(gl.ReadRgb());
    }

    // The same names, all of them now three-channel.
    for (const Picture& p : pictures) {
        glBindTexture(GL_TEXTURE_2D, p.texture);
        glTexImage2D(GL_TEXTURE_2D, 0, 3, p.bitmap.width, p.bitmap.height, 0, GL_RGB,
                     GL_UNSIGNED_BYTE, p.bitmap.rgb.data());
        ASSERT_EQ(InternalFormat(p.texture), 3) << p.file;
    }
    for (size_t i = 0; i < std::size(kFrames); ++i) {
        DrawGaugePicture(kFrames[i].altitude, kFrames[i].pressure, kFrames[i].position,
                         kFrames[i].size);
        const std::vector<uint8_t> rgb = gl.ReadRgb();
        size_t differing = 0;
        for (size_t k = 0; k < rgb.size(); ++k) differing += rgb[k] != oneChannel[i][k];
        EXPECT_EQ(differing, 0u) << "altitude " << kFrames[i].altitude;
    }
}

// Small pictures whose one-byte rows are not a multiple of 4 bytes long: the repacked rows are
// padded, so the texels land where they belong at the default unpack alignment.
TEST(TextureFormat, RowsOfAnyWidthGoUpIntact) {
    OffscreenGl gl(8, 8);
    ASSERT_TRUE(gl.Ok()) << gl.Error();
    struct Case {
        int32_t width, height;
        bool colourPixel;  // one pixel whose blue differs by one from its red and green
    };
    const Case cases[] = {
        {1, 1, false}, {2, 3, false}, {3, 2, false}, {4, 2, false}, {5, 3, false},
        {7, 1, false}, {3, 2, true},  {1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                     (c.colourPixel ? " coloured" : " grey"));
        GaugeImage image;
        image.width = c.width;
        image.height = c.height;
        const size_t stride = BitmapRowStride(c.width);
        image.rgb.assign(stride * static_cast<size_t>(c.height), 0);
        for (int32_t y = 0; y < c.height; ++y)
            for (int32_t x = 0; x < c.width; ++x) {
                uint8_t* p = &image.rgb[stride * static_cast<size_t>(y) + 3 * static_cast<size_t>(x)];
                p[0] = p[1] = p[2] = static_cast<uint8_t>(17 + 37 * y + 11 * x);
            }
        if (c.colourPixel) image.rgb[stride * static_cast<size_t>(c.height - 1) + 2] += 1;
        const std::vector<uint8_t> expected = image.rgb;

        GLuint texture = 0;
        glGenTextures(1, &texture);
        EXPECT_EQ(UploadGaugeImage(texture, &image), !c.colourPixel);
        EXPECT_EQ(InternalFormat(texture), c.colourPixel ? 3 : GL_LUMINANCE8);
        EXPECT_EQ(ReadBack(texture, c.width, c.height), expected);
        GLint filter = 0;
        glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &filter);
        EXPECT_EQ(filter, GL_LINEAR);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        glDeleteTextures(1, &texture);
    }
}

}  // namespace

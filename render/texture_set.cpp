// Loading the twelve pictures into the texture set of the current rendering context.
#include "platform/gl.h"
#include "platform/image.h"
#include "render/gauge.h"

uint32_t GaugeTextures[11] = {};
uint32_t FontTexture = 0;

const char* const kGaugeImageFiles[kGaugeSlotCount] = {
    "alti_mask.txr", "altimeter.txr", "ago_mask.txr", "ago.txr",    "doppi.txr",  "cent.txr",
    "migl.txr",      "dec_migl.txr",  "neg.txr",      "setpos.bmp", "setsize.bmp",
};
const char* const kFontImageFile = "press.bmp";

std::unique_ptr<GaugeImage> LoadGaugeImage(const std::string& fileName) {
    if (fileName.empty()) return nullptr;
    plat::Bitmap bitmap;
    if (!plat::LoadBitmapFile(fileName, bitmap)) return nullptr;
    auto image = std::make_unique<GaugeImage>();
    image->width = bitmap.width;
    image->height = bitmap.height;
    image->rgb = std::move(bitmap.rgb);
    return image;
}

namespace {

void UploadImage(uint32_t texture, const GaugeImage* image) {
    glBindTexture(GL_TEXTURE_2D, texture);
    if (image != nullptr)
        glTexImage2D(GL_TEXTURE_2D, 0, 3, image->width, image->height, 0, GL_RGB,
                     GL_UNSIGNED_BYTE, image->rgb.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
}

}  // namespace

bool UploadGaugeTextures() {
    // Only the dial mask decides whether textures are made. Each picture is decoded just before
    // its upload and freed right after it, so that at most one decoded picture is held at a
    // time beside the textures: the GL calls are the same as when all twelve are read first.
    std::unique_ptr<GaugeImage> image = LoadGaugeImage(kGaugeImageFiles[kSlotDialMask]);
    if (!image) return false;
    glGenTextures(kGaugeSlotCount, GaugeTextures);
    for (int slot = 0; slot < kGaugeSlotCount; ++slot) {
        if (slot != kSlotDialMask) image = LoadGaugeImage(kGaugeImageFiles[slot]);
        UploadImage(GaugeTextures[slot], image.get());
        image.reset();
    }
    glGenTextures(1, &FontTexture);
    image = LoadGaugeImage(kFontImageFile);
    UploadImage(FontTexture, image.get());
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

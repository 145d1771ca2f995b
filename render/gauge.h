#pragma once
// The texture set and the renderer's start-up in a new rendering context.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/picture_files.h"
#include "platform/win_types.h"

// A decoded bitmap: 8-bit RGB rows, the bottom row of the picture first. Each row is padded
// with zeros to a multiple of 4 bytes, the row alignment that glTexImage2D expects by default,
// so the upload reads exactly the bytes held here whatever the width.
struct GaugeImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> rgb;
};

// Texture slots of GaugeTextures.
enum GaugeSlot : int {
    kSlotDialMask = 0,
    kSlotDialFace = 1,
    kSlotNeedleMask = 2,
    kSlotNeedleFace = 3,
    kSlotTwoDigitDrum = 4,
    kSlotHundredsDrum = 5,
    kSlotThousandsDrum = 6,
    kSlotTenThousandsDrum = 7,
    kSlotNegativeMarker = 8,
    kSlotPositionOverlay = 9,
    kSlotSizeOverlay = 10,
    kGaugeSlotCount = 11,
};

// kGaugeImageFiles (common/picture_files.h) holds the files of slots 0 to 10; the glyph sheet,
// kFontImageFile, is loaded after them.
static_assert(sizeof kGaugeImageFiles / sizeof kGaugeImageFiles[0] == kGaugeSlotCount);

extern uint32_t GaugeTextures[kGaugeSlotCount];
extern uint32_t FontTexture;
// The no-data flag's picture (kNoDataFlagFile), loaded after the glyph sheet while
// NoDataFlagEnabled is set (0 otherwise).
extern uint32_t NoDataFlagTexture;

// None for an empty name, a file that does not exist, or a file that is not a bitmap.
std::unique_ptr<GaugeImage> LoadGaugeImage(const std::string& fileName);

// The texture part of LoadGaugeTextures: reads the dial mask and, when it is present,
// generates the texture names and uploads the twelve pictures, each read just before its
// upload. True when the textures were made. An image other than the dial mask that is missing gets its texture name but no upload:
// no image data is read for it, and its quads draw in the current colour.
bool UploadGaugeTextures();
// Binds the texture and uploads the picture to it (nothing for none), then sets its linear
// filters. A picture whose pixels are all grey goes up as one luminance byte per texel (repacked
// so in its own buffer, which is why the picture is handed over); any other as RGB. True when
// it went up as luminance.
bool UploadGaugeImage(uint32_t texture, std::unique_ptr<GaugeImage> image);
// Textures, then in FSUIPC mode the opening of the simulator link.
bool LoadGaugeTextures(bool networkMode);
// The fixed GL state that every frame relies on.
void SetFixedGaugeState();

// What the renderer's start-up takes from the shell: the data source, and the window whose
// title says when the first connection to the server failed.
struct GaugeSettings {
    bool networkMode = false;
    std::string serverAddress;
    std::string serverPort;
    plat::WindowHandle window = nullptr;
};
// In network mode a new connected data client (ConnectNewDataClient) and, when it did not
// connect, the title "TAVRO ALTIMETER v1.0 - Freeware [NOT CONNECTED]"; then LoadGaugeTextures
// and SetFixedGaugeState. False when neither a texture set nor the simulator link was made.
bool InitGauge(const GaugeSettings& settings);

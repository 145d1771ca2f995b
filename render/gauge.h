#pragma once
// The texture set and the renderer's start-up in a new rendering context.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A decoded bitmap: 8-bit RGB rows, the bottom row of the picture first.
struct GaugeImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> rgb;
};

extern uint32_t GaugeTextures[11];
extern uint32_t FontTexture;

std::unique_ptr<GaugeImage> LoadGaugeImage(const std::string& fileName);
bool LoadGaugeTextures();
bool InitGauge();

#pragma once
// The drawing steps of one frame of the gauge, each in the GL state the previous one left.
#include <cstdint>
#include <string>

#include "render/lighting.h"

// Writes a text with the glyph sheet on the plane z = −10, starting at (x, y); the caller sets
// the colour. Leaves the font bound and the pen's matrix current.
void PrintText(const std::string& text, float x, float y);
// Multiplies the dial mask into the picture, adds the dial face, then (when noDataFlag is set)
// covers the dial with the no-data flag, then the needle turned by angle degrees clockwise.
// Leaves additive blending on and the depth test off. The masks are multiplied in as they are;
// the faces are added in the light's colour of the lit parts, the flag in its flag colour.
void DrawDialAndNeedle(float angle, bool noDataFlag = false, const PictureLight& light = {});
// Clears the buffers and draws the drum counter for an altitude in whole feet, the drums added
// to each other (additive blending on, as the frames leave it), the digits in the light's colour
// of the lit parts and the hatched flag below zero in its flag colour.
void DrawDrums(float altitude, const PictureLight& light = {});
// One of the two green overlays (slot 9 or 10) added to the picture.
void DrawOverlay(int slot);
// A short text in the overlays' green, centred across the dial between the counter and the
// hub (the lighting keys' notice).
void DrawNotice(const std::string& text);

// Everything a frame draws after reading its two values: the one drawing path of both frame
// routines. At the day level the picture is the day picture, drawn with the same GL calls;
// below it the lit parts are scaled down toward the tint. The overlays and the notice keep
// their green at every level: they are there to be seen while the gauge is set up.
void DrawGaugePicture(int32_t altitude, uint32_t pressureSetting, bool positionMode,
                      bool sizeMode, bool noDataFlag = false, const PictureLight& light = {},
                      const std::string& notice = {});

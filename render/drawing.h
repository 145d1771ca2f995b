#pragma once
// The drawing steps of one frame of the gauge, each in the GL state the previous one left.
#include <cstdint>
#include <string>

// Writes a text with the glyph sheet on the plane z = −10, starting at (x, y); the caller sets
// the colour. Leaves the font bound and the pen's matrix current.
void PrintText(const std::string& text, float x, float y);
// Multiplies the dial mask into the picture, adds the dial face, then (when noDataFlag is set)
// covers the dial with the no-data flag, then the needle turned by angle degrees clockwise.
// Leaves additive blending on and the depth test off.
void DrawDialAndNeedle(float angle, bool noDataFlag = false);
// Clears the buffers and draws the drum counter for an altitude in whole feet, the drums added
// to each other (additive blending on, as the frames leave it).
void DrawDrums(float altitude);
// One of the two green overlays (slot 9 or 10) added to the picture.
void DrawOverlay(int slot);

// Everything a frame draws after reading its two values: the one drawing path of both frame
// routines.
void DrawGaugePicture(int32_t altitude, uint32_t pressureSetting, bool positionMode,
                      bool sizeMode, bool noDataFlag = false);

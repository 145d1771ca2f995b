#pragma once
// One frame of the gauge, read from the simulator link or from the cockpit data server.
#include <cstdint>
#include <string>

// The adjustment modes of the keyboard, which the picture shows as its overlays, and the
// notice of a lighting key while it is shown (empty otherwise).
struct GaugeModes {
    bool position = false;
    bool size = false;
    std::string notice;
};

bool DrawFrameFsuipc(GaugeModes modes);
bool DrawFrameNetwork(GaugeModes modes);
// Returns when the drawing of the frame is complete (glFinish): a paced loop swaps on the beat,
// and a swap that had to finish the drawing first would show the frame late by a varying time.
void FinishFrame();
// Tests: the next frame reads the simulator's lights word, as the first frame of a run does.
void ResetLightsRead();

// Skipping of unchanged frames, for a paced loop. While SkipUnchangedFrames is set, a frame
// routine that reads the same two values, in the same adjustment mode, light level and notice,
// as the picture it drew last draws nothing, provided that picture is still on screen: InvalidateGaugePicture (a new
// rendering context, a new size, a window uncovered or restored) makes the next `frames`
// frames draw. GaugeFrameDrawn tells the loop whether the last routine drew, and so whether to
// swap.
extern bool SkipUnchangedFrames;
// The no-data flag ([DISPLAY] NODATAFLAG, set by the shell before the first window): while set,
// a frame whose data source gave nothing draws the flag across the dial — in FSUIPC mode while
// the link is not open or its last exchange failed, in network mode while not connected, when
// the last request got no reply, or when the server says that its source has no values (asked
// with the status request). While clear, the frames read and draw exactly as without it.
extern bool NoDataFlagEnabled;
extern bool GaugeFrameDrawn;
void InvalidateGaugePicture(int frames = 1);

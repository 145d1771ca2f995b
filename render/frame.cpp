// The two frame routines: each reads the altitude and the pressure setting from its data
// source, then both draw the same picture.
#include "render/frame.h"

#include <chrono>

#include "platform/gl.h"
#include "render/drawing.h"
#include "render/lighting.h"
#include "simdata/fpcuser.h"
#include "simdata/pressure_knob.h"
#include "simdata/query.h"

bool SkipUnchangedFrames = false;
bool NoDataFlagEnabled = true;
bool GaugeFrameDrawn = true;

namespace {
constexpr uint32_t kAltitudeOffset = 0x3324;

// What the picture on screen shows, and how many frames must still be drawn whatever they
// show before it may be kept.
struct ShownPicture {
    int framesOwed = 1;
    int32_t altitude = 0;
    uint32_t pressureSetting = 0;
    bool positionMode = false;
    bool sizeMode = false;
    bool noData = false;
    int lightLevel = 100;
    std::string notice;
};
ShownPicture shown;

void DrawUnlessShown(int32_t altitude, uint32_t pressureSetting, const GaugeModes& modes,
                     bool noData) {
    const PictureLight light{CurrentLightLevel(), NightTintColour};
    const ShownPicture wanted{0, altitude, pressureSetting, modes.position, modes.size, noData,
                              light.level, modes.notice};
    if (SkipUnchangedFrames && shown.framesOwed == 0 && shown.altitude == wanted.altitude &&
        shown.pressureSetting == wanted.pressureSetting &&
        shown.positionMode == wanted.positionMode && shown.sizeMode == wanted.sizeMode &&
        shown.noData == wanted.noData && shown.lightLevel == wanted.lightLevel &&
        shown.notice == wanted.notice) {
        GaugeFrameDrawn = false;
        return;
    }
    DrawGaugePicture(altitude, pressureSetting, modes.position, modes.size, noData, light,
                     modes.notice);
    const int owed = shown.framesOwed;
    shown = wanted;
    shown.framesOwed = owed > 0 ? owed - 1 : 0;
    GaugeFrameDrawn = true;
}
}  // namespace

namespace {
// The lights word changes only when a switch in the cockpit is thrown: it is read at most once
// a second, in one frame's exchange, rather than in every frame.
constexpr auto kLightsReadInterval = std::chrono::seconds(1);
bool lightsReadOnce = false;
std::chrono::steady_clock::time_point lastLightsRead{};

// Whether this frame reads the lights word: only while the lighting is on (LIGHTS), forced to
// night or day by the user too (the word is then current when the user hands back to the
// simulator), and a second after the last read.
bool LightsReadDue() {
    if (!LightingEnabled) return false;
    return !lightsReadOnce || std::chrono::steady_clock::now() - lastLightsRead >= kLightsReadInterval;
}

void NoteLightsRead() {
    lightsReadOnce = true;
    lastLightsRead = std::chrono::steady_clock::now();
}
}  // namespace

void ResetLightsRead() { lightsReadOnce = false; }

void FinishFrame() { glFinish(); }

void InvalidateGaugePicture(int frames) {
    if (shown.framesOwed < frames) shown.framesOwed = frames;
}

bool DrawFrameFsuipc(GaugeModes modes) {
    // Values that the link does not deliver (no simulator, a failed exchange) stay 0.
    int32_t altitude = 0;
    uint16_t pressureSetting = 0;
    uint32_t resultCode = 0;
    // A change of the setting asked for on the gauge goes first, so that the reads of the same
    // exchange give the simulator's answer to it.
    QueuePressureWrite();
    IpcLinkRead(kAltitudeOffset, 4, &altitude, resultCode);
    IpcLinkRead(kPressureSettingOffset, 2, &pressureSetting, resultCode);
    // Once a second the lights word is a third read of the same exchange. A failed exchange
    // keeps the word read last.
    uint16_t lightsWord = 0;
    const bool lightsQueued =
        LightsReadDue() && IpcLinkRead(kLightsOffset, 2, &lightsWord, resultCode);
    if (lightsQueued) NoteLightsRead();
    const bool exchanged = IpcLinkProcess(resultCode);
    if (lightsQueued && exchanged) SimLightsWord = lightsWord;
    NoteReadBackPressure(pressureSetting);
    DrawUnlessShown(altitude, pressureSetting, modes, NoDataFlagEnabled && !exchanged);
    return true;
}

bool DrawFrameNetwork(GaugeModes modes) {
    // The server's answer to a change is not shown: the read below gives what it holds.
    SendPressureWrite();
    const int32_t altitude = RoundServerValue(QueryServerValue(kAltitudeOffset, "4", "1"));
    // Only the low 16 bits are the pressure setting: 65552 reads as 16.
    const uint32_t pressureSetting =
        static_cast<uint32_t>(RoundServerValue(QueryServerValue(kPressureSettingOffset, "2", "6"))) &
        0xFFFFu;
    NoteReadBackPressure(pressureSetting);
    bool noData = false;
    if (NoDataFlagEnabled) {
        RefreshServerStatus();
        noData = ServerDataMissing();
    }
    // Once a second the lights word, as an item of its own. An older or a foreign server
    // answers 0 (day); without an answer the word read last stays.
    if (LightsReadDue()) {
        NoteLightsRead();
        if (const auto word = QueryOptionalServerValue(static_cast<int32_t>(kLightsOffset), "2", "6"))
            SimLightsWord = static_cast<uint16_t>(static_cast<uint32_t>(*word) & 0xFFFFu);
    }
    DrawUnlessShown(altitude, pressureSetting, modes, noData);
    return true;
}

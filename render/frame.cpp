// The two frame routines: each reads the altitude and the pressure setting from its data
// source, then both draw the same picture.
#include "render/frame.h"

#include "render/drawing.h"
#include "shell/keyboard.h"
#include "simdata/fpcuser.h"
#include "simdata/query.h"

namespace {
constexpr uint32_t kAltitudeOffset = 0x3324;
constexpr uint32_t kPressureOffset = 0x0330;
}  // namespace

bool DrawFrameFsuipc() {
    // Values that the link does not deliver (no simulator, a failed exchange) stay 0.
    int32_t altitude = 0;
    uint16_t pressureSetting = 0;
    uint32_t resultCode = 0;
    IpcLinkRead(kAltitudeOffset, 4, &altitude, resultCode);
    IpcLinkRead(kPressureOffset, 2, &pressureSetting, resultCode);
    IpcLinkProcess(resultCode);
    DrawGaugePicture(altitude, pressureSetting, PositionMode, SizeMode);
    return true;
}

bool DrawFrameNetwork() {
    const int32_t altitude = RoundServerValue(QueryServerValue(kAltitudeOffset, "4", "1"));
    // Only the low 16 bits are the pressure setting: 65552 reads as 16.
    const uint32_t pressureSetting =
        static_cast<uint32_t>(RoundServerValue(QueryServerValue(kPressureOffset, "2", "6"))) &
        0xFFFFu;
    DrawGaugePicture(altitude, pressureSetting, PositionMode, SizeMode);
    return true;
}

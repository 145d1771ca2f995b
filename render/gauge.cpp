// The renderer's start-up in a freshly made rendering context: the data client in network
// mode, the texture set, the simulator link in FSUIPC mode, and the fixed GL state.
#include "render/gauge.h"

#include "platform/window.h"
#include "simdata/fpcuser.h"
#include "simdata/query.h"

namespace {
constexpr const char* kNotConnectedTitle = "TAVRO ALTIMETER v1.0 - Freeware [NOT CONNECTED]";
}

bool LoadGaugeTextures(bool networkMode) {
    const bool texturesLoaded = UploadGaugeTextures();
    bool linkOpened = false;
    if (!networkMode) {
        uint32_t resultCode = 0;  // not looked at: a failed open shows as zeros on the gauge
        linkOpened = IpcLinkOpen(0, resultCode);
    }
    return texturesLoaded || linkOpened;
}

bool InitGauge(const GaugeSettings& settings) {
    if (settings.networkMode &&
        !ConnectNewDataClient(settings.serverAddress, settings.serverPort))
        plat::Windows().SetWindowText(settings.window, kNotConnectedTitle);
    if (!LoadGaugeTextures(settings.networkMode)) return false;
    SetFixedGaugeState();
    return true;
}

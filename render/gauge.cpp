// The renderer's start-up in a freshly made rendering context: the data client in network
// mode, the texture set, the simulator link in FSUIPC mode, and the fixed GL state.
#include "render/gauge.h"

#include "net/QxDataExchange_0.h"
#include "net/QxTcpIpcUdp_0.h"
#include "platform/gl.h"
#include "platform/window.h"
#include "shell/config.h"
#include "shell/gauge_window.h"
#include "simdata/fpcuser.h"
#include "simdata/query.h"

namespace {
constexpr const char* kNotConnectedTitle = "TAVRO ALTIMETER v1.0 - Freeware [NOT CONNECTED]";
}

bool LoadGaugeTextures() {
    const bool texturesLoaded = UploadGaugeTextures();
    bool linkOpened = false;
    if (!NetworkMode) {
        uint32_t resultCode = 0;  // not looked at: a failed open shows as zeros on the gauge
        linkOpened = IpcLinkOpen(0, resultCode);
    }
    return texturesLoaded || linkOpened;
}

bool InitGauge() {
    if (NetworkMode) {
        // A pair that an earlier window left behind is one that never connected or lost its
        // connection (a connected pair is released with its window): release it before the
        // new pair takes its place, so that re-creating the window while the server is down
        // does not leak a pair on every step. It has no connection, so this fires no event.
        delete DataExchange;
        DataExchange = nullptr;
        delete DataClient;
        DataClient = nullptr;
        DataExchange = new TQxDataExchange();
        DataClient = new TQxTcpBlockClient();
        DataClient->SetServerPort(ServerPort);
        DataClient->SetServerAddress(ServerAddress);
        DataClient->Connect();
        ForgetServerStatus();  // a new connection: its server is asked anew
        if (!DataClient->IsConnected())
            plat::Windows().SetWindowText(GaugeWindowHandle, kNotConnectedTitle);
    }
    if (!LoadGaugeTextures()) return false;
    SetFixedGaugeState();
    return true;
}

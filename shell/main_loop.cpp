#include "shell/main_loop.h"

#include "net/QxTcpIpcUdp_0.h"
#include "platform/window.h"
#include "render/frame.h"
#include "shell/config.h"
#include "shell/gauge_window.h"
#include "shell/keyboard.h"
#include "simdata/query.h"

std::string WindowTitle;

bool (*DrawFrameFsuipcHook)() = &DrawFrameFsuipc;
bool (*DrawFrameNetworkHook)() = &DrawFrameNetwork;

void RunMainLoop() {
    plat::WindowSystem& windows = plat::Windows();

    WindowTitle = NetworkMode ? kNetworkTitle : kFsuipcTitle;
    RecreatingWindow = true;
    // The guard stays set until the first re-creation from the keyboard clears it.
    const bool created = CreateGaugeWindow(WindowTitle.c_str(), WindowWidth, WindowHeight, 32, !BorderActive);
    RaisePendingWindowError();
    if (!created) return;

    bool done = false;
    while (!done) {
        // One message per pass; a frame only when none was waiting.
        // The window procedure runs inside PeekMessage (sent messages) and DispatchMessage; an
        // error it kept is raised as soon as they return.
        plat::Message message;
        const bool taken = windows.PeekMessage(message);
        RaisePendingWindowError();
        if (taken) {
            if (message.message == plat::kWmQuit) {
                done = true;
            } else {
                windows.TranslateMessage(message);
                windows.DispatchMessage(message);
                RaisePendingWindowError();
            }
        } else if (WindowActive) {
            const bool goOn = NetworkMode ? DrawFrameNetworkHook() : DrawFrameFsuipcHook();
            if (goOn) {
                windows.SwapBuffers(GaugeDeviceContext);
            } else {
                done = true;
            }
        } else {
            // Minimised: nothing is drawn, but the buffers are still swapped.
            windows.SwapBuffers(GaugeDeviceContext);
        }

        if (KeyState[plat::kVkEscape]) done = true;

        ApplyKeyActions();
        RaisePendingWindowError();
        // A re-creation that failed has told the user and released everything; with no window
        // left to take Escape or a close request, the program ends as after a failed first
        // creation.
        if (GaugeWindowHandle == nullptr) return;

        if (NetworkMode && DataClient != nullptr && !DataClient->IsConnected()) {
            windows.SetWindowText(GaugeWindowHandle, kConnectingTitle);
            DataClient->SetServerPort(ServerPort);
            DataClient->SetServerAddress(ServerAddress);
            if (DataClient->Connect()) windows.SetWindowText(GaugeWindowHandle, kReconnectedTitle);
        }
    }
    KillGaugeWindow();
    RaisePendingWindowError();
}

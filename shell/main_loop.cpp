#include "shell/main_loop.h"

#include <algorithm>

#include "net/QxTcpIpcUdp_0.h"
#include "platform/window.h"
#include "render/frame.h"
#include "shell/config.h"
#include "shell/gauge_window.h"
#include "shell/keyboard.h"
#include "simdata/query.h"

std::string WindowTitle;

bool (*DrawFrameFsuipcHook)(GaugeModes modes) = &DrawFrameFsuipc;
bool (*DrawFrameNetworkHook)(GaugeModes modes) = &DrawFrameNetwork;

uint64_t NextFrameDeadline(uint64_t deadline, uint64_t now, uint64_t interval) {
    // On the beat of the previous deadline, so that a late wake-up does not shift the ones
    // after it; a loop that fell a whole interval behind starts a new beat instead of drawing
    // the missed frames back to back.
    const uint64_t next = deadline + interval;
    return next > now ? next : now + interval;
}

void RunMainLoop() {
    plat::WindowSystem& windows = plat::Windows();

    // FPS in the INI paces the loop: between frames it waits for a message or the next frame's
    // time, and it leaves out frames that would draw the picture already on screen. Without
    // it the loop draws back to back.
    const bool paced = FramesPerSecond > 0;
    const uint64_t interval = paced ? std::max<uint64_t>(1, 1000000u / static_cast<uint32_t>(FramesPerSecond)) : 0;
    uint64_t nextFrame = 0;  // the first frame is due at once
    SkipUnchangedFrames = paced;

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
        bool taken = windows.PeekMessage(message);
        RaisePendingWindowError();
        bool frameDue = true;
        if (!taken && paced) {
            // Paced: wait for a message or the frame's time, whichever comes first. A message
            // that arrives is this pass's message; a wake-up for anything else (SDL events
            // that make no message) is a pass with neither.
            const uint64_t now = windows.Microseconds();
            if (now < nextFrame) {
                windows.WaitForMessage(nextFrame - now);
                taken = windows.PeekMessage(message);
                RaisePendingWindowError();
                frameDue = !taken && windows.Microseconds() >= nextFrame;
            }
        }
        if (taken) {
            if (message.message == plat::kWmQuit) {
                done = true;
            } else {
                windows.TranslateMessage(message);
                windows.DispatchMessage(message);
                RaisePendingWindowError();
            }
        } else if (!frameDue) {
            // Woken before the frame's time by something that was no message.
        } else if (WindowActive) {
            // The next frame's time counts from this one's, however long drawing takes.
            if (paced) nextFrame = NextFrameDeadline(nextFrame, windows.Microseconds(), interval);
            GaugeFrameDrawn = true;
            const GaugeModes modes{PositionMode, SizeMode};
            const bool goOn = NetworkMode ? DrawFrameNetworkHook(modes) : DrawFrameFsuipcHook(modes);
            if (!goOn) {
                done = true;
            } else if (GaugeFrameDrawn) {
                windows.SwapBuffers(GaugeDeviceContext);
            }
        } else {
            // Minimised: nothing is drawn, but the buffers are still swapped, which leaves the
            // back buffer undefined.
            if (paced) nextFrame = NextFrameDeadline(nextFrame, windows.Microseconds(), interval);
            windows.SwapBuffers(GaugeDeviceContext);
            InvalidateGaugePicture();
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

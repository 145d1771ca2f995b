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
void (*FinishFrameHook)() = &FinishFrame;

uint64_t NextFrameDeadline(uint64_t deadline, uint64_t now, uint64_t interval) {
    // On the beat of the previous deadline, so that a late wake-up does not shift the ones
    // after it; a loop that fell a whole interval behind starts a new beat instead of drawing
    // the missed frames back to back.
    const uint64_t next = deadline + interval;
    return next > now ? next : now + interval;
}

uint64_t FramePacer::Lead() const {
    uint64_t longest = 0;
    for (const uint64_t span : recent_) longest = std::max(longest, span);
    return std::min(interval_, 2 * longest + kLeadMargin);
}

void FramePacer::Drew(uint64_t startedAt, uint64_t now) {
    // From the planned start, so that a late wake-up counts as drawing time: the next frames
    // then start earlier. The first frame has no planned start.
    const uint64_t planned = DrawAt();
    const uint64_t from = planned != 0 && planned <= startedAt ? planned : startedAt;
    recent_[nextRecent_] = std::min(interval_, now > from ? now - from : 0);
    nextRecent_ = (nextRecent_ + 1) % kLeadFrames;
}

namespace {

enum class Pass { kMessage, kFrame, kIdle };

// The start of each pass of the main loop: one message, or a frame when none was waiting.
// Paced, the loop waits for a message or the time at which the next frame's drawing starts,
// whichever comes first; a message that arrives is this pass's message, and a wake-up for
// anything else (SDL events that make no message) is a pass with neither.
Pass TakeMessageOrFrame(plat::WindowSystem& windows, const FramePacer* pacer,
                        plat::Message& message) {
    // The window procedure runs inside PeekMessage (sent messages) and DispatchMessage; an
    // error it kept is raised as soon as they return.
    bool taken = windows.PeekMessage(message);
    RaisePendingWindowError();
    if (taken) return Pass::kMessage;
    if (pacer == nullptr) return Pass::kFrame;
    const uint64_t drawAt = pacer->DrawAt();
    const uint64_t now = windows.Microseconds();
    if (now >= drawAt) return Pass::kFrame;
    windows.WaitForMessage(drawAt - now);
    taken = windows.PeekMessage(message);
    RaisePendingWindowError();
    if (taken) return Pass::kMessage;
    return windows.Microseconds() >= drawAt ? Pass::kFrame : Pass::kIdle;
}

// WM_QUIT ends the loop; any other message goes to its window procedure. True when done.
bool HandleMessage(plat::WindowSystem& windows, const plat::Message& message) {
    if (message.message == plat::kWmQuit) return true;
    windows.TranslateMessage(message);
    windows.DispatchMessage(message);
    RaisePendingWindowError();
    return false;
}

// A pass that took no message: one frame, then the swap. Paced, the frame's drawing is finished
// first and the swap waits for the frame's time, so that what the user sees changes on the beat
// however long the drawing took. False when the frame routine asks to stop.
bool DrawAndSwap(plat::WindowSystem& windows, FramePacer* pacer) {
    if (!WindowActive) {
        // Minimised: nothing is drawn, but the buffers are still swapped, which leaves the back
        // buffer undefined.
        if (pacer) windows.WaitUntil(pacer->SwapAt());
        windows.SwapBuffers(GaugeDeviceContext);
        if (pacer) pacer->Next(windows.Microseconds());
        InvalidateGaugePicture();
        return true;
    }
    const uint64_t startedAt = pacer ? windows.Microseconds() : 0;
    GaugeFrameDrawn = true;
    const GaugeModes modes{PositionMode, SizeMode, LightingNoticeAt(windows.Microseconds())};
    const bool goOn = NetworkMode ? DrawFrameNetworkHook(modes) : DrawFrameFsuipcHook(modes);
    if (!goOn) return false;
    if (GaugeFrameDrawn) {
        if (pacer) {
            FinishFrameHook();
            pacer->Drew(startedAt, windows.Microseconds());
            windows.WaitUntil(pacer->SwapAt());
        }
        windows.SwapBuffers(GaugeDeviceContext);
    }
    // A frame that drew nothing keeps the beat too.
    if (pacer) pacer->Next(windows.Microseconds());
    return true;
}

// The end of each pass, in network mode: a client that is not connected tries again, with
// the title saying so. The attempt does not hold the loop: it is started in one pass and looked
// at in the next ones (without waiting) until it succeeds, fails or passes its time limit, so
// that the window keeps drawing and taking keys while a server that does not answer is tried.
// The pass after a failed attempt starts the next one.
void ReconnectIfDown(plat::WindowSystem& windows) {
    if (!NetworkMode || DataClient == nullptr || DataClient->IsConnected()) return;
    TQxConnectProgress progress;
    if (DataClient->IsConnecting()) {
        progress = DataClient->ContinueConnect(0);
    } else {
        windows.SetWindowText(GaugeWindowHandle, kConnectingTitle);
        DataClient->SetServerPort(ServerPort);
        DataClient->SetServerAddress(ServerAddress);
        progress = DataClient->StartConnect();
    }
    if (progress == TQxConnectProgress::kConnected)
        windows.SetWindowText(GaugeWindowHandle, kReconnectedTitle);
}

}  // namespace

void RunMainLoop() {
    plat::WindowSystem& windows = plat::CurrentWindowSystem();

    // FPS in the INI paces the loop: between frames it waits for a message or the next frame's
    // time, it swaps on the beat, and it leaves out frames that would draw the picture already
    // on screen. Without it the loop draws and swaps back to back.
    const bool paced = FramesPerSecond > 0;
    FramePacer pacer(paced ? std::max<uint64_t>(1, 1000000u / static_cast<uint32_t>(FramesPerSecond)) : 1);
    FramePacer* const pacing = paced ? &pacer : nullptr;
    SkipUnchangedFrames = paced;
    NoDataFlagEnabled = NoDataFlag;

    WindowTitle = NetworkMode ? kNetworkTitle : kFsuipcTitle;
    RecreatingWindow = true;
    // The guard stays set until the first re-creation from the keyboard clears it.
    const bool created = CreateGaugeWindow(WindowTitle.c_str(), WindowWidth, WindowHeight, 32, !BorderActive);
    RaisePendingWindowError();
    if (!created) return;

    bool done = false;
    while (!done) {
        plat::Message message;
        switch (TakeMessageOrFrame(windows, pacing, message)) {
        case Pass::kMessage:
            done = HandleMessage(windows, message);
            break;
        case Pass::kFrame:
            done = !DrawAndSwap(windows, pacing);
            break;
        case Pass::kIdle:
            break;
        }

        if (KeyState[plat::kVkEscape]) done = true;

        ApplyKeyActions();
        RaisePendingWindowError();
        // A re-creation that failed has told the user and released everything; with no window
        // left to take Escape or a close request, the program ends as after a failed first
        // creation.
        if (GaugeWindowHandle == nullptr) return;

        ReconnectIfDown(windows);
    }
    KillGaugeWindow();
    RaisePendingWindowError();
}

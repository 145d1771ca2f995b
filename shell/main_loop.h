#pragma once
#include <cstdint>
#include <string>

#include "render/frame.h"

extern std::string WindowTitle;

inline constexpr const char* kNetworkTitle = "TAVRO ALTIMETER v1.2 - Freeware [NETWORK]";
inline constexpr const char* kFsuipcTitle = "TAVRO ALTIMETER v1.2 - Freeware  [FSUIPC]";
inline constexpr const char* kConnectingTitle = "TAVRO ALTIMETER v1.2 - [CONNECTING...]";
inline constexpr const char* kReconnectedTitle = "TAVRO ALTIMETER v1.2 - [NETWORK]";

// The time of the frame after one due at `deadline`, seen at `now` (microseconds): one interval
// on, or one interval from now when the loop has fallen a whole interval behind.
uint64_t NextFrameDeadline(uint64_t deadline, uint64_t now, uint64_t interval);

// The beat of a paced loop (microseconds). Each frame is shown by its swap at SwapAt(); its
// drawing starts Lead() earlier: twice the longest time that one of the last kLeadFrames frames
// took from its planned start to the end of its drawing (late wake-ups included), plus
// kLeadMargin, and never more than one interval. Twice, because on a loaded machine a frame's
// drawing now and then takes well beyond the longest of the recent ones, and a frame that
// starts early costs nothing but its values' age. The first frame is due at once.
class FramePacer {
public:
    static constexpr int kLeadFrames = 120;
    static constexpr uint64_t kLeadMargin = 1000;

    explicit FramePacer(uint64_t interval) : interval_(interval) {}
    uint64_t SwapAt() const { return swapAt_; }
    uint64_t DrawAt() const { return swapAt_ > Lead() ? swapAt_ - Lead() : 0; }
    uint64_t Lead() const;
    // The frame planned to start at DrawAt(), which started at `startedAt`, had finished
    // drawing at `now`.
    void Drew(uint64_t startedAt, uint64_t now);
    // The frame due at SwapAt() has been swapped, or left out, at `now`: the next one's time.
    void Next(uint64_t now) { swapAt_ = NextFrameDeadline(swapAt_, now, interval_); }

private:
    uint64_t interval_;
    uint64_t swapAt_ = 0;
    uint64_t recent_[kLeadFrames] = {};
    int nextRecent_ = 0;
};
// Makes the window and runs passes until the window is closed, Escape is down or a frame routine
// asks to stop; then releases the window. Returns at once when a creation fails.
void RunMainLoop();
// The program entry after module start-up: icon, configuration, main loop. Returns the exit
// status; an unhandled error becomes the "Application Error" report and status 1.
int RunProgram();

// The text of the "Application Error" box: kind, module file name, the code address relative to
// the module (eight upper-case hex digits of its low 32 bits), and the message, closed with a
// period unless it is empty or has one.
std::string FormatErrorReport(const std::string& kind, const std::string& moduleName,
                              uintptr_t relativeAddress, const std::string& message);

// Test seams: the two frame routines and the finish of a frame, which use OpenGL. The unit
// tests run the loop without a GL context and replace them.
extern bool (*DrawFrameFsuipcHook)(GaugeModes modes);
extern bool (*DrawFrameNetworkHook)(GaugeModes modes);
extern void (*FinishFrameHook)();

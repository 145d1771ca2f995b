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

// Test seams: the two frame routines, which draw with OpenGL. The unit tests run the loop
// without a GL context and replace them.
extern bool (*DrawFrameFsuipcHook)(GaugeModes modes);
extern bool (*DrawFrameNetworkHook)(GaugeModes modes);

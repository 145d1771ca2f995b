// Stop requests on Windows: the console's control events call the program's handler from a
// thread that the system starts for them.
#include <windows.h>

#include "platform/signals.h"

namespace plat {

namespace {
void (*stopHandler)() = nullptr;
HANDLE handledEvent = nullptr;

BOOL WINAPI OnControl(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        if (stopHandler) stopHandler();
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The process ends when this returns: give the program time to close its clients.
        if (stopHandler) stopHandler();
        if (handledEvent) WaitForSingleObject(handledEvent, 4000);
        return TRUE;
    default:
        return FALSE;
    }
}
}  // namespace

void WatchStopRequests(void (*onStop)()) {
    stopHandler = onStop;
    if (!handledEvent) handledEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnControl, TRUE);
}

void StopRequestHandled() {
    if (handledEvent) SetEvent(handledEvent);
}

}  // namespace plat

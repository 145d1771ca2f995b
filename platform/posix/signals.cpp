// Stop requests on Linux: SIGINT and SIGTERM call the program's handler.
#include "platform/signals.h"

#include <signal.h>

#include <cstring>

namespace plat {

namespace {
void (*stopHandler)() = nullptr;
void OnSignal(int) {
    if (stopHandler) stopHandler();
}
}  // namespace

void WatchStopRequests(void (*onStop)()) {
    stopHandler = onStop;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void StopRequestHandled() {}

}  // namespace plat

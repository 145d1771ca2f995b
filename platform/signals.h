#pragma once
// Requests to end a program that runs in a terminal or as a service: SIGINT and SIGTERM on
// Linux; Ctrl+C, Ctrl+Break and the closing of the console window on Windows.

namespace plat {

// From now on every such request calls onStop instead of ending the process. onStop runs in a
// signal handler (Linux) or in a thread of the system's (Windows), so it may only set flags and
// make system calls that are safe there, such as a send on a socket. On Windows the closing of
// the console waits up to 4 s for StopRequestHandled before the system ends the process.
void WatchStopRequests(void (*onStop)());

// Called by the program once it has finished its clean-up after a stop request; on Windows
// it lets a console close request that is waiting for the clean-up return.
void StopRequestHandled();

}  // namespace plat

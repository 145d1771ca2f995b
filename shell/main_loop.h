#pragma once
#include <string>

extern std::string WindowTitle;

void RunMainLoop();
// The program entry after module start-up: icon, configuration, main loop. Returns the exit
// status; an unhandled error becomes the "Application Error" report and status 1.
int RunProgram();

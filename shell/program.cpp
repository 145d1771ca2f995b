// Placeholder program entry. The application shell replaces this file.
#include "shell/main_loop.h"

std::string WindowTitle;

void RunMainLoop() {}
int RunProgram() { return 0; }

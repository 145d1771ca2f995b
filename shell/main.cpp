#include <cstdio>
#include <cstring>

#include "common/version.h"
#include "shell/main_loop.h"

int main(int argc, char** argv) {
    // The gauge takes its settings from its folder; --version and --help are the arguments it
    // knows, and it starts no gauge for them. Anything else is ignored.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("TavroAltimeter %s\n", TAVRO_VERSION);
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf(
            "usage: TavroAltimeter [--help | --version]\n"
            "Starts the altimeter gauge in the current folder: it reads its settings from\n"
            "VELQOAlti.INI there (a cockpit data server in [LAN], or the simulator link) and\n"
            "its pictures from the same folder. Keys: Escape ends it, F12 border on or off,\n"
            "F11 position mode, F9 size mode (the arrows step one pixel, ten with Shift),\n"
            "+ and - turn the pressure knob, S sets 1013.25 hPa.\n");
        return 0;
    }
    return RunProgram();
}

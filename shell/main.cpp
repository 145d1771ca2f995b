#include <cstdio>
#include <cstring>

#include "common/version.h"
#include "shell/main_loop.h"

int main(int argc, char** argv) {
    // The gauge takes its settings from its folder; --version is the one argument it knows.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("TavroAltimeter %s\n", TAVRO_VERSION);
        return 0;
    }
    return RunProgram();
}

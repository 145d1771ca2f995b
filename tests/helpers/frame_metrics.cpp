// frame-metrics: prints SM_CXFRAME and SM_CYCAPTION, "FRAME CAPTION", as Windows programs of
// this prefix see them. A bordered window's client area starts FRAME, FRAME + CAPTION inside its
// outer rectangle; Wine's caption height differs between its releases.
#include <windows.h>

#include <cstdio>

int main() {
    std::printf("%d %d\n", GetSystemMetrics(SM_CXFRAME), GetSystemMetrics(SM_CYCAPTION));
    return std::fflush(stdout) == 0 ? 0 : 1;
}

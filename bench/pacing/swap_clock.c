/* Preloaded into the gauge by the pacing benchmark: writes the CLOCK_MONOTONIC time of every
 * buffer swap (nanoseconds, one 8-byte number each) to the file named by TAVRO_SWAP_LOG. The
 * real swap runs unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

typedef void (*SwapWindow)(void *window);

void SDL_GL_SwapWindow(void *window) {
    static SwapWindow real = NULL;
    static int fd = -2;
    if (real == NULL) real = (SwapWindow)dlsym(RTLD_NEXT, "SDL_GL_SwapWindow");
    if (fd == -2) {
        const char *path = getenv("TAVRO_SWAP_LOG");
        fd = path ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644) : -1;
    }
    real(window);
    if (fd >= 0) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t ns = (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
        if (write(fd, &ns, sizeof ns) != (ssize_t)sizeof ns) {
            close(fd);
            fd = -1;
        }
    }
}

/* Preloaded into the gauge by the pacing benchmark: writes the CLOCK_MONOTONIC times of every
 * buffer swap to the file named by TAVRO_SWAP_LOG, two 8-byte numbers of nanoseconds each: when
 * the swap was called and when it returned. The real swap runs unchanged. */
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
    struct timespec called, returned;
    clock_gettime(CLOCK_MONOTONIC, &called);
    real(window);
    if (fd >= 0) {
        clock_gettime(CLOCK_MONOTONIC, &returned);
        const uint64_t ns[2] = {
            (uint64_t)called.tv_sec * 1000000000u + (uint64_t)called.tv_nsec,
            (uint64_t)returned.tv_sec * 1000000000u + (uint64_t)returned.tv_nsec};
        if (write(fd, ns, sizeof ns) != (ssize_t)sizeof ns) {
            close(fd);
            fd = -1;
        }
    }
}

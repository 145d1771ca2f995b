// bare_gl_window: the smallest program that does what the gauge's window does on Linux: an SDL2
// window of the given client size with a double-buffered GL context (24-bit depth), cleared and
// swapped as fast as it goes, with nothing drawn and no textures. It is the baseline for the
// peak memory of the gauge. Ends on the window's close request or on SIGTERM.
//
//   bare_gl_window [WIDTH HEIGHT]
#include <SDL.h>
#include <SDL_opengl.h>

#include <csignal>
#include <cstdlib>

namespace {
volatile std::sig_atomic_t stop = 0;
void OnTerm(int) { stop = 1; }
}  // namespace

int main(int argc, char** argv) {
    const int width = argc > 2 ? std::atoi(argv[1]) : 400;
    const int height = argc > 2 ? std::atoi(argv[2]) : 400;
    std::signal(SIGTERM, OnTerm);
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return 1;
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    SDL_Window* window = SDL_CreateWindow("bare gl window", 10, 10, width, height,
                                          SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
    if (window == nullptr) return 1;
    SDL_GLContext context = SDL_GL_CreateContext(window);
    if (context == nullptr) return 1;
    while (!stop) {
        SDL_Event event;
        while (SDL_PollEvent(&event))
            if (event.type == SDL_QUIT) stop = 1;
        glClearColor(0.0f, 0.0f, 0.0f, 0.5f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        SDL_GL_SwapWindow(window);
    }
    SDL_GL_DeleteContext(context);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}

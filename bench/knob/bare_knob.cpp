// The baseline of the knob benchmark: the least a program needs for the road from a key to the
// simulator and back to the screen. An SDL2 window with a GL context that, for every key-down
// of keypad +, writes the pressure setting one millibar up through the gauge's own link client
// in one exchange with its read-back, and clears the window to a grey of the value read, with
// one buffer swap. Between keys it only waits for events.
#include <SDL.h>
#include <SDL_opengl.h>

#include <cstdint>

#include "simdata/fpcuser.h"

int main(int, char**) {
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return 1;
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_Window* window = SDL_CreateWindow("bare knob", 460, 20, 400, 400,
                                          SDL_WINDOW_OPENGL | SDL_WINDOW_BORDERLESS);
    if (window == nullptr) return 1;
    SDL_GLContext context = SDL_GL_CreateContext(window);
    if (context == nullptr) return 1;
    uint32_t code = 0;
    if (!IpcLinkOpen(0, code)) return 1;
    uint16_t setting = 0;
    IpcLinkRead(0x0330, 2, &setting, code);
    IpcLinkProcess(code);
    for (;;) {
        glClearColor(static_cast<float>(setting / 16 % 8) / 8.0f, 0.5f, 0.5f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        SDL_GL_SwapWindow(window);
        SDL_Event event;
        bool step = false;
        while (!step && SDL_WaitEvent(&event)) {
            if (event.type == SDL_QUIT) return 0;
            step = event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_KP_PLUS;
        }
        const uint16_t wanted = static_cast<uint16_t>(setting + 16);
        const uint8_t bytes[2] = {static_cast<uint8_t>(wanted & 0xFF), static_cast<uint8_t>(wanted >> 8)};
        IpcLinkWrite(0x0330, 2, bytes, code);
        IpcLinkRead(0x0330, 2, &setting, code);
        IpcLinkProcess(code);
    }
}

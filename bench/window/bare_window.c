/* The baseline of the window benchmark: the least a program needs to show what the gauge
 * shows on Linux, an SDL2 window of 400 x 400 pixels with a double-buffered OpenGL context
 * (the same attributes the gauge asks for), cleared and swapped back to back until it is
 * closed or Escape is pressed.
 *
 * With --textured it also draws, in every frame, a quad with a 2 x 2 RGB texture and one with
 * a 2 x 2 luminance texture, modulated and blended as the gauge's pictures are: the driver's
 * code for texturing and blending, with next to no texture storage (bench/art_memory). */
#include <SDL.h>
#include <SDL_opengl.h>

#include <string.h>

static void DrawTexturedQuad(GLuint texture) {
    glBindTexture(GL_TEXTURE_2D, texture);
    glBegin(GL_QUADS);
    glTexCoord2f(0, 0), glVertex2f(-0.5f, -0.5f);
    glTexCoord2f(1, 0), glVertex2f(0.5f, -0.5f);
    glTexCoord2f(1, 1), glVertex2f(0.5f, 0.5f);
    glTexCoord2f(0, 1), glVertex2f(-0.5f, 0.5f);
    glEnd();
}

int main(int argc, char **argv) {
    const int textured = argc > 1 && strcmp(argv[1], "--textured") == 0;
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return 1;
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    SDL_Window *window = SDL_CreateWindow("bare window", 20, 20, 400, 400,
                                          SDL_WINDOW_OPENGL | SDL_WINDOW_BORDERLESS);
    if (window == NULL) return 1;
    SDL_GLContext context = SDL_GL_CreateContext(window);
    if (context == NULL) return 1;
    GLuint textures[2] = {0, 0};
    if (textured) {
        static const unsigned char rgb[2 * 2 * 4] = {255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 0,
                                                     255, 255, 255, 0};
        static const unsigned char grey[2 * 4] = {0, 255, 0, 0, 128, 64, 0, 0};
        glGenTextures(2, textures);
        glBindTexture(GL_TEXTURE_2D, textures[0]);
        glTexImage2D(GL_TEXTURE_2D, 0, 3, 2, 2, 0, GL_RGB, GL_UNSIGNED_BYTE, rgb);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glBindTexture(GL_TEXTURE_2D, textures[1]);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE8, 2, 2, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                     grey);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glEnable(GL_TEXTURE_2D);
        glEnable(GL_BLEND);
    }
    for (;;) {
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            if (event.type == SDL_QUIT) return 0;
            if (event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_ESCAPE) return 0;
        }
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        if (textured) {
            glBlendFunc(GL_DST_COLOR, GL_ZERO);  /* a mask multiplied in */
            DrawTexturedQuad(textures[1]);
            glBlendFunc(GL_ONE, GL_ONE);  /* a picture added */
            DrawTexturedQuad(textures[0]);
        }
        SDL_GL_SwapWindow(window);
    }
}

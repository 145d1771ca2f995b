#pragma once

struct SDL_Window;

namespace plat {

// The file descriptor of the X server connection that SDL reads `window`'s events from, or -1
// when the window is not on X11 (another SDL video driver) or SDL cannot say.
int X11ConnectionOf(SDL_Window* window);

}  // namespace plat

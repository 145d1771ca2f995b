#pragma once

struct SDL_Window;

namespace plat {

// The file descriptor of the X server connection that SDL reads `window`'s events from, or -1
// when the window is not on X11 (another SDL video driver) or SDL cannot say.
int X11ConnectionOf(SDL_Window* window);

// Makes a lost X server connection (the server ended: a logout, a crash, a restart) end the
// program at once with status 1 and one line on stderr naming the display. Xlib's own handler
// calls exit(), whose clean-up (SDL_Quit among it) talks to the dead connection again and can
// wait on it forever. Call it once SDL's X11 video is up; without X11 it does nothing.
void EndOnLostXConnection();

// Whether a window manager manages the screen of `window` (one that has set
// _NET_SUPPORTING_WM_CHECK on the root window). True when the window is not on X11 or the
// question cannot be asked: only a plain X server is known to have none.
bool X11HasWindowManager(SDL_Window* window);

// Whether the X server holds the key of the keysym named `keysymName` (an X keysym name such as
// "F12" or "Right") down now, on the display of `window`. False when it cannot tell.
bool X11KeyIsDown(SDL_Window* window, const char* keysymName);

// Waits until the X server has carried out every request made so far on `window`'s connection
// and the events it sent before are in the connection's queue. Nothing without X11.
void X11Sync(SDL_Window* window);

}  // namespace plat

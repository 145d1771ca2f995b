#pragma once
// OpenGL 1.1 and GLU, included the right way for each target: on Windows the GL headers need
// the Windows declarations first.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif
#include <GL/gl.h>
#include <GL/glu.h>

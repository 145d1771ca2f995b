#pragma once
// OpenGL 1.1 and GLU, included the right way for each target: on Windows the GL headers need
// the Windows declarations first.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// <windows.h> maps these names onto their A/W variants; in this program they name the methods
// of plat::WindowSystem, so the macros must not reach the code that includes this header.
#undef CreateWindowEx
#undef DefWindowProc
#undef DispatchMessage
#undef MessageBox
#undef PeekMessage
#undef SetWindowText
#endif
#include <GL/gl.h>
#include <GL/glu.h>

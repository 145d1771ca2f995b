// Linked into every program of the checked build. The GL drivers that EGL and GLX load are
// unloaded again before LeakSanitizer looks at the heap at exit, and a leak whose frames point
// into an unloaded library cannot be told apart from ours, nor matched by a suppression. With
// dlclose doing nothing every library stays mapped until the process ends, so each leak report
// names the library it comes from. Unloading has no other effect that the programs rely on.
extern "C" int dlclose(void*) { return 0; }

/* Sends key presses to an X window and times what follows on the screen:
 *   key_clock WINDOW KEYSYM  reads one line per round from stdin; for each it sends the key (a
 *   KeyPress and a KeyRelease, XSendEvent to the window), then reads the window's pixels back
 *   until they differ from those before the key, and prints "sent T0 changed T1" (CLOCK_MONOTONIC
 *   microseconds; T1 is -1 when nothing changed within 2 s). */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static XImage *grab(Display *display, Window window, unsigned width, unsigned height) {
    return XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap);
}

static int same(const XImage *a, const XImage *b) {
    return a != NULL && b != NULL && a->bytes_per_line == b->bytes_per_line &&
           a->height == b->height &&
           memcmp(a->data, b->data, (size_t)a->bytes_per_line * (size_t)a->height) == 0;
}

static void send_key(Display *display, Window window, KeyCode code, int type) {
    XKeyEvent event;
    memset(&event, 0, sizeof event);
    event.type = type;
    event.display = display;
    event.window = window;
    event.root = DefaultRootWindow(display);
    event.subwindow = None;
    event.time = CurrentTime;
    event.same_screen = True;
    event.keycode = code;
    XSendEvent(display, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask,
               (XEvent *)&event);
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: key_clock WINDOW KEYSYM\n");
        return 2;
    }
    Display *display = XOpenDisplay(NULL);
    if (display == NULL) {
        fprintf(stderr, "key_clock: no display\n");
        return 1;
    }
    const Window window = (Window)strtoul(argv[1], NULL, 0);
    const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(argv[2]));
    char line[64];
    while (fgets(line, sizeof line, stdin) != NULL) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, window, &attributes)) return 1;
        XImage *before = grab(display, window, (unsigned)attributes.width, (unsigned)attributes.height);
        const long long sent = now_us();
        send_key(display, window, code, KeyPress);
        send_key(display, window, code, KeyRelease);
        XFlush(display);
        long long changed = -1;
        while (now_us() - sent < 2000000) {
            XImage *after = grab(display, window, (unsigned)attributes.width, (unsigned)attributes.height);
            const int unchanged = same(before, after);
            const long long at = now_us();
            if (after) XDestroyImage(after);
            if (!unchanged) {
                changed = at;
                break;
            }
        }
        if (before) XDestroyImage(before);
        printf("sent %lld changed %lld\n", sent, changed);
        fflush(stdout);
    }
    XCloseDisplay(display);
    return 0;
}

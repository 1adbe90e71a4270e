// Takes the CLIPBOARD selection and never answers a request for it: the
// outside owner that hangs (a busy or frozen program). Prints READY once it
// owns the clipboard, then sleeps until stdin closes or it is killed.
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>

int main() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    XSync(d, False);
    if (XGetSelectionOwner(d, clipboard) != w) {
        std::fprintf(stderr, "could not take the clipboard\n");
        return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);
    // Requests pile up in the connection unread; nobody is ever answered.
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
    XCloseDisplay(d);
    return 0;
}

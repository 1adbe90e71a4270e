// The foreground executable on X11: _NET_ACTIVE_WINDOW of the root window
// (kept by the window manager), the window's _NET_WM_PID (or the owning
// client's PID from the XRes extension), then /proc/PID/exe.
#include "quindra_win/platform/foreground.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>

#include <cctype>
#include <mutex>
#include <optional>
#include <set>

#include "quindra_win/platform/linux/terminals.h"
#include "quindra_win/platform/x11/x11.h"
#include "quindra_win/platform/x11/x11_common.h"

namespace quindra::platform::x11 {

namespace {

// Held for a whole query, not just for opening g_dpy, because each query pairs several requests on
// the shared connection with x11::take_error().
std::mutex g_mutex;
// Opened on first use and then kept. A failed open leaves it null, so the next call tries again.
Display* g_dpy = nullptr;

// Reads the first item of a 32-bit property. A missing property, an empty one or one of another
// type gives nullopt, so callers needn't tell these cases apart.
std::optional<unsigned long> cardinal_property(Display* d, Window w, const char* name, Atom type) {
    Atom prop = XInternAtom(d, name, False);
    Atom actual;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    int rc = XGetWindowProperty(d, w, prop, 0, 1, False, type, &actual, &format, &n, &after, &data);
    std::optional<unsigned long> out;
    // Xlib hands over format 32 items as C longs, 8 bytes each on 64-bit Linux, hence the cast to
    // unsigned long and not to a 32-bit type.
    if (rc == Success && data && n >= 1 && format == 32 && actual == type)
        out = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return out;
}

// Asks the X server which process owns the window's client connection, for windows that carry no
// _NET_WM_PID. Returns 0 when the extension or the answer is missing.
long pid_from_xres(Display* d, Window w) {
    int ev, err;
    if (!XResQueryExtension(d, &ev, &err)) return 0;
    XResClientIdSpec client_id;
    client_id.client = w;
    client_id.mask = XRES_CLIENT_ID_PID_MASK;
    long n = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(d, 1, &client_id, &n, &values) != Success) return 0;
    long pid = 0;
    for (long i = 0; i < n; ++i)
        if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) pid = XResGetClientPid(&values[i]);
    XResClientIdsDestroy(n, values);
    return pid > 0 ? pid : 0;
}

std::string exe_of_pid(long pid) {
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buf[4096];
    // readlink adds no terminating zero, so the string below is built from the returned length.
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return "";
    std::string path(buf, static_cast<size_t>(n));
    // The kernel adds this suffix once the running file has been unlinked, as an upgrade does:
    // "/usr/bin/Foo (deleted)" is cut to "/usr/bin/Foo" and ends as "foo".
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The active window, its WM_CLASS names and its process id.
struct Active {
    std::vector<std::string> classes;
    long pid = 0;
};

// Gives nullopt without a display, without an active window, or when the window vanishes between
// the two property reads. A result may still have pid 0 or no classes.
std::optional<Active> active_window() {
    std::lock_guard lock(g_mutex);
    if (!g_dpy) g_dpy = x11::open_display();
    if (!g_dpy) return std::nullopt;
    Display* d = g_dpy;
    auto active = cardinal_property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    x11::take_error();
    if (!active || *active == 0) return std::nullopt;
    Window w = static_cast<Window>(*active);
    Active out;
    auto p = cardinal_property(d, w, "_NET_WM_PID", XA_CARDINAL);
    if (x11::take_error()) return std::nullopt;  // the window has gone
    // XRes is asked only when the property is absent; a property holding 0 stays 0, which callers
    // treat as unknown.
    out.pid = p ? static_cast<long>(*p) : pid_from_xres(d, w);
    x11::take_error();
    XClassHint hint{};
    // Xlib allocates both strings, so they are copied in lower case and then released with XFree.
    if (XGetClassHint(d, w, &hint)) {
        if (hint.res_name) out.classes.push_back(lower(hint.res_name));
        if (hint.res_class) out.classes.push_back(lower(hint.res_class));
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    x11::take_error();
    return out;
}

}  // namespace

// Collects the executable's name first and the window classes after it, then lets edit_keys_for
// choose. If /proc can't be read for that process, the classes alone decide; any failure gives the
// default EditKeys.
EditKeys foreground_edit_keys() {
    try {
        auto a = active_window();
        if (!a) return {};
        std::vector<std::string> names;
        if (a->pid > 0) {
            std::string exe = exe_of_pid(a->pid);
            if (!exe.empty()) names.push_back(exe);
        }
        names.insert(names.end(), a->classes.begin(), a->classes.end());
        return edit_keys_for(names);
    } catch (...) {
        return {};
    }
}

WindowMark focused_window() {
    std::lock_guard lock(g_mutex);
    if (!g_dpy) g_dpy = x11::open_display();
    if (!g_dpy) return 0;
    Display* d = g_dpy;
    auto active = cardinal_property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    x11::take_error();
    if (active && *active) return *active;
    // No window manager that says: the input focus itself.
    Window focus = 0;
    int revert = 0;
    // The focus may be None (0) or PointerRoot, neither of which is a real window, so both come
    // back as 0.
    XGetInputFocus(d, &focus, &revert);
    x11::take_error();
    return focus == PointerRoot ? 0 : focus;
}

std::string foreground_executable() {
    try {
        long pid = 0;
        {
            std::lock_guard lock(g_mutex);
            if (!g_dpy) g_dpy = x11::open_display();
            if (!g_dpy) return "";
            Display* d = g_dpy;
            auto active = cardinal_property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
            x11::take_error();
            if (!active || *active == 0) return "";
            Window w = static_cast<Window>(*active);
            auto p = cardinal_property(d, w, "_NET_WM_PID", XA_CARDINAL);
            if (x11::take_error()) return "";  // the window has gone
            pid = p ? static_cast<long>(*p) : pid_from_xres(d, w);
            x11::take_error();
        }
        // The lock was released at the end of the block above, so reading /proc doesn't hold up
        // other queries.
        if (pid <= 0) return "";
        return exe_of_pid(pid);
    } catch (...) {
        return "";
    }
}

}  // namespace quindra::platform::x11

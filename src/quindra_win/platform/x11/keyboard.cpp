// The keyboard on X11: XInput2 raw key events for the hook (they report
// physical and XTest keys alike, whatever window has the focus), XTest for
// synthesis, XQueryKeymap for the is-pressed query.
#include "quindra_win/platform/keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "quindra_win/platform/x11/x11.h"
#include "quindra_win/platform/x11/x11_common.h"
#include "quindra_win/platform/guard.h"

// The public functions live in platform::x11; the Linux dispatch picks
// them or the Wayland backend's.
namespace quindra::platform::x11 {

namespace {

// Shared by g_hooks and the hook's own thread. Once that thread runs, it alone reads from dpy;
// other threads reach it through stopping and wake_fd.
struct Hook {
    KeyHandler handler;
    Display* dpy = nullptr;
    int xi_opcode = 0;
    int wake_fd = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// Guards the map and the handle counter. It is not held while a handler runs or a thread is
// joined, so a handler may itself install or remove hooks.
std::mutex g_hooks_mutex;
std::map<HookHandle, std::shared_ptr<Hook>> g_hooks;
HookHandle g_next_handle = 1;

std::string mouse_button_name(int button) {
    switch (button) {
        case 1: return "left mouse button";
        case 2: return "middle mouse button";
        case 3: return "right mouse button";
        case 8: return "back mouse button";
        case 9: return "forward mouse button";
        default: return "mouse button " + std::to_string(button);
    }
}

// Body of the hook thread. The shared_ptr is taken by value so that the Hook outlives its removal
// from g_hooks until this function returns.
void hook_loop(std::shared_ptr<Hook> hook) {
    Display* d = hook->dpy;
    int xfd = ConnectionNumber(d);
    while (!hook->stopping.load()) {
        // Empty Xlib's own queue before polling: events already read from the socket into that
        // queue would not make poll return, and would wait until the next input.
        while (!hook->stopping.load() && XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            // The keyboard mapping has changed, so Xlib's copy and the key table are both
            // refreshed; otherwise later keys would be named by the old layout.
            if (ev.type == MappingNotify) {
                XRefreshKeyboardMapping(&ev.xmapping);
                x11::invalidate_key_table();
                continue;
            }
            if (ev.type != GenericEvent || ev.xcookie.extension != hook->xi_opcode) continue;
            // The event's payload lives outside XEvent. Once fetched, it has to be released on
            // each path below.
            if (!XGetEventData(d, &ev.xcookie)) continue;
            int type = ev.xcookie.evtype;
            if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
                auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
                KeyEvent ke;
                ke.name = x11::key_name(d, raw->detail);
                ke.scan_code = x11::scan_code(raw->detail);
                ke.down = type == XI_RawKeyPress;
                // raw points into this data, so everything needed is copied into ke first.
                // Releasing it before the handler runs means a slow handler doesn't hold it.
                XFreeEventData(d, &ev.xcookie);
                guarded("keyboard hook", [&] { hook->handler(ke); });
            } else if (type == XI_RawButtonPress) {
                auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
                const int button = raw->detail;
                XFreeEventData(d, &ev.xcookie);
                if (button >= 4 && button <= 7) continue;  // the wheel
                KeyEvent ke;
                ke.name = mouse_button_name(button);
                ke.down = true;
                ke.mouse_button = true;
                guarded("keyboard hook", [&] { hook->handler(ke); });
            } else {
                XFreeEventData(d, &ev.xcookie);
            }
        }
        if (hook->stopping.load()) break;
        // Waits without a timeout for either X traffic or a removal request. revents start at 0,
        // so after an interrupted poll the check below passes and the loop simply goes round
        // again.
        pollfd fds[2] = {{xfd, POLLIN, 0}, {hook->wake_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[0].revents & (POLLHUP | POLLERR)) break;
    }
    XCloseDisplay(d);
    close(hook->wake_fd);
}

// The connection for the query and for synthesis, shared under one mutex.
std::mutex g_io_mutex;
Display* g_io = nullptr;

// The caller must hold g_io_mutex. The XTEST check is remembered only after it succeeds, so a
// server without the extension makes each call throw.
Display* io_display() {
    if (!g_io) g_io = x11::open_display();
    if (!g_io) throw KeyboardError("cannot open the X display");
    int ev, err, major, minor;
    static bool xtest_checked = false;
    if (!xtest_checked) {
        if (!XTestQueryExtension(g_io, &ev, &err, &major, &minor))
            throw KeyboardError("the X server has no XTEST extension");
        xtest_checked = true;
    }
    return g_io;
}

// Never returns an empty list, which is what lets callers use front() without a check.
std::vector<int> resolve(Display* d, const std::string& name, bool either_shift) {
    auto codes = x11::keycodes_for(d, name, either_shift);
    if (codes.empty()) throw UnknownKeyError("no key named '" + name + "'");
    return codes;
}

// The key map is 256 bits, one per keycode, lowest bit first. Keycode 38 is byte 4 (38 / 8), bit 6
// (38 % 8).
bool is_down(const char keys[32], int kc) { return (keys[kc / 8] >> (kc % 8)) & 1; }

void fake_key(Display* d, int kc, bool down) {
    // The last argument is a delay in milliseconds; CurrentTime is 0, so the key is sent at once.
    XTestFakeKeyEvent(d, static_cast<unsigned>(kc), down ? True : False, CurrentTime);
    // XSync, not XFlush: a hook in this same process must see the key now.
    XSync(d, False);
}

}  // namespace

// Does all the setup on the calling thread, so that failures reach the caller as KeyboardError
// before any thread exists. Each hook has a connection of its own, since its thread sits blocked
// waiting on it.
HookHandle install_keyboard_hook(KeyHandler handler) {
    auto hook = std::make_shared<Hook>();
    hook->handler = std::move(handler);
    Display* d = x11::open_display();
    if (!d) throw KeyboardError("cannot open the X display");
    int ev, err;
    if (!XQueryExtension(d, "XInputExtension", &hook->xi_opcode, &ev, &err)) {
        XCloseDisplay(d);
        throw KeyboardError("the X server has no XInput extension");
    }
    int major = 2, minor = 0;
    // The client has to announce its XInput 2 version before it selects XI2 events. Both numbers
    // are in-out: 2.0 is requested and the server writes back what it supports.
    if (XIQueryVersion(d, &major, &minor) != Success) {
        XCloseDisplay(d);
        throw KeyboardError("the X server has no XInput 2");
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);  // a click while the hotkey is held is a shortcut
    XIEventMask mask;
    mask.deviceid = XIAllMasterDevices;  // slaves too would report each key twice
    mask.mask_len = sizeof bits;
    mask.mask = bits;
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
    // Build the key table now so the first event is not delayed by it.
    x11::key_name(d, 8);
    // Selecting events brings no reply, so a refusal would only show up later. The round trip
    // makes any error arrive before take_error() looks for it.
    XSync(d, False);
    if (x11::take_error()) {
        XCloseDisplay(d);
        throw KeyboardError("cannot select raw key events");
    }
    hook->dpy = d;
    hook->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (hook->wake_fd < 0) {
        XCloseDisplay(d);
        throw KeyboardError("cannot create the hook's wake-up descriptor");
    }
    // The lambda's copy of the pointer keeps the Hook alive for the thread. The handler can be
    // called before this function has returned the handle.
    hook->thread = std::thread([hook] { hook_loop(hook); });
    std::lock_guard lock(g_hooks_mutex);
    HookHandle h = g_next_handle++;
    g_hooks[h] = hook;
    return h;
}

// An unknown or already removed handle is ignored. When called from another thread, it returns
// only after the hook thread has ended, so the handler no longer runs; from inside the handler,
// the current call still finishes.
void remove_keyboard_hook(HookHandle handle) {
    std::shared_ptr<Hook> hook;
    {
        std::lock_guard lock(g_hooks_mutex);
        auto it = g_hooks.find(handle);
        if (it == g_hooks.end()) return;
        hook = it->second;
        g_hooks.erase(it);
    }
    // Set before the write below, so that the loop finds the flag when poll wakes. In the other
    // order it could wake, see nothing and go back to waiting.
    hook->stopping.store(true);
    uint64_t one = 1;
    (void)!write(hook->wake_fd, &one, sizeof one);
    if (hook->thread.get_id() == std::this_thread::get_id())
        hook->thread.detach();  // removed from its own handler: ends after it
    else
        hook->thread.join();
}

// One name can stand for several keycodes, and any of them being down counts. Throws
// UnknownKeyError for a name that has no keycode.
bool is_key_pressed(const std::string& name) {
    std::lock_guard lock(g_io_mutex);
    Display* d = io_display();
    auto codes = resolve(d, name, true);
    char keys[32];
    XQueryKeymap(d, keys);
    for (int kc : codes)
        if (is_down(keys, kc)) return true;
    return false;
}

// Releases those of the name's keycodes that the server reports as down, leaving the others alone.
void send_key_up(const std::string& name) {
    std::lock_guard lock(g_io_mutex);
    Display* d = io_display();
    auto codes = resolve(d, name, false);
    char keys[32];
    XQueryKeymap(d, keys);
    bool any = false;
    for (int kc : codes)
        if (is_down(keys, kc)) {
            fake_key(d, kc, false);
            any = true;
        }
    // With none reported down, a release is still sent for the first keycode.
    if (!any) fake_key(d, codes.front(), false);
}

// Presses the modifiers in order, taps the key and releases the modifiers in reverse. For
// "ctrl+shift+v": Ctrl down, Shift down, V down, V up, Shift up, Ctrl up.
void send_chord(const std::string& chord) {
    // Modifiers (by key name) and the key they go with.
    struct Chord {
        const char* name;
        std::vector<const char*> modifiers;
        KeySym key;
    };
    static const Chord chords[] = {
        {"ctrl+c", {"ctrl"}, XK_c},
        {"ctrl+v", {"ctrl"}, XK_v},
        {"ctrl+z", {"ctrl"}, XK_z},
        // Terminal emulators (EditKeys): the left-hand Ctrl and Shift.
        {"ctrl+shift+c", {"ctrl", "shift"}, XK_c},
        {"ctrl+shift+v", {"ctrl", "shift"}, XK_v},
        {"shift+insert", {"shift"}, XK_Insert},
    };
    const Chord* c = nullptr;
    // The spelling must match the table exactly; "shift+ctrl+c" is unknown and throws.
    for (const auto& k : chords)
        if (chord == k.name) c = &k;
    if (!c) throw UnknownKeyError("unknown chord '" + chord + "'");
    std::lock_guard lock(g_io_mutex);
    Display* d = io_display();
    std::vector<int> mods;
    // Every keycode is looked up before the first press, so a key missing from the layout throws
    // while no modifier is held down.
    for (const char* m : c->modifiers) mods.push_back(resolve(d, m, false).front());
    int kc = XKeysymToKeycode(d, c->key);
    if (kc == 0) throw UnknownKeyError("no key for the last key of '" + chord + "'");
    for (int m : mods) fake_key(d, m, true);
    fake_key(d, kc, true);
    fake_key(d, kc, false);
    for (auto it = mods.rbegin(); it != mods.rend(); ++it) fake_key(d, *it, false);
}

}  // namespace quindra::platform::x11

// Typing on GNOME's Wayland session: the RemoteDesktop portal
// (org.freedesktop.portal.RemoteDesktop) with a keyboard, on a private
// session-bus connection served by a GLib main loop on a thread of its own.
// One session for the process's life: the portal's version 1 (Debian 12)
// has no restore token, so the desktop asks at every start.
#include <gio/gio.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "quindra_win/platform/wayland/gnome.h"

namespace quindra::platform::gnome {

namespace {

// Asks the desktop once for permission to type, then sends keys through the session it grants.
// ask_typing starts a detached thread that connects to the bus, checks for the portal and chains
// CreateSession, SelectDevices and Start, each step begun from the answer to the one before. The
// outcome goes into one shared Portal, guarded by its mutex, and to the caller's callback.
// send_chord and send_key_up turn names into X keysyms for send_keysyms, which sends only while
// the state is Granted and waits for the answers on the calling thread.
constexpr const char* PORTAL = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* REMOTE_DESKTOP = "org.freedesktop.portal.RemoteDesktop";
constexpr guint32 DEVICE_KEYBOARD = 1;

// X keysyms of the keys we send.
constexpr unsigned XK_SHIFT_L = 0xffe1, XK_SHIFT_R = 0xffe2, XK_CONTROL_L = 0xffe3, XK_CONTROL_R = 0xffe4,
                   XK_ALT_L = 0xffe9, XK_ALT_R = 0xffea, XK_ISO_LEVEL3_SHIFT = 0xfe03, XK_SUPER_L = 0xffeb,
                   XK_SUPER_R = 0xffec, XK_INSERT = 0xff63;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Shared by the portal thread and the callers. state, problem, session and bus are written under
// the mutex; next_token needs no lock because request() runs only on the portal thread, from
// begin() or from a Response callback.
struct Portal {
    std::mutex mutex;
    Typing state = Typing::NotAsked;
    std::string problem;
    std::function<void(Typing)> on_change;
    GDBusConnection* bus = nullptr;  // set once the thread has it, then kept
    std::string session;             // the session's object path, once made
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    unsigned next_token = 0;
};

Portal& portal() {
    static Portal* p = new Portal();  // lives as long as its thread: never destroyed
    return *p;
}

// Records a new state and tells the listener; setting the same state again does nothing. An empty
// problem leaves the earlier text in place.
void set_state(Typing t, const std::string& problem = "") {
    Portal& p = portal();
    std::function<void(Typing)> cb;
    {
        std::lock_guard lock(p.mutex);
        if (p.state == t) return;
        p.state = t;
        if (!problem.empty()) p.problem = problem;
        // The callback is copied here and run after the lock is released: the mutex is not
        // recursive, so a listener that calls typing() would otherwise deadlock.
        cb = p.on_change;
    }
    // This runs beneath GLib's C frames or near the top of a detached thread, so an exception must
    // not get past it.
    if (cb) {
        try {
            cb(t);
        } catch (...) {
        }
    }
}

// ---- one portal request: a method that answers through a Request object's
// Response signal ----------------------------------------------------------------
struct Pending {
    // A Pending is freed by whichever ends the request: on_response after an answer, or the call's
    // own callback after a failure.
    std::function<void(guint32, GVariant*)> done;
    guint subscription = 0;
};

void on_response(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    guint32 code = 2;
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &code, &results);
    g_dbus_connection_signal_unsubscribe(bus, pending->subscription);
    // Moved out so that done outlives the Pending that held it. results is released once done
    // returns, so a callback must copy what it keeps.
    auto done = std::move(pending->done);
    delete pending;
    done(code, results);
    if (results) g_variant_unref(results);
}

// Calls `method` with `args` (a tuple whose last member is the options
// dictionary, built without its handle_token: added here) and hands the
// Response's code and results to `done`; a failed call counts as code 2.
// The handle token is subscribed to before the call, so no answer is missed.
void request(const char* method, const std::string& session, std::function<void(GVariantBuilder*)> extra,
             std::function<void(guint32, GVariant*)> done, const char* parent_window = nullptr) {
    Portal& p = portal();
    const std::string token = "quindra" + std::to_string(++p.next_token);
    std::string sender = g_dbus_connection_get_unique_name(p.bus) + 1;  // without the ':'
    for (char& c : sender)
        if (c == '.') c = '_';
    // The portal builds the same path from the caller's bus name and token: sender ":1.42" with
    // token quindra1 gives /org/freedesktop/portal/desktop/request/1_42/quindra1. Knowing it
    // beforehand is what allows subscribing ahead of the call, and the counter gives each request
    // a path of its own.
    const std::string path = std::string(PORTAL_PATH) + "/request/" + sender + "/" + token;
    auto* pending = new Pending{std::move(done), 0};
    pending->subscription = g_dbus_connection_signal_subscribe(
        p.bus, PORTAL, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response,
        pending, nullptr);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    if (extra) extra(&options);
    GVariant* args = nullptr;
    // The tuple must match the method: options alone for CreateSession, session and parent window
    // for Start, session without a window for SelectDevices. g_variant_new uses up the options
    // builder, and the call takes over the floating tuple.
    if (session.empty())
        args = g_variant_new("(a{sv})", &options);
    else if (parent_window)
        args = g_variant_new("(osa{sv})", session.c_str(), parent_window, &options);
    else
        args = g_variant_new("(oa{sv})", session.c_str(), &options);
    struct CallData {
        Pending* pending;
        guint subscription;
    };
    // The method's reply and the Response signal are separate events. After a good reply Pending
    // is left to on_response and only the CallData is freed; the failure branch is the one that
    // ends the request itself.
    auto* cd = new CallData{pending, pending->subscription};
    g_dbus_connection_call(
        p.bus, PORTAL, PORTAL_PATH, REMOTE_DESKTOP, method, args, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
        G_MAXINT,  // Start waits for the user
        nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* cd = static_cast<CallData*>(data);
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
            if (reply) {
                g_variant_unref(reply);
            } else {
                // No Response comes for a call that failed.
                g_dbus_connection_signal_unsubscribe(G_DBUS_CONNECTION(source), cd->subscription);
                auto done = std::move(cd->pending->done);
                delete cd->pending;
                std::string message = error ? error->message : "the call failed";
                if (error) g_error_free(error);
                {
                    // Stored before done runs, because with code 2 the callbacks end in fail(),
                    // which appends this text to its own.
                    std::lock_guard lock(portal().mutex);
                    portal().problem = message;
                }
                done(2, nullptr);
            }
            delete cd;
        },
        cd);
}

// The session is cleared first and the state changed in a second locked step. send_keysyms checks
// both, so it starts nothing in between. After Ended, ask_typing() does not ask again.
void on_session_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       gpointer) {
    {
        std::lock_guard lock(portal().mutex);
        portal().session.clear();
    }
    set_state(Typing::Ended, "the desktop ended the permission to type");
}

// Adds the stored reason to the step's own text when there is one, as in "the RemoteDesktop portal
// made no session: <bus error>". The lock is released before set_state, which takes it again.
void fail(const std::string& what) {
    std::string why;
    {
        std::lock_guard lock(portal().mutex);
        why = portal().problem;
    }
    set_state(Typing::Unavailable, what + (why.empty() ? "" : ": " + why));
}

// Sends through the session without waiting (the caller's own thread may be
// this one); the thread's later calls keep the order.
void tap_shift_async(const std::string& session) {
    // Press, then release, both queued with no reply callback, since waiting here would hold up
    // the portal thread's loop. The null in the options place stands for an empty dictionary.
    for (bool down : {true, false})
        g_dbus_connection_call(portal().bus, PORTAL, PORTAL_PATH, REMOTE_DESKTOP, "NotifyKeyboardKeysym",
                               g_variant_new("(oa{sv}iu)", session.c_str(), nullptr, static_cast<gint32>(XK_SHIFT_L),
                                             static_cast<guint32>(down ? 1 : 0)),
                               nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
}

void start_session(const std::string& session) {
    request(
        "Start", session, nullptr,
        [session](guint32 code, GVariant* results) {
            // In a Response, 0 is success, 1 means the user cancelled, and other codes are
            // failures.
            if (code == 1) return set_state(Typing::Declined);
            if (code != 0) return fail("the desktop did not start the keyboard session");
            guint32 devices = 0;
            if (results) g_variant_lookup(results, "devices", "u", &devices);
            // devices is a bit mask: 1 passes, while 2 (no keyboard bit) gives 2 & 1 = 0 and
            // counts as declined, as does a missing entry.
            if (!(devices & DEVICE_KEYBOARD)) return set_state(Typing::Declined);
            {
                std::lock_guard lock(portal().mutex);
                portal().session = session;
            }
            g_dbus_connection_signal_subscribe(portal().bus, PORTAL, "org.freedesktop.portal.Session", "Closed",
                                               session.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_session_closed,
                                               nullptr, nullptr);
            // mutter drops the first key events of a new session's
            // keyboard: a lone Shift tap takes that place.
            tap_shift_async(session);
            set_state(Typing::Granted);
        },
        "");
}

void begin() {
    request(
        "CreateSession", "",
        [](GVariantBuilder* b) {
            g_variant_builder_add(b, "{sv}", "session_handle_token", g_variant_new_string("quindra"));
        },
        [](guint32 code, GVariant* results) {
            const gchar* session = nullptr;
            if (code != 0 || !results || !g_variant_lookup(results, "session_handle", "&s", &session))
                return fail("the RemoteDesktop portal made no session");
            // The lookup only borrows the string from results, which on_response releases after
            // this callback; the later steps capture this copy.
            const std::string s = session;
            request(
                "SelectDevices", s,
                [](GVariantBuilder* b) { g_variant_builder_add(b, "{sv}", "types", g_variant_new_uint32(DEVICE_KEYBOARD)); },
                [s](guint32 code, GVariant*) {
                    if (code == 1) return set_state(Typing::Declined);
                    if (code != 0) return fail("the RemoteDesktop portal refused a keyboard");
                    start_session(s);
                });
        });
}

void portal_thread() {
    Portal& p = portal();
    // Signals and async replies requested on this thread now arrive in p.context, the one p.loop
    // runs. Without this they would go to the default context.
    g_main_context_push_thread_default(p.context);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* bus = nullptr;
    if (address) {
        // MESSAGE_BUS_CONNECTION makes GLib register with the bus, which gives the unique name
        // request() builds its paths from. error is still null here, as this runs only when the
        // address was found.
        bus = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
    }
    if (!bus) {
        std::string why = error ? error->message : "no session bus";
        if (error) g_error_free(error);
        set_state(Typing::Unavailable, "no session bus: " + why);
        return;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    // Whether the portal offers RemoteDesktop at all (its version property).
    GVariant* version = g_dbus_connection_call_sync(
        bus, PORTAL, PORTAL_PATH, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", REMOTE_DESKTOP, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000,
        nullptr, &error);
    if (!version) {
        std::string why = error ? error->message : "no answer";
        if (error) g_error_free(error);
        set_state(Typing::Unavailable, "no RemoteDesktop portal answers (" + why + ")");
        g_object_unref(bus);
        return;
    }
    g_variant_unref(version);
    {
        std::lock_guard lock(p.mutex);
        p.bus = bus;
    }
    begin();
    g_main_loop_run(p.loop);
}

}  // namespace

// Looks for "gnome" as a whole part of the colon-separated list, in any case: "ubuntu:GNOME"
// matches at its second part, while "GNOME-Flashback" alone does not.
bool desktop_is_gnome() {
    const char* d = std::getenv("XDG_CURRENT_DESKTOP");
    if (!d) return false;
    const std::string s = lower(d);
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find(':', start);
        if (end == std::string::npos) end = s.size();
        if (s.compare(start, end - start, "gnome") == 0) return true;
        start = end + 1;
    }
    return false;
}

Typing typing() {
    std::lock_guard lock(portal().mutex);
    return portal().state;
}

std::string typing_problem() {
    std::lock_guard lock(portal().mutex);
    return portal().problem;
}

// Only the first call has an effect: it moves NotAsked to Asking under the lock, so a later one
// starts no second thread and its callback is dropped. on_change runs on the portal thread.
void ask_typing(std::function<void(Typing)> on_change) {
    Portal& p = portal();
    {
        std::lock_guard lock(p.mutex);
        if (p.state != Typing::NotAsked) return;
        p.state = Typing::Asking;
        p.on_change = std::move(on_change);
        p.context = g_main_context_new();
        p.loop = g_main_loop_new(p.context, FALSE);
    }
    std::thread(portal_thread).detach();
}

bool send_keysyms(const std::vector<std::pair<unsigned, bool>>& events) {
    Portal& p = portal();
    GDBusConnection* bus = nullptr;
    std::string session;
    {
        // Copied so that the blocking calls below do not hold the mutex. The connection is kept
        // once it is set, so the pointer stays valid.
        std::lock_guard lock(p.mutex);
        if (p.state != Typing::Granted) return false;
        bus = p.bus;
        session = p.session;
    }
    if (!bus || session.empty()) return false;
    for (const auto& [keysym, down] : events) {
        GError* error = nullptr;
        // Waits for each answer before the next key, up to 5 seconds a key, which keeps the order;
        // the first failure stops the rest. State 1 is pressed, 0 released.
        GVariant* r = g_dbus_connection_call_sync(
            bus, PORTAL, PORTAL_PATH, REMOTE_DESKTOP, "NotifyKeyboardKeysym",
            g_variant_new("(oa{sv}iu)", session.c_str(), nullptr, static_cast<gint32>(keysym),
                          static_cast<guint32>(down ? 1 : 0)),
            nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
        if (!r) {
            {
                std::lock_guard lock(p.mutex);
                p.problem = error ? error->message : "the key was not taken";
            }
            if (error) g_error_free(error);
            return false;
        }
        g_variant_unref(r);
    }
    return true;
}

namespace {

// Lower-case letters are their own keysyms ('c' is 0x63), so the table leaves them out.
std::optional<unsigned> keysym_of(const std::string& name) {
    static const std::map<std::string, unsigned> names = {
        {"shift", XK_SHIFT_L},      {"right shift", XK_SHIFT_R},   {"ctrl", XK_CONTROL_L},
        {"right ctrl", XK_CONTROL_R}, {"alt", XK_ALT_L},           {"right alt", XK_ALT_R},
        {"left windows", XK_SUPER_L}, {"right windows", XK_SUPER_R}, {"insert", XK_INSERT},
    };
    if (auto it = names.find(name); it != names.end()) return it->second;
    if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') return static_cast<unsigned>(name[0]);
    if (name == "altgr") return XK_ISO_LEVEL3_SHIFT;
    return std::nullopt;
}

}  // namespace

// nullopt means the chord is not known; false means it could not be sent.
std::optional<bool> send_chord(const std::string& chord) {
    static const std::map<std::string, std::vector<unsigned>> chords = {
        {"ctrl+c", {XK_CONTROL_L, 'c'}},
        {"ctrl+v", {XK_CONTROL_L, 'v'}},
        {"ctrl+z", {XK_CONTROL_L, 'z'}},
        {"ctrl+shift+c", {XK_CONTROL_L, XK_SHIFT_L, 'c'}},
        {"ctrl+shift+v", {XK_CONTROL_L, XK_SHIFT_L, 'v'}},
        {"shift+insert", {XK_SHIFT_L, XK_INSERT}},
    };
    auto it = chords.find(chord);
    if (it == chords.end()) return std::nullopt;
    // Pressed in order and released in reverse: ctrl+shift+v becomes Ctrl, Shift, v down, then v,
    // Shift, Ctrl up, so the modifiers are held for as long as the letter.
    std::vector<std::pair<unsigned, bool>> events;
    for (unsigned k : it->second) events.emplace_back(k, true);
    for (auto k = it->second.rbegin(); k != it->second.rend(); ++k) events.emplace_back(*k, false);
    return send_keysyms(events);
}

std::optional<bool> send_key_up(const std::string& name) {
    auto k = keysym_of(name);
    if (!k) return std::nullopt;
    return send_keysyms({{*k, false}});
}

}  // namespace quindra::platform::gnome

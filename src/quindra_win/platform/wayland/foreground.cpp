// The window in front on wlroots compositors: sway's IPC (GET_TREE: the
// focused node carries the client's pid, its app_id or, for XWayland
// windows, its X class), else the activated toplevel of
// zwlr_foreign_toplevel_manager_v1 (app_id only).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>

#include "quindra_win/platform/wayland/connection.h"
#include "quindra_win/platform/wayland/kde.h"
#include "quindra_win/platform/wayland/wayland.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client.h"

namespace quindra::platform::wayland {

namespace {

// The limit for each single wait in io_all(), not for a whole request.
constexpr int IPC_TIMEOUT_MS = 1000;

std::string lower(std::string s) {
    // tolower() is undefined for negative values, which bytes of UTF-8 text can be as plain char;
    // hence the cast to unsigned.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Moves exactly `len` bytes or returns false: on a timeout, an error, or a peer that closed early
// (recv gives 0). A stream socket may split data, so a 14-byte header can come as 6 and then 8
// bytes. With `len` 0 it succeeds without touching the socket.
bool io_all(int fd, char* buf, size_t len, bool writing) {
    size_t done = 0;
    while (done < len) {
        pollfd p{fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
        if (poll(&p, 1, IPC_TIMEOUT_MS) <= 0) return false;
        // MSG_NOSIGNAL, because this runs on the caller's thread, where start() has not blocked
        // SIGPIPE.
        ssize_t n = writing ? send(fd, buf + done, len - done, MSG_NOSIGNAL) : recv(fd, buf + done, len - done, 0);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// ---- foreign toplevels ------------------------------------------------------------
struct Toplevel {
    std::string app_id;
    bool activated = false;
    // What the last state/app_id events said, applied on "done".
    std::string pending_app_id;
    bool pending_activated = false;
};
// Needs no lock: the listeners run on that thread, and focused_window() reads the map there
// through call().
std::map<zwlr_foreign_toplevel_handle_v1*, Toplevel> g_toplevels;  // the connection thread's

void on_title(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
void on_app_id(void*, zwlr_foreign_toplevel_handle_v1* h, const char* id) {
    g_toplevels[h].pending_app_id = id ? id : "";
}
void on_output_enter(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void on_output_leave(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
// The event carries the full list of states, so a list without "activated" means the toplevel has
// lost it. The array's size is in bytes: 8 bytes are two states.
void on_state(void*, zwlr_foreign_toplevel_handle_v1* h, wl_array* states) {
    bool active = false;
    auto* s = static_cast<uint32_t*>(states->data);
    for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i)
        if (s[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED) active = true;
    g_toplevels[h].pending_activated = active;
}
// Takes app id and activation over together, so a reader never sees half an update. Pending values
// are not cleared: when only the state changed, the same app id is copied again.
void on_done(void*, zwlr_foreign_toplevel_handle_v1* h) {
    Toplevel& t = g_toplevels[h];
    t.app_id = t.pending_app_id;
    t.activated = t.pending_activated;
}
void on_closed(void*, zwlr_foreign_toplevel_handle_v1* h) {
    // Erased along with the handle, so that focused_window() cannot report a closed toplevel.
    g_toplevels.erase(h);
    zwlr_foreign_toplevel_handle_v1_destroy(h);
}
void on_parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}
// libwayland calls the slots by position, so their order must stay the protocol's. The last,
// parent, belongs to version 3, the highest on_global() binds.
const zwlr_foreign_toplevel_handle_v1_listener handle_listener = {
    on_title, on_app_id, on_output_enter, on_output_leave, on_state, on_done, on_closed, on_parent};

void on_toplevel(void*, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* h) {
    g_toplevels[h];
    // Must happen inside this handler: the handle's own events follow directly and would be
    // dropped without a listener.
    zwlr_foreign_toplevel_handle_v1_add_listener(h, &handle_listener, nullptr);
}
void on_manager_finished(void*, zwlr_foreign_toplevel_manager_v1* m) { zwlr_foreign_toplevel_manager_v1_destroy(m); }
const zwlr_foreign_toplevel_manager_v1_listener manager_listener = {on_toplevel, on_manager_finished};

// ---- sway's tree ------------------------------------------------------------------
const nlohmann::json* find_focused(const nlohmann::json& node) {
    // Depth first, and a focused node without a pid, such as an empty workspace, does not end the
    // search. The result points into the caller's tree, which must outlive it. value() throws when
    // a node is no object; focused_window() catches that.
    if (node.value("focused", false) && node.contains("pid")) return &node;
    for (const char* key : {"nodes", "floating_nodes"}) {
        auto it = node.find(key);
        if (it == node.end() || !it->is_array()) continue;
        for (const auto& child : *it)
            if (const nlohmann::json* f = find_focused(child)) return f;
    }
    return nullptr;
}

// nullopt means sway gave no usable answer and lets focused_window() try the next source; an empty
// Focused is an answer and ends the search.
std::optional<Focused> from_sway() {
    auto reply = sway_request(4 /* GET_TREE */);
    if (!reply) return std::nullopt;
    // With exceptions off, bad JSON comes back as a discarded value.
    auto tree = nlohmann::json::parse(*reply, nullptr, false);
    if (tree.is_discarded()) return std::nullopt;
    const nlohmann::json* f = find_focused(tree);
    if (!f) return Focused{};  // sway answers, nothing has the focus (an empty workspace)
    Focused out;
    if (f->contains("pid") && (*f)["pid"].is_number_integer()) out.pid = (*f)["pid"].get<long>();
    if (f->contains("id") && (*f)["id"].is_number_unsigned()) out.window = (*f)["id"].get<std::uint64_t>();
    // The type is checked because the key can be there with null. An XWayland window with app_id
    // null and class "Firefox" leaves app_id alone and gets x_class "firefox" below.
    if (f->contains("app_id") && (*f)["app_id"].is_string()) out.app_id = lower((*f)["app_id"].get<std::string>());
    auto props = f->find("window_properties");
    if (props != f->end() && props->is_object()) {
        if (props->contains("class") && (*props)["class"].is_string())
            out.x_class = lower((*props)["class"].get<std::string>());
        if (props->contains("instance") && (*props)["instance"].is_string())
            out.x_instance = lower((*props)["instance"].get<std::string>());
    }
    return out;
}

}  // namespace

// Opens a socket of its own for each request, so it needs neither the Wayland connection nor its
// thread.
std::optional<std::string> sway_request(uint32_t type, const std::string& payload) {
    const char* path = std::getenv("SWAYSOCK");
    // The path must fit with its closing NUL for the strcpy below: with Linux's 108-byte sun_path,
    // 107 characters pass and 108 are refused.
    if (!path || !*path || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path);
    std::optional<std::string> out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // "i3-ipc", the payload's length and the message type, host order.
        std::string msg = "i3-ipc";
        // Header and reply share one layout: 6 bytes of magic, 4 of length, 4 of type. GET_TREE
        // with no payload is thus a 14-byte message.
        uint32_t head[2] = {static_cast<uint32_t>(payload.size()), type};
        msg.append(reinterpret_cast<const char*>(head), sizeof head);
        msg += payload;
        char reply_head[14];
        if (io_all(fd, msg.data(), msg.size(), true) && io_all(fd, reply_head, sizeof reply_head, false) &&
            std::memcmp(reply_head, "i3-ipc", 6) == 0) {
            uint32_t len;
            // Copied, since offset 6 is not aligned for a uint32_t.
            std::memcpy(&len, reply_head + 6, 4);
            // Refuses 64 MiB and above before allocating, as the length comes from the other side.
            // A length of 0 gives an empty string, not nullopt.
            if (len < (64u << 20)) {
                std::string body(len, '\0');
                if (io_all(fd, body.data(), len, false)) out = std::move(body);
            }
        }
    }
    close(fd);
    return out;
}

std::optional<std::string> sway_config() {
    auto reply = sway_request(9 /* GET_CONFIG */);
    if (!reply) return std::nullopt;
    auto j = nlohmann::json::parse(*reply, nullptr, false);
    // is_object() also turns away the discarded value of a failed parse.
    if (!j.is_object() || !j.contains("config") || !j["config"].is_string()) return std::nullopt;
    return j["config"].get<std::string>();
}

void init_toplevels(Connection& c) {
    // Runs in the first task of the connection's thread. Without the manager g_toplevels simply
    // stays empty.
    if (c.toplevel_manager) zwlr_foreign_toplevel_manager_v1_add_listener(c.toplevel_manager, &manager_listener, nullptr);
}

// Asks sway, then KWin, then the foreign toplevels; the first that answers wins, even with nothing
// focused. Sway goes first because it knows the pid, which the toplevel protocol does not tell.
std::optional<Focused> focused_window() {
    try {
        if (auto f = from_sway()) return f;
        if (auto f = kde_focused_window()) return f;
        Connection* c = Connection::get();
        if (!c || !c->toplevel_manager) return std::nullopt;
        // Hops to the connection's thread, where the map may be read. A dead or silent connection
        // throws ConnectionError, which ends as nullopt below.
        return c->call<std::optional<Focused>>(
            [](auto p) {
                for (const auto& [h, t] : g_toplevels)
                    if (t.activated) {
                        Focused f;
                        f.app_id = lower(t.app_id);
                        // The handle's address serves only to tell windows apart; it is not an id
                        // the compositor knows.
                        f.window = reinterpret_cast<std::uintptr_t>(h);
                        p->set_value(f);
                        return;
                    }
                p->set_value(Focused{});
            },
            std::chrono::milliseconds(1000));
    } catch (...) {
        return std::nullopt;
    }
}

// Returns the lower-case file name of the program, or "" when there is no pid or the link cannot
// be read, as with a process that has ended.
std::string exe_of_pid(long pid) {
    if (pid <= 0) return "";
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buf[4096];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return "";
    // readlink() writes no closing NUL, so the length it returns sets the end.
    std::string path(buf, static_cast<size_t>(n));
    // Linux adds this when the running file was removed or replaced, as in an upgrade:
    // "/usr/bin/Foo (deleted)" loses 10 characters and gives "foo".
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    auto slash = path.find_last_of('/');
    return lower(slash == std::string::npos ? path : path.substr(slash + 1));
}

Pieces pieces() {
    Pieces p;
    Connection* c = Connection::get();
    if (c) {
        p.virtual_keyboard = c->keyboard_manager && c->seat && keyboard_ready();
        p.data_control = c->data_control && c->seat;
        // Builds on the line above: version 2 alone is not enough without a seat.
        p.data_control_primary = p.data_control && c->data_control_version >= 2;
        p.layer_shell = c->layer_shell && c->shm && c->compositor;
        p.foreign_toplevel = c->toplevel_manager != nullptr;
        p.kwin = kwin_seen();
        p.fake_input = fake_input_ready();
        p.plasma_windows = c->plasma_windows != nullptr;
        if (p.kwin) p.compositor = "KWin";
    }
    // Asked even without a Wayland connection. Any reply counts as sway IPC; one that is no JSON
    // object, or has no variant, is named "sway". This overrides the KWin name set above.
    if (auto v = sway_request(7 /* GET_VERSION */)) {
        p.sway_ipc = true;
        auto j = nlohmann::json::parse(*v, nullptr, false);
        std::string variant = j.is_object() ? j.value("variant", std::string("sway")) : std::string("sway");
        p.compositor = variant.empty() ? "sway" : variant;
    }
    return p;
}

// Calls connected() first, so the line can tell a missing compositor from one that lacks
// protocols.
std::string pieces_line() {
    if (!connected()) return "[Wayland] No Wayland compositor answers at WAYLAND_DISPLAY";
    Pieces p = pieces();
    std::vector<std::string> found, missing;
    auto add = [&](bool have, const char* what) { (have ? found : missing).push_back(what); };
    if (p.kwin) add(p.fake_input, "fake input (keys)");
    // On KWin this is listed only when found, so its absence is not reported as missing where fake
    // input does the job. Foreign toplevels are treated alike below.
    if (!p.kwin || p.virtual_keyboard) add(p.virtual_keyboard, "virtual keyboard (keys)");
    add(p.data_control, "data control (clipboard)");
    add(p.data_control_primary, "data control v2 (PRIMARY selection)");
    if (p.kwin) add(p.plasma_windows, "Plasma window management (window in front)");
    if (!p.kwin) add(p.sway_ipc, "sway IPC (window in front)");
    if (!p.kwin || p.foreign_toplevel) add(p.foreign_toplevel, "foreign toplevels (window in front, app id only)");
    add(p.layer_shell, "layer shell (overlay)");
    auto join = [](const std::vector<std::string>& v) {
        std::string s;
        for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
        return s.empty() ? std::string("none") : s;
    };
    return "[Wayland] Compositor " + (p.compositor.empty() ? std::string("(not sway)") : p.compositor) +
           ": found " + join(found) + "; missing " + join(missing);
}

}  // namespace quindra::platform::wayland

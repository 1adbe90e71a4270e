// CLIPBOARD and PRIMARY on wlroots: zwlr_data_control_manager_v1, served
// from the backend's own connection and thread, so other programs read what
// we wrote while the thread that wrote it sleeps, whatever window has the
// focus (the toolkit's clipboard is ignored by the compositor while none of
// our windows has it). Reads take the owner's UTF-8 text; writes offer it
// under the usual text types.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <set>

#include "quindra_win/platform/clipboard.h"
#include "quindra_win/platform/wayland/connection.h"
#include "quindra_win/platform/wayland/wayland.h"
#include "wlr-data-control-unstable-v1-client.h"

namespace quindra::platform::wayland {

namespace {

constexpr auto READ_TIMEOUT = std::chrono::milliseconds(1000);
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(5);
constexpr auto CALL_TIMEOUT = std::chrono::milliseconds(3000);

// What we offer, and what we read, best first.
const std::array<const char*, 5> TEXT_TYPES = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain",
                                               "STRING", "TEXT"};

struct Selection {
    zwlr_data_control_offer_v1* offer = nullptr;  // what the compositor holds now (may be ours)
    zwlr_data_control_source_v1* own = nullptr;   // our source while it is the selection
    std::string own_text;
};

struct State {
    Connection* conn = nullptr;
    zwlr_data_control_device_v1* device = nullptr;
    std::map<zwlr_data_control_offer_v1*, std::set<std::string>> types;  // per live offer
    Selection clipboard, primary;
};
State g;  // the connection thread's

void drop_offer(zwlr_data_control_offer_v1* offer) {
    if (!offer) return;
    g.types.erase(offer);
    zwlr_data_control_offer_v1_destroy(offer);
}

// ---- offers -------------------------------------------------------------------
void on_offer_type(void*, zwlr_data_control_offer_v1* offer, const char* mime) { g.types[offer].insert(mime); }
const zwlr_data_control_offer_v1_listener offer_listener = {on_offer_type};

void on_data_offer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    g.types[offer];
    zwlr_data_control_offer_v1_add_listener(offer, &offer_listener, nullptr);
}
void on_selection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    if (g.clipboard.offer != offer) drop_offer(g.clipboard.offer);
    g.clipboard.offer = offer;
}
void on_primary(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    if (g.primary.offer != offer) drop_offer(g.primary.offer);
    g.primary.offer = offer;
}
void on_finished(void*, zwlr_data_control_device_v1* device) {
    zwlr_data_control_device_v1_destroy(device);
    g.device = nullptr;
}
const zwlr_data_control_device_v1_listener device_listener = {on_data_offer, on_selection, on_finished,
                                                              on_primary};

// ---- our sources --------------------------------------------------------------
Selection* selection_of_source(zwlr_data_control_source_v1* s) {
    if (g.clipboard.own == s) return &g.clipboard;
    if (g.primary.own == s) return &g.primary;
    return nullptr;
}

// Writes `text` to `fd` without ever blocking the thread, then closes it.
void write_out(int fd, std::shared_ptr<const std::string> text) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto offset = std::make_shared<size_t>(0);
    auto step = [fd, text, offset](short revents) -> bool {
        if (revents == 0) {  // the reader stalled past the deadline
            close(fd);
            return false;
        }
        while (*offset < text->size()) {
            ssize_t n = write(fd, text->data() + *offset, text->size() - *offset);
            if (n > 0) {
                *offset += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
            break;  // the reader went away (EPIPE) or another error
        }
        close(fd);
        return false;
    };
    if (step(POLLOUT)) g.conn->watch(fd, POLLOUT, Clock::now() + WRITE_TIMEOUT, step);
}

void on_send(void*, zwlr_data_control_source_v1* source, const char*, int32_t fd) {
    Selection* s = selection_of_source(source);
    auto text = std::make_shared<const std::string>(s ? s->own_text : std::string());
    write_out(fd, std::move(text));
}
void on_cancelled(void*, zwlr_data_control_source_v1* source) {
    if (Selection* s = selection_of_source(source)) {
        s->own = nullptr;
        s->own_text.clear();
    }
    zwlr_data_control_source_v1_destroy(source);
}
const zwlr_data_control_source_v1_listener source_listener = {on_send, on_cancelled};

Selection& pick(bool primary) { return primary ? g.primary : g.clipboard; }

void set_on_thread(bool primary, const std::string& text, std::shared_ptr<std::promise<void>> p) {
    if (!g.device) throw ClipboardError("the compositor's clipboard is not reachable");
    if (primary && g.conn->data_control_version < 2)
        throw ClipboardError("the compositor's clipboard has no PRIMARY selection");
    Selection& sel = pick(primary);
    zwlr_data_control_source_v1* source = nullptr;
    if (!text.empty()) {
        source = zwlr_data_control_manager_v1_create_data_source(g.conn->data_control);
        for (const char* t : TEXT_TYPES) zwlr_data_control_source_v1_offer(source, t);
        zwlr_data_control_source_v1_add_listener(source, &source_listener, nullptr);
    }
    // The old source of ours is cancelled by the compositor when replaced.
    if (primary)
        zwlr_data_control_device_v1_set_primary_selection(g.device, source);
    else
        zwlr_data_control_device_v1_set_selection(g.device, source);
    if (sel.own && !source) {
        // Emptied: no cancel comes for a source replaced by nothing on every
        // compositor, so ours is forgotten now and destroyed.
        zwlr_data_control_source_v1_destroy(sel.own);
    }
    sel.own = source;
    sel.own_text = text;
    // Done once the compositor has taken the new selection.
    g.conn->sync([p] { p->set_value(); });
}

void get_on_thread(bool primary, std::shared_ptr<std::promise<std::string>> p) {
    if (!g.device) throw ClipboardError("the compositor's clipboard is not reachable");
    if (primary && g.conn->data_control_version < 2)
        throw ClipboardError("the compositor's clipboard has no PRIMARY selection");
    Selection& sel = pick(primary);
    if (sel.own) {  // ours: no round trip through the compositor
        p->set_value(sel.own_text);
        return;
    }
    if (!sel.offer) {
        p->set_value("");
        return;
    }
    const auto& offered = g.types[sel.offer];
    const char* type = nullptr;
    for (const char* t : TEXT_TYPES)
        if (offered.count(t)) {
            type = t;
            break;
        }
    if (!type) {  // something, but no text
        p->set_value("");
        return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw ClipboardError("cannot make a pipe for the clipboard");
    zwlr_data_control_offer_v1_receive(sel.offer, type, fds[1]);
    close(fds[1]);
    wl_display_flush(g.conn->display);
    auto buf = std::make_shared<std::string>();
    const int rfd = fds[0];
    g.conn->watch(rfd, POLLIN, Clock::now() + READ_TIMEOUT, [rfd, buf, p](short revents) -> bool {
        if (revents == 0) {
            close(rfd);
            p->set_exception(std::make_exception_ptr(
                ClipboardError("the clipboard's owner did not hand over its text in time")));
            return false;
        }
        char chunk[65536];
        for (;;) {
            ssize_t n = read(rfd, chunk, sizeof chunk);
            if (n > 0) {
                buf->append(chunk, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
            break;  // end of the text (or a failed read: what came is kept)
        }
        close(rfd);
        p->set_value(std::move(*buf));
        return false;
    });
}

Connection& need() {
    Connection* c = Connection::get();
    if (!c || !c->data_control) throw ClipboardError("the compositor offers no clipboard access (data control)");
    return *c;
}

std::string get_text(bool primary) {
    Connection& c = need();
    try {
        return c.call<std::string>([primary](auto p) { get_on_thread(primary, p); }, CALL_TIMEOUT);
    } catch (const ConnectionError& e) {
        throw ClipboardError(e.what());
    }
}

void set_text(bool primary, const std::string& text) {
    Connection& c = need();
    try {
        c.call<void>([primary, text](auto p) { set_on_thread(primary, text, p); }, CALL_TIMEOUT);
    } catch (const ConnectionError& e) {
        throw ClipboardError(e.what());
    }
}

}  // namespace

void init_clipboard(Connection& c) {
    g.conn = &c;
    if (!c.data_control || !c.seat) return;
    g.device = zwlr_data_control_manager_v1_get_data_device(c.data_control, c.seat);
    zwlr_data_control_device_v1_add_listener(g.device, &device_listener, nullptr);
}

std::string clipboard_get_text() { return get_text(false); }
void clipboard_set_text(const std::string& text) { set_text(false, text); }
std::string primary_get_text() { return get_text(true); }
void primary_set_text(const std::string& text) { set_text(true, text); }

}  // namespace quindra::platform::wayland

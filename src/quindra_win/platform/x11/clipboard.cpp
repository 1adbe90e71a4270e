// The CLIPBOARD selection on X11, served by a thread of its own with its own
// connection: other programs can read what we wrote while the thread that
// wrote it sleeps (a paste waits 0.3 s before putting the old text back), and
// reads and writes work from any thread. Serves TARGETS, TIMESTAMP, MULTIPLE,
// UTF8_STRING, STRING and TEXT, large texts through INCR; reads other owners'
// UTF8_STRING or STRING, INCR included; hands the text to a clipboard manager
// (SAVE_TARGETS) on request.
#include "quindra_win/platform/clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "quindra_win/platform/x11/x11.h"
#include "quindra_win/platform/x11/x11_common.h"
#include "quindra_win/platform/guard.h"

namespace quindra::platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto READ_TIMEOUT = std::chrono::milliseconds(1000);
constexpr auto INCR_IDLE_TIMEOUT = std::chrono::seconds(5);
constexpr auto CALL_TIMEOUT = std::chrono::seconds(5);
constexpr size_t INCR_CHUNK = 64 * 1024;

std::string latin1_to_utf8(const std::string& in) {
    std::string out;
    for (unsigned char c : in) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string utf8_to_latin1(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size();) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (len == 2 && i + 1 < in.size()) {
            unsigned cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3F);
            out += cp < 0x100 ? static_cast<char>(cp) : '?';
        } else {
            out += len == 1 ? static_cast<char>(c) : '?';
        }
        i += static_cast<size_t>(len);
    }
    return out;
}

class Server {
public:
    // One server per selection; each lives to the end of the process.
    static Server& get() {
        static Server* s = new Server("CLIPBOARD");
        return *s;
    }
    static Server& primary() {
        static Server* s = new Server("PRIMARY");
        return *s;
    }
    explicit Server(const char* selection) : selection_name_(selection) {}

    // Runs `fn` on the clipboard thread and returns its result.
    template <typename T>
    T call(std::function<void(std::promise<T>)> fn) {
        ensure_started();
        std::promise<T> p;
        auto f = p.get_future();
        post([fn = std::move(fn), p = std::make_shared<std::promise<T>>(std::move(p))]() mutable {
            fn(std::move(*p));
        });
        if (f.wait_for(CALL_TIMEOUT) != std::future_status::ready)
            throw ClipboardError("the clipboard thread does not answer");
        return f.get();
    }

    void read(std::promise<std::string> p);
    void write(const std::string& text, std::promise<void> p);
    void save(std::promise<bool> p, Clock::time_point deadline);

private:
    struct OutgoingIncr {
        Window requestor;
        Atom property;
        Atom type;
        std::string data;
        size_t offset = 0;
        Clock::time_point last;
    };
    struct PendingRead {
        std::promise<std::string> promise;
        std::vector<Atom> targets;  // still to try, front = current
        bool incr = false;
        std::string buf;
        Clock::time_point deadline;
    };
    struct PendingSave {
        std::promise<bool> promise;
        Clock::time_point deadline;
    };

    void ensure_started();
    void post(std::function<void()> task);
    void loop();
    void handle(XEvent& ev);
    void serve(const XSelectionRequestEvent& req);
    bool convert(Window requestor, Atom target, Atom property);
    void start_next_read();
    void request_current_target();
    void finish_read(std::optional<std::string> text, const char* error = nullptr);
    void on_selection_notify(const XSelectionEvent& ev);
    void on_property_notify(const XPropertyEvent& ev);
    void check_deadlines();
    Time server_time();

    const char* selection_name_;
    std::mutex start_mutex_;
    bool started_ = false;
    std::mutex tasks_mutex_;
    std::deque<std::function<void()>> tasks_;
    int wake_fd_ = -1;

    // Touched on the clipboard thread only.
    Display* d_ = nullptr;
    Window win_ = 0;
    Atom CLIPBOARD, TARGETS, TIMESTAMP, MULTIPLE, UTF8_STRING, TEXT, INCR, ATOM_PAIR,
        CLIPBOARD_MANAGER, SAVE_TARGETS, SEL_PROP, SAVE_PROP, TS_PROP;
    bool owned_ = false;
    Time owned_time_ = 0;
    std::optional<std::string> content_;  // absent: owned, but no text
    std::list<OutgoingIncr> outgoing_;
    std::deque<PendingRead> reads_;  // front is the active one once started
    bool read_active_ = false;
    std::optional<PendingSave> save_;
    size_t max_property_ = 0;
};

void Server::ensure_started() {
    std::lock_guard lock(start_mutex_);
    if (started_) return;
    d_ = x11::open_display();
    if (!d_) throw ClipboardError("cannot open the X display");
    auto atom = [&](const char* n) { return XInternAtom(d_, n, False); };
    CLIPBOARD = atom(selection_name_);  // the selection this server reads and owns
    TARGETS = atom("TARGETS");
    TIMESTAMP = atom("TIMESTAMP");
    MULTIPLE = atom("MULTIPLE");
    UTF8_STRING = atom("UTF8_STRING");
    TEXT = atom("TEXT");
    INCR = atom("INCR");
    ATOM_PAIR = atom("ATOM_PAIR");
    CLIPBOARD_MANAGER = atom("CLIPBOARD_MANAGER");
    SAVE_TARGETS = atom("SAVE_TARGETS");
    SEL_PROP = atom("QUINDRA_SELECTION");
    SAVE_PROP = atom("QUINDRA_SAVE_TARGETS");
    TS_PROP = atom("QUINDRA_TIMESTAMP");
    XSetWindowAttributes attrs{};
    attrs.event_mask = PropertyChangeMask;
    win_ = XCreateWindow(d_, DefaultRootWindow(d_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                         CopyFromParent, CWEventMask, &attrs);
    long max_req = XExtendedMaxRequestSize(d_);
    if (max_req == 0) max_req = XMaxRequestSize(d_);
    max_property_ = static_cast<size_t>(max_req) * 4 - 1024;
    if (max_property_ > 256 * 1024) max_property_ = 256 * 1024;
    XSync(d_, False);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw ClipboardError("cannot create the clipboard's wake-up descriptor");
    std::thread([this] { loop(); }).detach();
    started_ = true;
}

void Server::post(std::function<void()> task) {
    {
        std::lock_guard lock(tasks_mutex_);
        tasks_.push_back(std::move(task));
    }
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

void Server::loop() {
    int xfd = ConnectionNumber(d_);
    for (;;) {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(tasks_mutex_);
            tasks.swap(tasks_);
        }
        for (auto& t : tasks) guarded("clipboard task", t);
        while (XPending(d_) > 0) {
            XEvent ev;
            XNextEvent(d_, &ev);
            guarded("clipboard event", [&] { handle(ev); });
        }
        guarded("clipboard deadlines", [&] { check_deadlines(); });
        int timeout = -1;
        auto now = Clock::now();
        auto consider = [&](Clock::time_point t) {
            int ms = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count()) + 1;
            if (ms < 0) ms = 0;
            if (timeout < 0 || ms < timeout) timeout = ms;
        };
        if (read_active_) consider(reads_.front().deadline);
        if (save_) consider(save_->deadline);
        if (!outgoing_.empty()) consider(now + std::chrono::seconds(1));
        pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(fds, 2, timeout) > 0 && (fds[1].revents & POLLIN)) {
            uint64_t v;
            (void)!::read(wake_fd_, &v, sizeof v);
        }
    }
}

Time Server::server_time() {
    XChangeProperty(d_, win_, TS_PROP, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    struct Match {
        Window w;
        Atom a;
    } m{win_, TS_PROP};
    XIfEvent(
        d_, &ev,
        [](Display*, XEvent* e, XPointer arg) -> Bool {
            auto* mm = reinterpret_cast<Match*>(arg);
            return e->type == PropertyNotify && e->xproperty.window == mm->w &&
                   e->xproperty.atom == mm->a;
        },
        reinterpret_cast<XPointer>(&m));
    return ev.xproperty.time;
}

void Server::write(const std::string& text, std::promise<void> p) {
    if (text.empty())
        content_.reset();
    else
        content_ = text;
    owned_time_ = server_time();
    XSetSelectionOwner(d_, CLIPBOARD, win_, owned_time_);
    if (XGetSelectionOwner(d_, CLIPBOARD) != win_) {
        owned_ = false;
        content_.reset();
        p.set_exception(std::make_exception_ptr(ClipboardError("cannot take the clipboard")));
        return;
    }
    owned_ = true;
    p.set_value();
}

void Server::read(std::promise<std::string> p) {
    PendingRead r;
    r.promise = std::move(p);
    reads_.push_back(std::move(r));
    if (!read_active_) start_next_read();
}

void Server::start_next_read() {
    while (!reads_.empty() && !read_active_) {
        Window owner = XGetSelectionOwner(d_, CLIPBOARD);
        if (owner == win_ && owned_) {
            reads_.front().promise.set_value(content_.value_or(""));
            reads_.pop_front();
            continue;
        }
        if (owner == 0) {
            reads_.front().promise.set_value("");
            reads_.pop_front();
            continue;
        }
        PendingRead& r = reads_.front();
        r.targets = {UTF8_STRING, XA_STRING};
        r.deadline = Clock::now() + READ_TIMEOUT;
        read_active_ = true;
        request_current_target();
    }
}

void Server::request_current_target() {
    PendingRead& r = reads_.front();
    XDeleteProperty(d_, win_, SEL_PROP);
    XConvertSelection(d_, CLIPBOARD, r.targets.front(), SEL_PROP, win_, CurrentTime);
    XFlush(d_);
}

void Server::finish_read(std::optional<std::string> text, const char* error) {
    PendingRead& r = reads_.front();
    if (text)
        r.promise.set_value(*text);
    else
        r.promise.set_exception(std::make_exception_ptr(ClipboardError(error ? error : "clipboard read failed")));
    reads_.pop_front();
    read_active_ = false;
    XDeleteProperty(d_, win_, SEL_PROP);
    start_next_read();
}

void Server::on_selection_notify(const XSelectionEvent& ev) {
    if (ev.selection == CLIPBOARD_MANAGER) {
        if (save_) {
            save_->promise.set_value(ev.property != 0);
            save_.reset();
        }
        return;
    }
    if (ev.selection != CLIPBOARD || !read_active_ || ev.requestor != win_) return;
    PendingRead& r = reads_.front();
    if (r.incr) return;
    if (ev.property == 0) {  // this target refused: try the next one
        r.targets.erase(r.targets.begin());
        if (r.targets.empty())
            finish_read(std::string());
        else
            request_current_target();
        return;
    }
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, win_, SEL_PROP, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format,
                           &n, &after, &data) != Success) {
        finish_read(std::nullopt, "cannot read the clipboard's property");
        return;
    }
    if (type == INCR) {
        if (data) XFree(data);
        r.incr = true;
        r.deadline = Clock::now() + INCR_IDLE_TIMEOUT;
        return;  // deleting the property (done above) asks for the first chunk
    }
    std::string bytes = data ? std::string(reinterpret_cast<char*>(data), n * (format / 8)) : "";
    if (data) XFree(data);
    if (type == XA_STRING) bytes = latin1_to_utf8(bytes);
    if (type != UTF8_STRING && type != XA_STRING && type != TEXT) bytes.clear();
    finish_read(bytes);
}

void Server::on_property_notify(const XPropertyEvent& ev) {
    if (ev.window == win_) {
        if (!read_active_ || ev.atom != SEL_PROP || ev.state != PropertyNewValue) return;
        PendingRead& r = reads_.front();
        if (!r.incr) return;
        Atom type;
        int format;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d_, win_, SEL_PROP, 0, 0x1FFFFFFF, True, AnyPropertyType, &type,
                               &format, &n, &after, &data) != Success) {
            finish_read(std::nullopt, "cannot read the clipboard's property");
            return;
        }
        size_t len = data ? n * (format / 8) : 0;
        std::string chunk = data ? std::string(reinterpret_cast<char*>(data), len) : "";
        if (data) XFree(data);
        if (len == 0) {  // the end of the transfer
            std::string text = r.buf;
            if (r.targets.front() == XA_STRING) text = latin1_to_utf8(text);
            finish_read(text);
            return;
        }
        r.buf += chunk;
        r.deadline = Clock::now() + INCR_IDLE_TIMEOUT;
        return;
    }
    if (ev.state != PropertyDelete) return;
    for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
        if (it->requestor != ev.window || it->property != ev.atom) continue;
        size_t left = it->data.size() - std::min(it->offset, it->data.size());
        size_t n = std::min(left, INCR_CHUNK);
        XChangeProperty(d_, it->requestor, it->property, it->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->data.data() + it->offset),
                        static_cast<int>(n));
        it->last = Clock::now();
        if (n == 0) {
            XSelectInput(d_, it->requestor, NoEventMask);
            outgoing_.erase(it);
        } else {
            it->offset += n;
        }
        XFlush(d_);
        return;
    }
}

bool Server::convert(Window requestor, Atom target, Atom property) {
    if (target == TARGETS) {
        std::vector<Atom> list = {TARGETS, TIMESTAMP, MULTIPLE};
        if (content_) {
            list.push_back(UTF8_STRING);
            list.push_back(XA_STRING);
            list.push_back(TEXT);
        }
        XChangeProperty(d_, requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
        return true;
    }
    if (target == TIMESTAMP) {
        long t = static_cast<long>(owned_time_);
        XChangeProperty(d_, requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
        return true;
    }
    if (!content_) return false;
    std::string bytes;
    Atom type;
    if (target == UTF8_STRING || target == TEXT) {
        bytes = *content_;
        type = UTF8_STRING;
    } else if (target == XA_STRING) {
        bytes = utf8_to_latin1(*content_);
        type = XA_STRING;
    } else {
        return false;
    }
    if (bytes.size() > max_property_) {
        XSelectInput(d_, requestor, PropertyChangeMask);
        long size = static_cast<long>(bytes.size());
        XChangeProperty(d_, requestor, property, INCR, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        outgoing_.push_back({requestor, property, type, std::move(bytes), 0, Clock::now()});
        return true;
    }
    XChangeProperty(d_, requestor, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    return true;
}

void Server::serve(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = req.display;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = 0;
    Atom property = req.property ? req.property : req.target;  // obsolete clients send None
    if (req.selection == CLIPBOARD && owned_) {
        if (req.target == MULTIPLE) {
            Atom type;
            int format;
            unsigned long n = 0, after = 0;
            unsigned char* data = nullptr;
            if (req.property &&
                XGetWindowProperty(d_, req.requestor, req.property, 0, 0x100000, False, ATOM_PAIR,
                                   &type, &format, &n, &after, &data) == Success &&
                data && format == 32) {
                auto* pairs = reinterpret_cast<Atom*>(data);
                for (unsigned long i = 0; i + 1 < n; i += 2)
                    if (!convert(req.requestor, pairs[i], pairs[i + 1])) pairs[i + 1] = 0;
                XChangeProperty(d_, req.requestor, req.property, ATOM_PAIR, 32, PropModeReplace, data,
                                static_cast<int>(n));
                reply.property = req.property;
            }
            if (data) XFree(data);
        } else if (convert(req.requestor, req.target, property)) {
            reply.property = property;
        }
    }
    XSendEvent(d_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d_);
    x11::take_error();  // a requestor that vanished meanwhile is no concern
}

void Server::handle(XEvent& ev) {
    switch (ev.type) {
        case SelectionRequest:
            serve(ev.xselectionrequest);
            break;
        case SelectionClear:
            if (ev.xselectionclear.selection == CLIPBOARD) {
                owned_ = false;
                content_.reset();
            }
            break;
        case SelectionNotify:
            on_selection_notify(ev.xselection);
            break;
        case PropertyNotify:
            on_property_notify(ev.xproperty);
            break;
        default:
            break;
    }
}

void Server::check_deadlines() {
    auto now = Clock::now();
    if (read_active_ && now >= reads_.front().deadline)
        finish_read(std::nullopt, "the clipboard's owner did not answer");
    if (save_ && now >= save_->deadline) {
        save_->promise.set_value(false);
        save_.reset();
    }
    for (auto it = outgoing_.begin(); it != outgoing_.end();) {
        if (now - it->last > INCR_IDLE_TIMEOUT) {
            XSelectInput(d_, it->requestor, NoEventMask);
            it = outgoing_.erase(it);
        } else {
            ++it;
        }
    }
    x11::take_error();
}

void Server::save(std::promise<bool> p, Clock::time_point deadline) {
    if (!owned_ || !content_ || save_ || XGetSelectionOwner(d_, CLIPBOARD_MANAGER) == 0) {
        p.set_value(false);
        return;
    }
    Atom targets[] = {UTF8_STRING, XA_STRING, TEXT};
    XChangeProperty(d_, win_, SAVE_PROP, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(targets), 3);
    XConvertSelection(d_, CLIPBOARD_MANAGER, SAVE_TARGETS, SAVE_PROP, win_, CurrentTime);
    XFlush(d_);
    save_ = PendingSave{std::move(p), deadline};
}

}  // namespace

std::string clipboard_get_text() {
    auto& s = Server::get();
    return s.call<std::string>([&s](std::promise<std::string> p) { s.read(std::move(p)); });
}

void clipboard_set_text(const std::string& text) {
    auto& s = Server::get();
    s.call<void>([&s, text](std::promise<void> p) { s.write(text, std::move(p)); });
}

std::string primary_get_text() {
    auto& s = Server::primary();
    return s.call<std::string>([&s](std::promise<std::string> p) { s.read(std::move(p)); });
}

void primary_set_text(const std::string& text) {
    auto& s = Server::primary();
    s.call<void>([&s, text](std::promise<void> p) { s.write(text, std::move(p)); });
}

bool clipboard_handoff(int timeout_ms) {
    try {
        auto& s = Server::get();
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        return s.call<bool>([&s, deadline](std::promise<bool> p) { s.save(std::move(p), deadline); });
    } catch (...) {
        return false;
    }
}

}  // namespace quindra::platform::x11

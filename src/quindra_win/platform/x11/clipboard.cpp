// The CLIPBOARD selection on X11, served by a thread of its own with its own
// connection: other programs can read what we wrote while the thread that
// wrote it sleeps (a paste waits 0.3 s before putting the old content back),
// and reads and writes work from any thread. Serves TARGETS, TIMESTAMP,
// MULTIPLE and every target of its content (a text of ours as UTF8_STRING,
// STRING and TEXT; saved content as the owner gave it), large ones through
// INCR; reads other owners' text (UTF8_STRING or STRING) or every target they
// offer, INCR included; hands its content to a clipboard manager
// (SAVE_TARGETS) on request.
#include "quindra_win/platform/clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
// The longest a save of every format may take; what was read by then is kept.
constexpr auto SAVE_BUDGET = std::chrono::seconds(4);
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

// Element size in memory of a property of `format` bits, as Xlib hands it
// out and takes it in: 32-bit items are longs.
size_t element_size(int format) {
    return format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
}

// One target of an owned selection, as it is served.
struct Item {
    Atom target;
    Atom type;
    int format;
    std::string data;  // format 16/32: Xlib's in-memory elements
};
using Items = std::vector<Item>;

struct ReadResult {
    Items items;
    bool text_only = false;
    size_t total = 0;
};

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
    T call(std::function<void(std::promise<T>)> fn, Clock::duration timeout = CALL_TIMEOUT) {
        ensure_started();
        std::promise<T> p;
        auto f = p.get_future();
        post([fn = std::move(fn), p = std::make_shared<std::promise<T>>(std::move(p))]() mutable {
            fn(std::move(*p));
        });
        if (f.wait_for(timeout) != std::future_status::ready)
            throw ClipboardError("the clipboard thread does not answer");
        return f.get();
    }

    // On the clipboard thread: a read of the text, or of every target up to
    // `cap` bytes; a write of a text or of saved content; the hand-over.
    void read(std::promise<ReadResult> p, bool all, size_t cap);
    void write_text(const std::string& text, std::promise<void> p);
    void write_content(const ClipboardContent& content, bool only_if_ours, std::promise<bool> p);
    void save(std::promise<bool> p, Clock::time_point deadline);
    // A paste of our content is about to be asked of the window in front:
    // its program's reads of our content count from now on.
    void expect_paste();
    // Waits until that program has been given our content (a data target
    // answered, an INCR transfer to its end), at most `limit`.
    bool wait_pasted(Clock::duration limit);

    // Text of a read's result: the first item, converted to UTF-8.
    std::string text_of(const ReadResult& r) const;
    ClipboardContent content_of(ReadResult r);

private:
    struct OutgoingIncr {
        Window requestor;
        Atom property;
        Atom type;
        int format;
        std::string data;
        size_t offset = 0;  // bytes
        Clock::time_point last;
        bool for_paste = false;  // the paste's reader; its end counts as the read
    };
    struct PendingRead {
        std::promise<ReadResult> promise;
        bool all = false;      // every target; else the text (UTF8_STRING, then STRING)
        bool listing = false;  // the request out is for TARGETS
        size_t cap = 0;
        std::vector<Atom> targets;  // still to fetch, front = the request out
        ReadResult result;
        // A transfer through INCR.
        bool incr = false;
        bool overflow = false;  // past the cap: the rest is read and dropped
        Atom incr_type = 0;
        int incr_format = 8;
        std::string buf;
        Clock::time_point deadline;  // of the request out
        Clock::time_point end;       // of the whole read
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
    void take(Items items, std::promise<void>* p, std::promise<bool>* pb);
    void start_next_read();
    void request_current_target();
    void got_target(Atom type, int format, std::string data);
    void next_target();
    void to_text_mode();
    void finish_read(const char* error = nullptr);
    void on_selection_notify(const XSelectionEvent& ev);
    void on_property_notify(const XPropertyEvent& ev);
    void check_deadlines();
    bool is_meta(Atom target) const;
    bool is_text(Atom target) const {
        return target == UTF8_STRING || target == XA_STRING || target == TEXT;
    }
    Time server_time();
    // The base of the resource ids of the X client that made `w` (every
    // window of one connection shares it); 0 when unknown.
    XID client_of(Window w);
    // On the clipboard thread: `requestor` is being given data of ours.
    bool is_paste_reader(Window requestor);
    void note_pasted();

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
        CLIPBOARD_MANAGER, SAVE_TARGETS, DELETE, INSERT_SELECTION, INSERT_PROPERTY, SEL_PROP,
        SAVE_PROP, TS_PROP;
    bool owned_ = false;
    Time owned_time_ = 0;
    Items content_;  // what we serve while owned_ (empty: owned, no content)
    std::list<OutgoingIncr> outgoing_;
    std::deque<PendingRead> reads_;  // front is the active one once started
    bool read_active_ = false;
    std::optional<PendingSave> save_;
    size_t max_property_ = 0;
    std::uint64_t writes_ = 0;           // our takes of the selection
    std::vector<XID> paste_clients_;     // the program a paste is asked of
    std::uint64_t paste_write_ = 0;      // the write its reads count for
    bool xres_ = false;

    // Between the clipboard thread and a paste's waiting thread.
    std::mutex pasted_mutex_;
    std::condition_variable pasted_cv_;
    bool pasted_ = false;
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
    DELETE = atom("DELETE");
    INSERT_SELECTION = atom("INSERT_SELECTION");
    INSERT_PROPERTY = atom("INSERT_PROPERTY");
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
    int xres_event = 0, xres_error = 0;
    xres_ = XResQueryExtension(d_, &xres_event, &xres_error);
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
        if (read_active_) {
            consider(reads_.front().deadline);
            consider(reads_.front().end);
        }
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

bool Server::is_meta(Atom t) const {
    return t == TARGETS || t == TIMESTAMP || t == MULTIPLE || t == SAVE_TARGETS || t == DELETE ||
           t == INSERT_SELECTION || t == INSERT_PROPERTY || t == 0;
}

void Server::take(Items items, std::promise<void>* p, std::promise<bool>* pb) {
    content_ = std::move(items);
    owned_time_ = server_time();
    XSetSelectionOwner(d_, CLIPBOARD, win_, owned_time_);
    if (XGetSelectionOwner(d_, CLIPBOARD) != win_) {
        owned_ = false;
        content_.clear();
        auto e = std::make_exception_ptr(ClipboardError("cannot take the clipboard"));
        if (p) p->set_exception(e);
        if (pb) pb->set_exception(e);
        return;
    }
    owned_ = true;
    ++writes_;
    if (p) p->set_value();
    if (pb) pb->set_value(true);
}

XID Server::client_of(Window w) {
    if (!xres_ || !w) return 0;
    XResClientIdSpec spec{w, XRES_CLIENT_ID_XID_MASK};
    long n = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(d_, 1, &spec, &n, &values) != Success) {
        x11::take_error();
        return 0;
    }
    XID base = 0;
    for (long i = 0; i < n; ++i)
        if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_XID) base = values[i].spec.client;
    XResClientIdsDestroy(n, values);
    x11::take_error();
    return base;
}

void Server::expect_paste() {
    paste_clients_.clear();
    paste_write_ = writes_;
    {
        std::lock_guard lock(pasted_mutex_);
        pasted_ = false;
    }
    // The window with the keyboard focus and the active top-level window:
    // a program reads the selection from a window of its own connection,
    // often a hidden one, never from another program's (a clipboard
    // manager's reads of our new content are not the paste).
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d_, &focus, &revert);
    if (focus > PointerRoot)
        if (XID c = client_of(focus)) paste_clients_.push_back(c);
    Atom net_active = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, DefaultRootWindow(d_), net_active, 0, 1, False, XA_WINDOW, &type, &format, &n,
                           &after, &data) == Success &&
        data && n == 1 && format == 32) {
        const Window active = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
        if (XID c = client_of(active)) paste_clients_.push_back(c);
    }
    if (data) XFree(data);
    x11::take_error();
}

bool Server::is_paste_reader(Window requestor) {
    if (paste_clients_.empty() || paste_write_ != writes_ || !owned_) return false;
    const XID c = client_of(requestor);
    return c && std::find(paste_clients_.begin(), paste_clients_.end(), c) != paste_clients_.end();
}

void Server::note_pasted() {
    {
        std::lock_guard lock(pasted_mutex_);
        pasted_ = true;
    }
    pasted_cv_.notify_all();
}

bool Server::wait_pasted(Clock::duration limit) {
    std::unique_lock lock(pasted_mutex_);
    return pasted_cv_.wait_for(lock, limit, [this] { return pasted_; });
}

void Server::write_text(const std::string& text, std::promise<void> p) {
    Items items;
    if (!text.empty()) {
        items.push_back({UTF8_STRING, UTF8_STRING, 8, text});
        items.push_back({XA_STRING, XA_STRING, 8, utf8_to_latin1(text)});
        items.push_back({TEXT, UTF8_STRING, 8, text});
    }
    take(std::move(items), &p, nullptr);
}

void Server::write_content(const ClipboardContent& content, bool only_if_ours, std::promise<bool> p) {
    // Ours still when no other program has taken the selection since our
    // last write; asked of the server, since its notice of a new owner may
    // still wait in our queue.
    if (only_if_ours && (!owned_ || XGetSelectionOwner(d_, CLIPBOARD) != win_)) {
        p.set_value(false);
        return;
    }
    Items items;
    for (const auto& f : content.formats) {
        Atom target = XInternAtom(d_, f.name.c_str(), False);
        if (is_meta(target)) continue;
        Atom type = f.type.empty() ? target : XInternAtom(d_, f.type.c_str(), False);
        int format = f.bits == 16 || f.bits == 32 ? f.bits : 8;
        items.push_back({target, type, format, f.data});
    }
    take(std::move(items), nullptr, &p);
}

void Server::read(std::promise<ReadResult> p, bool all, size_t cap) {
    PendingRead r;
    r.promise = std::move(p);
    r.all = all;
    r.cap = cap;
    reads_.push_back(std::move(r));
    if (!read_active_) start_next_read();
}

void Server::start_next_read() {
    while (!reads_.empty() && !read_active_) {
        PendingRead& r = reads_.front();
        Window owner = XGetSelectionOwner(d_, CLIPBOARD);
        if (owner == win_ && owned_) {
            ReadResult res;
            for (const auto& it : content_) {
                if (!r.all && it.target != UTF8_STRING) continue;
                res.total += it.data.size();
                res.items.push_back(it);
            }
            r.promise.set_value(std::move(res));
            reads_.pop_front();
            continue;
        }
        if (owner == 0) {
            r.promise.set_value(ReadResult{});
            reads_.pop_front();
            continue;
        }
        if (r.all) {
            r.targets = {TARGETS};
            r.listing = true;
        } else {
            r.targets = {UTF8_STRING, XA_STRING};
        }
        r.end = Clock::now() + SAVE_BUDGET;  // counts for a save only
        read_active_ = true;
        request_current_target();
    }
}

void Server::request_current_target() {
    PendingRead& r = reads_.front();
    r.incr = false;
    r.overflow = false;
    r.buf.clear();
    r.deadline = Clock::now() + READ_TIMEOUT;
    XDeleteProperty(d_, win_, SEL_PROP);
    XConvertSelection(d_, CLIPBOARD, r.targets.front(), SEL_PROP, win_, CurrentTime);
    XFlush(d_);
}

void Server::finish_read(const char* error) {
    PendingRead& r = reads_.front();
    if (error)
        r.promise.set_exception(std::make_exception_ptr(ClipboardError(error)));
    else
        r.promise.set_value(std::move(r.result));
    reads_.pop_front();
    read_active_ = false;
    XDeleteProperty(d_, win_, SEL_PROP);
    start_next_read();
}

void Server::next_target() {
    PendingRead& r = reads_.front();
    r.targets.erase(r.targets.begin());
    if (r.targets.empty() || (!r.all && !r.result.items.empty()))
        finish_read();
    else
        request_current_target();
}

// The formats together are over the cap: keep the text alone.
void Server::to_text_mode() {
    PendingRead& r = reads_.front();
    r.result.text_only = true;
    Items text;
    for (auto& it : r.result.items)
        if (it.target == UTF8_STRING || it.target == XA_STRING) text.push_back(std::move(it));
    r.result.items = std::move(text);
    r.all = false;
    r.targets.clear();
    if (r.result.items.empty()) {
        r.targets = {UTF8_STRING, XA_STRING};
        request_current_target();
    } else {
        finish_read();
    }
}

void Server::got_target(Atom type, int format, std::string data) {
    PendingRead& r = reads_.front();
    if (r.listing) {
        r.listing = false;
        std::vector<Atom> offered;
        if (type == XA_ATOM && format == 32) {
            const auto* atoms = reinterpret_cast<const long*>(data.data());
            for (size_t i = 0; i < data.size() / sizeof(long); ++i) {
                Atom a = static_cast<Atom>(atoms[i]);
                if (is_meta(a) || std::find(offered.begin(), offered.end(), a) != offered.end()) continue;
                offered.push_back(a);
            }
        }
        if (offered.empty()) {  // no list: the text alone
            r.all = false;
            r.targets = {TARGETS, UTF8_STRING, XA_STRING};
            next_target();
            return;
        }
        // The text first, so a cap or the budget reached later still keeps it.
        std::stable_partition(offered.begin(), offered.end(), [&](Atom a) { return a == UTF8_STRING; });
        r.targets.insert(r.targets.end(), offered.begin(), offered.end());
        next_target();
        return;
    }
    if (!r.all) {
        // An answer that is no text (xclip serves its data for any target)
        // reads as none.
        if (is_text(type)) r.result.items.push_back({r.targets.front(), type, format, std::move(data)});
        if (!r.result.text_only) r.result.total = r.result.items.back().data.size();
        finish_read();
        return;
    }
    r.result.total += data.size();
    if (r.overflow || r.result.total > r.cap) {
        // The text is kept whatever its size, when it came whole.
        if (!r.overflow && (r.targets.front() == UTF8_STRING || r.targets.front() == XA_STRING))
            r.result.items.push_back({r.targets.front(), type, format, std::move(data)});
        to_text_mode();
        return;
    }
    r.result.items.push_back({r.targets.front(), type, format, std::move(data)});
    next_target();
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
    // A late answer to a request given up already is not this one's.
    if (r.incr || ev.target != r.targets.front()) return;
    if (ev.property == 0) {  // this target refused
        if (r.listing) {  // no list of targets: the text alone
            r.listing = false;
            r.all = false;
            r.targets = {TARGETS, UTF8_STRING, XA_STRING};
        }
        next_target();
        return;
    }
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, win_, SEL_PROP, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format,
                           &n, &after, &data) != Success) {
        finish_read("cannot read the clipboard's property");
        return;
    }
    if (type == INCR) {
        if (data) XFree(data);
        r.incr = true;
        r.incr_type = 0;
        r.deadline = Clock::now() + INCR_IDLE_TIMEOUT;
        return;  // deleting the property (done above) asks for the first chunk
    }
    std::string bytes = data ? std::string(reinterpret_cast<char*>(data), n * element_size(format)) : "";
    if (data) XFree(data);
    got_target(type, format, std::move(bytes));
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
            finish_read("cannot read the clipboard's property");
            return;
        }
        size_t len = data ? n * element_size(format) : 0;
        if (len > 0 && r.incr_type == 0) {
            r.incr_type = type;
            r.incr_format = format;
        }
        if (len > 0 && !r.overflow) {
            if (r.all && r.result.total + r.buf.size() + len > r.cap)
                r.overflow = true;  // read on, keep nothing more
            else
                r.buf.append(reinterpret_cast<char*>(data), len);
        }
        if (data) XFree(data);
        if (len == 0) {  // the end of the transfer
            std::string bytes = std::move(r.buf);
            r.incr = false;
            if (r.overflow) r.result.total += r.cap + 1;
            got_target(r.incr_type ? r.incr_type : type, r.incr_type ? r.incr_format : 8, std::move(bytes));
            return;
        }
        r.deadline = Clock::now() + INCR_IDLE_TIMEOUT;
        return;
    }
    if (ev.state != PropertyDelete) return;
    for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
        if (it->requestor != ev.window || it->property != ev.atom) continue;
        size_t elem = element_size(it->format);
        size_t left = it->data.size() - std::min(it->offset, it->data.size());
        size_t n = std::min(left, INCR_CHUNK / elem * elem);
        XChangeProperty(d_, it->requestor, it->property, it->type, it->format, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->data.data() + it->offset),
                        static_cast<int>(n / elem));
        it->last = Clock::now();
        if (n == 0) {
            XSelectInput(d_, it->requestor, NoEventMask);
            if (it->for_paste) note_pasted();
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
        for (const auto& it : content_)
            if (std::find(list.begin(), list.end(), it.target) == list.end()) list.push_back(it.target);
        std::vector<long> longs(list.begin(), list.end());
        XChangeProperty(d_, requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(longs.data()), static_cast<int>(longs.size()));
        return true;
    }
    if (target == TIMESTAMP) {
        long t = static_cast<long>(owned_time_);
        XChangeProperty(d_, requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
        return true;
    }
    auto it = std::find_if(content_.begin(), content_.end(), [&](const Item& i) { return i.target == target; });
    if (it == content_.end()) return false;
    size_t elem = element_size(it->format);
    if (it->data.size() > max_property_) {
        XSelectInput(d_, requestor, PropertyChangeMask);
        long size = static_cast<long>(it->data.size() / elem * (it->format / 8));
        XChangeProperty(d_, requestor, property, INCR, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        outgoing_.push_back(
            {requestor, property, it->type, it->format, it->data, 0, Clock::now(), is_paste_reader(requestor)});
        return true;
    }
    XChangeProperty(d_, requestor, property, it->type, it->format, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data()),
                    static_cast<int>(it->data.size() / elem));
    if (is_paste_reader(requestor)) note_pasted();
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
                auto* pairs = reinterpret_cast<long*>(data);
                for (unsigned long i = 0; i + 1 < n; i += 2)
                    if (!convert(req.requestor, static_cast<Atom>(pairs[i]), static_cast<Atom>(pairs[i + 1])))
                        pairs[i + 1] = 0;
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
                content_.clear();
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
    if (read_active_) {
        PendingRead& r = reads_.front();
        if (r.all && !r.listing) {
            // A save: what was read when its time is up (a transfer that
            // still flows may end first); an owner that does not answer one
            // target is asked for the next.
            if (now >= r.end && !r.incr)
                finish_read();
            else if (now >= r.deadline)
                now >= r.end ? finish_read() : next_target();
        } else if (now >= r.deadline) {
            finish_read("the clipboard's owner did not answer");
        }
    }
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
    if (!owned_ || content_.empty() || save_ || XGetSelectionOwner(d_, CLIPBOARD_MANAGER) == 0) {
        p.set_value(false);
        return;
    }
    std::vector<long> targets;
    for (const auto& it : content_) targets.push_back(static_cast<long>(it.target));
    XChangeProperty(d_, win_, SAVE_PROP, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(targets.data()), static_cast<int>(targets.size()));
    XConvertSelection(d_, CLIPBOARD_MANAGER, SAVE_TARGETS, SAVE_PROP, win_, CurrentTime);
    XFlush(d_);
    save_ = PendingSave{std::move(p), deadline};
}

std::string Server::text_of(const ReadResult& r) const {
    for (const auto& it : r.items) {
        if (it.type == XA_STRING) return latin1_to_utf8(it.data);
        if (it.type == UTF8_STRING || it.type == TEXT) return it.data;
    }
    return "";
}

ClipboardContent Server::content_of(ReadResult r) {
    // Atom names are asked on a connection of this thread's own: the
    // server's belongs to its thread.
    ClipboardContent c;
    c.text_only = r.text_only;
    c.total_bytes = r.total;
    if (r.items.empty()) return c;
    Display* d = x11::open_display();
    if (!d) throw ClipboardError("cannot open the X display");
    for (auto& it : r.items) {
        ClipboardFormat f;
        char* name = XGetAtomName(d, it.target);
        char* type = it.type ? XGetAtomName(d, it.type) : nullptr;
        if (name) f.name = name;
        if (type) f.type = type;
        if (name) XFree(name);
        if (type) XFree(type);
        f.bits = it.format;
        f.data = std::move(it.data);
        if (!f.name.empty()) c.formats.push_back(std::move(f));
    }
    XCloseDisplay(d);
    return c;
}

}  // namespace

namespace {

std::string read_text(Server& s) {
    auto r = s.call<ReadResult>([&s](std::promise<ReadResult> p) { s.read(std::move(p), false, 0); });
    return s.text_of(r);
}

ClipboardContent read_all(Server& s, size_t cap) {
    auto r = s.call<ReadResult>([&s, cap](std::promise<ReadResult> p) { s.read(std::move(p), true, cap); },
                                SAVE_BUDGET + CALL_TIMEOUT);
    return s.content_of(std::move(r));
}

bool write_content(Server& s, const ClipboardContent& c, bool only_if_ours) {
    return s.call<bool>(
        [&s, c, only_if_ours](std::promise<bool> p) { s.write_content(c, only_if_ours, std::move(p)); });
}

}  // namespace

std::string clipboard_get_text() { return read_text(Server::get()); }

void clipboard_set_text(const std::string& text) {
    auto& s = Server::get();
    s.call<void>([&s, text](std::promise<void> p) { s.write_text(text, std::move(p)); });
}

ClipboardContent clipboard_save(size_t cap_bytes) { return read_all(Server::get(), cap_bytes); }
void clipboard_put(const ClipboardContent& content) { write_content(Server::get(), content, false); }
bool clipboard_restore(const ClipboardContent& saved) { return write_content(Server::get(), saved, true); }

std::string primary_get_text() { return read_text(Server::primary()); }

void primary_set_text(const std::string& text) {
    auto& s = Server::primary();
    s.call<void>([&s, text](std::promise<void> p) { s.write_text(text, std::move(p)); });
}

ClipboardContent primary_save(size_t cap_bytes) { return read_all(Server::primary(), cap_bytes); }
void primary_put(const ClipboardContent& content) { write_content(Server::primary(), content, false); }
bool primary_restore(const ClipboardContent& saved) { return write_content(Server::primary(), saved, true); }

void clipboard_expect_paste() {
    auto& s = Server::get();
    s.call<void>([&s](std::promise<void> p) {
        s.expect_paste();
        p.set_value();
    });
}

bool clipboard_wait_pasted(std::chrono::milliseconds limit) { return Server::get().wait_pasted(limit); }

void primary_expect_paste() {
    auto& s = Server::primary();
    s.call<void>([&s](std::promise<void> p) {
        s.expect_paste();
        p.set_value();
    });
}

bool primary_wait_pasted(std::chrono::milliseconds limit) { return Server::primary().wait_pasted(limit); }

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

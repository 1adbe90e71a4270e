/*
 * Opens the process's one Wayland connection and serves it from a detached thread. get() runs
 * start() once: it connects, collects the compositor's globals through on_global() within a time
 * limit, queues the pieces' set-up as the first task and starts loop(). Later work arrives through
 * post(), which fills a task list under the mutex and wakes poll() through an eventfd. A pass of
 * loop() runs the tasks, flushes requests, waits for the display, the eventfd and the watched
 * descriptors, then dispatches events and calls watches. When loop() returns, the connection is
 * marked dead and is not made again.
 */
#include "quindra_win/platform/wayland/connection.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quindra_win/platform/wayland/wayland.h"
#include "quindra_win/platform/guard.h"
#include "virtual-keyboard-unstable-v1-client.h"
#include "wlr-data-control-unstable-v1-client.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client.h"
// The generated C header names a parameter "namespace", a C++ keyword.
#define namespace namespace_
#include "wlr-layer-shell-unstable-v1-client.h"
#undef namespace

namespace quindra::platform::wayland {

namespace {
void on_geometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*,
                 int32_t) {}
void on_mode(void*, wl_output*, uint32_t, int32_t, int32_t, int32_t) {}
void on_output_done(void*, wl_output*) {}
// A factor of zero or less is stored as 1, so readers of output_scales can multiply or divide by
// it.
void on_scale(void* data, wl_output* o, int32_t factor) {
    static_cast<Connection*>(data)->output_scales[o] = factor > 0 ? factor : 1;
}
void on_name(void*, wl_output*, const char*) {}
// on_name fills both the name and the description slot; those events came with wl_output version
// 4, and on_global() binds version 2 at most.
const wl_output_listener output_listener = {on_geometry, on_mode, on_output_done, on_scale, on_name, on_name};
}  // namespace

void on_global(void* data, wl_registry* reg, uint32_t name, const char* iface, uint32_t version) {
    auto* c = static_cast<Connection*>(data);
    auto is = [&](const wl_interface& i) { return std::strcmp(iface, i.name) == 0; };
    // Asking for more than the compositor offers is a protocol error, and more than `max` could
    // bring events our listeners have no slot for. Offered 6 with max 4 binds 4; offered 3 binds
    // 3.
    auto bind = [&](const wl_interface& i, uint32_t max) {
        return wl_registry_bind(reg, name, &i, std::min(version, max));
    };
    // The first seat wins; a further one falls through the chain to bind_kde_global(), which
    // refuses it.
    if (is(wl_seat_interface) && !c->seat) {
        c->seat = static_cast<wl_seat*>(bind(wl_seat_interface, 1));
    } else if (is(wl_compositor_interface)) {
        c->compositor = static_cast<wl_compositor*>(bind(wl_compositor_interface, 4));
    } else if (is(wl_shm_interface)) {
        c->shm = static_cast<wl_shm*>(bind(wl_shm_interface, 1));
    } else if (is(wl_output_interface)) {
        auto* o = static_cast<wl_output*>(bind(wl_output_interface, 2));
        // Scale 1 holds until the scale event arrives, which is after this bind has reached the
        // compositor.
        c->output_scales[o] = 1;
        wl_output_add_listener(o, &output_listener, c);
    } else if (is(zwp_virtual_keyboard_manager_v1_interface)) {
        c->keyboard_manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            bind(zwp_virtual_keyboard_manager_v1_interface, 1));
    } else if (is(zwlr_data_control_manager_v1_interface)) {
        // Kept because pieces() reports the PRIMARY selection only from version 2 on.
        c->data_control_version = std::min(version, 2u);
        c->data_control = static_cast<zwlr_data_control_manager_v1*>(
            bind(zwlr_data_control_manager_v1_interface, 2));
    } else if (is(zwlr_layer_shell_v1_interface)) {
        c->layer_shell = static_cast<zwlr_layer_shell_v1*>(bind(zwlr_layer_shell_v1_interface, 1));
    } else if (is(zwlr_foreign_toplevel_manager_v1_interface)) {
        c->toplevel_manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
            bind(zwlr_foreign_toplevel_manager_v1_interface, 3));
    } else {
        bind_kde_global(*c, reg, name, iface, version);
    }
}

namespace {

void on_global_remove(void*, wl_registry*, uint32_t) {}

void on_done(void* data, wl_callback* cb, uint32_t) {
    *static_cast<bool*>(data) = true;
    wl_callback_destroy(cb);
}
const wl_callback_listener done_listener = {on_done};

// wl_display_roundtrip with a time limit: a compositor that accepts the
// connection but never answers must not hold start-up for ever.
bool roundtrip_within(wl_display* d, int timeout_ms) {
    // The listener keeps the address of this local, so after a false return nothing may dispatch
    // the display again. start() disconnects at once.
    bool done = false;
    wl_callback* cb = wl_display_sync(d);
    wl_callback_add_listener(cb, &done_listener, &done);
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done) {
        // prepare_read fails while events are still queued, so they are dispatched first. Once it
        // succeeds, each way out must either read or cancel.
        while (wl_display_prepare_read(d) != 0)
            if (wl_display_dispatch_pending(d) < 0) return false;
        // The dispatch above may have delivered the answer already; polling now could wait for
        // data that never comes.
        if (done) {
            wl_display_cancel_read(d);
            break;
        }
        if (wl_display_flush(d) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(d);
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{wl_display_get_fd(d), POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            wl_display_cancel_read(d);
            return false;  // the callback stays behind with the connection, which goes
        }
        if (wl_display_read_events(d) < 0 || wl_display_dispatch_pending(d) < 0) return false;
    }
    return true;
}
const wl_registry_listener registry_listener = {on_global, on_global_remove};

}  // namespace

Connection* Connection::get() {
    // The static is initialised once even when several threads race here, and the others wait for
    // it. A failure is remembered too: nullptr is returned from then on, without another attempt.
    static Connection* c = [] () -> Connection* {
        const char* name = std::getenv("WAYLAND_DISPLAY");
        if (!name || !*name) return nullptr;
        auto* conn = new Connection();
        if (!conn->start()) {
            // Both failing exits of start() come before its thread is launched, so nothing else
            // holds this pointer.
            delete conn;
            return nullptr;
        }
        return conn;  // kept for the process's life
    }();
    return c;
}

bool Connection::start() {
    display = wl_display_connect(nullptr);
    if (!display) return false;
    registry_ = wl_display_get_registry(display);
    wl_registry_add_listener(registry_, &registry_listener, this);
    if (!roundtrip_within(display, 3000)) {
        wl_display_disconnect(display);
        display = nullptr;
        return false;
    }
    // Made before the first post(), which writes to it. Non-blocking, so neither post() nor the
    // loop can hang on it.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        wl_display_disconnect(display);
        display = nullptr;
        return false;
    }
    // The pieces are set up on the thread that serves them, before any call
    // from outside can reach them (call() waits for its task behind these).
    post([this] {
        init_keyboard(*this);
        init_clipboard(*this);
        init_toplevels(*this);
        init_kde(*this);
        // Sends what the set-up requested and handles the first replies, such as output scales and
        // open toplevels, before the task that start() waits for can run.
        wl_display_roundtrip(display);
    });
    std::promise<void> started;
    auto ready = started.get_future();
    std::thread([this, &started] {
        // A reader that leaves a pipe we write to must give EPIPE, not end
        // the process: SIGPIPE goes to the writing thread, blocked here.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // Set before `started` is kept, so on_thread() compares with a valid id once start() goes
        // on.
        thread_id_ = std::this_thread::get_id();
        started.set_value();
        guarded("Wayland connection", [this] { loop(); });
        std::lock_guard lock(mutex_);
        // From here call() throws at once instead of waiting out its timeout for a task that
        // nobody runs.
        dead_ = true;
    }).detach();
    ready.wait();
    // Wait for the set-up above, so pieces() tells the truth from the start.
    try {
        call<bool>([](auto p) { p->set_value(true); }, std::chrono::milliseconds(5000));
    } catch (const ConnectionError&) {
    }
    return true;
}

bool Connection::alive() const {
    std::lock_guard lock(mutex_);
    return !dead_;
}

void Connection::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(fn));
    }
    // An eventfd takes exactly eight bytes and adds them to its counter. A post that comes after
    // run_tasks() took the list leaves it readable, so the next poll() returns at once.
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
}

// Takes no lock, so call it only on the connection's thread. The loop never closes `fd`; that
// stays with the caller or its callback.
void Connection::watch(int fd, short events, Clock::time_point deadline, std::function<bool(short)> cb) {
    watches_.push_back({fd, events, deadline, std::move(cb)});
}

namespace {
void on_sync_done(void* data, wl_callback* cb, uint32_t) {
    auto* fn = static_cast<std::function<void()>*>(data);
    wl_callback_destroy(cb);
    guarded("Wayland sync", [&] { (*fn)(); });
    delete fn;
}
const wl_callback_listener sync_listener = {on_sync_done};
}  // namespace

// The heap copy of `done` lives until on_sync_done() deletes it. The request is only queued here
// and goes out with the loop's next flush.
void Connection::sync(std::function<void()> done) {
    wl_callback* cb = wl_display_sync(display);
    wl_callback_add_listener(cb, &sync_listener, new std::function<void()>(std::move(done)));
}

void Connection::run_tasks() {
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard lock(mutex_);
        // Taken out under the lock but run without it, so that a task can call post() itself; that
        // work waits for the next pass.
        tasks.swap(tasks_);
    }
    for (auto& t : tasks) guarded("Wayland task", [&] { t(); });
}

void Connection::loop() {
    const int dfd = wl_display_get_fd(display);
    for (;;) {
        run_tasks();
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) return;
        }
        // A full socket buffer only delays the flush; EAGAIN is no error.
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            return;
        }
        std::vector<pollfd> fds = {{dfd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // Without watches poll() waits with no limit, until the display or the eventfd stirs.
        int timeout_ms = -1;
        const auto now = Clock::now();
        for (const auto& w : watches_) {
            fds.push_back({w.fd, w.events, 0});
            // The cast cuts fractions off, so the added 1 makes poll() wake after the deadline and
            // not spin just before it: 250.6 ms left gives 251. A deadline 5 ms past gives -4,
            // raised to 0.
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(w.deadline - now).count() + 1;
            ms = std::max<long long>(ms, 0);
            if (timeout_ms < 0 || ms < timeout_ms) timeout_ms = static_cast<int>(ms);
        }
        int n = poll(fds.data(), fds.size(), timeout_ms);
        if (n < 0 && errno != EINTR) {
            wl_display_cancel_read(display);
            return;
        }
        if (n > 0 && (fds[0].revents & POLLIN)) {
            if (wl_display_read_events(display) < 0) return;
        } else {
            wl_display_cancel_read(display);
        }
        // poll() reports these two without being asked; the compositor has gone.
        if (fds[0].revents & (POLLHUP | POLLERR)) return;
        if (wl_display_dispatch_pending(display) < 0) return;
        if (fds[1].revents & POLLIN) {
            uint64_t v;
            (void)!read(wake_fd_, &v, sizeof v);
        }
        // The watches: their callbacks may add new ones, which land in the
        // emptied list and are kept after the old ones that stay.
        std::vector<Watch> current;
        current.swap(watches_);
        const auto after = Clock::now();
        std::vector<Watch> kept;
        for (size_t i = 0; i < current.size(); ++i) {
            short rev = fds[2 + i].revents;
            bool more = true;
            if (rev) {
                // False before the call, so a callback that leaves without returning a value loses
                // its watch.
                more = false;
                guarded("Wayland watch", [&] { more = current[i].cb(rev); });
            } else if (after >= current[i].deadline) {
                // The result is ignored: a watch past its deadline is dropped whatever the
                // callback answers. A ready descriptor goes first, even when its deadline has
                // passed as well.
                guarded("Wayland watch", [&] { current[i].cb(0); });
                more = false;
            }
            if (more) kept.push_back(std::move(current[i]));
        }
        for (auto& w : watches_) kept.push_back(std::move(w));
        watches_.swap(kept);
    }
}

// Makes the connection on first use, so it can block for as long as start() does.
bool connected() { return Connection::get() != nullptr; }

}  // namespace quindra::platform::wayland

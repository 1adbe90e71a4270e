// The one Wayland connection of the backend and the thread that serves it.
// Every protocol object lives on that thread: other threads hand it work
// with post() or call(), which never block the connection itself.
#pragma once

#include <wayland-client.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

struct zwp_virtual_keyboard_manager_v1;
struct zwlr_data_control_manager_v1;
struct zwlr_layer_shell_v1;
struct zwlr_foreign_toplevel_manager_v1;
struct org_kde_kwin_fake_input;
struct org_kde_plasma_window_management;

namespace quindra::platform::wayland {

using Clock = std::chrono::steady_clock;

class ConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Connection {
public:
    // The connection, made on the first call; nullptr when there is no
    // compositor (WAYLAND_DISPLAY unset, or nothing answers there).
    static Connection* get();

    wl_display* display = nullptr;
    wl_seat* seat = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    // Every output with its scale (wl_output version 2), for the overlay's
    // buffers; the thread's own.
    std::map<wl_output*, int> output_scales;
    zwp_virtual_keyboard_manager_v1* keyboard_manager = nullptr;
    zwlr_data_control_manager_v1* data_control = nullptr;
    uint32_t data_control_version = 0;
    zwlr_layer_shell_v1* layer_shell = nullptr;
    zwlr_foreign_toplevel_manager_v1* toplevel_manager = nullptr;
    // KWin's own (granted only to programs its desktop entry names).
    org_kde_kwin_fake_input* fake_input = nullptr;
    org_kde_plasma_window_management* plasma_windows = nullptr;

    bool on_thread() const { return std::this_thread::get_id() == thread_id_; }
    bool alive() const;

    // Runs `fn` on the connection's thread, soon.
    void post(std::function<void()> fn);

    // Runs `fn` on the connection's thread with a promise that it (or a
    // callback it leaves behind) keeps; waits for the value at most
    // `timeout`. Runs at once when called on the thread itself (then the
    // value must be kept before `fn` returns). Throws ConnectionError when the
    // connection is gone or no value came in time.
    template <typename T>
    T call(std::function<void(std::shared_ptr<std::promise<T>>)> fn, std::chrono::milliseconds timeout);

    // Calls `cb` on the thread whenever `fd` is ready for `events`, until it
    // returns false or `deadline` passes (then once more with revents 0).
    void watch(int fd, short events, Clock::time_point deadline, std::function<bool(short revents)> cb);

    // Calls `done` on the thread once the compositor has handled every
    // request sent so far (wl_display.sync).
    void sync(std::function<void()> done);

private:
    Connection() = default;
    bool start();
    void loop();
    void run_tasks();

    struct Watch {
        int fd;
        short events;
        Clock::time_point deadline;
        std::function<bool(short)> cb;
    };

    wl_registry* registry_ = nullptr;
    int wake_fd_ = -1;
    std::thread::id thread_id_;
    mutable std::mutex mutex_;
    std::vector<std::function<void()>> tasks_;
    std::vector<Watch> watches_;  // the thread's own
    bool dead_ = false;

    friend void on_global(void*, wl_registry*, uint32_t, const char*, uint32_t);
};

template <typename T>
T Connection::call(std::function<void(std::shared_ptr<std::promise<T>>)> fn, std::chrono::milliseconds timeout) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    if (on_thread()) {
        fn(p);
    } else {
        if (!alive()) throw ConnectionError("the Wayland compositor connection is gone");
        post([fn = std::move(fn), p] {
            try {
                fn(p);
            } catch (...) {
                try {
                    p->set_exception(std::current_exception());
                } catch (...) {
                }
            }
        });
    }
    if (f.wait_for(timeout) != std::future_status::ready)
        throw ConnectionError("the Wayland compositor does not answer");
    return f.get();
}

// Set-up of each piece on the connection's thread, when the connection is made.
void init_keyboard(Connection& c);
void init_clipboard(Connection& c);
void init_toplevels(Connection& c);
void init_kde(Connection& c);

// Binds `iface` when it is one of KWin's that we use (kde_*.cpp); false for any other.
bool bind_kde_global(Connection& c, wl_registry* reg, uint32_t name, const char* iface, uint32_t version);

// Whether the keyboard piece could make its virtual keyboard.
bool keyboard_ready();

}  // namespace quindra::platform::wayland

namespace quindra::platform::wayland {
// One request over sway's IPC socket ($SWAYSOCK): the reply's JSON text, or
// nullopt when there is no such socket or it does not answer in time.
std::optional<std::string> sway_request(uint32_t type, const std::string& payload = "");
}  // namespace quindra::platform::wayland

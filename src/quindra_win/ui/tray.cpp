// Controller core: construction, the event queue and its poll, the tray icon.
//
// Shared fields and their protection (the structs in tray.h say the same):
//   rec_.active, cleanup_enabled_        atomics
//   shared_ (key, language, recording
//   text, listener, microphones)         the controller lock mutex_; readers copy
//   shared_.snippets                     an immutable list replaced whole under
//                                        the lock; readers keep a snapshot
//   the rest of rec_                     UI thread only
// No other operation is called while the controller lock is held.
#include "quindra_win/ui/tray.h"
#include "quindra_win/utils/trace.h"
#include "quindra_win/platform/foreground.h"
#include "quindra_win/utils/quit_flag.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QImage>
#include <QMenu>
#include <QMetaObject>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <tuple>

#include "quindra_win/audio/recorder.h"
#include "quindra_win/config.h"
#include "quindra_win/vocabulary.h"
#include "quindra_win/ui/icons.h"
#include "quindra_win/platform/guard.h"
#include "quindra_win/utils/log.h"
#include "quindra_win/ui/sound.h"

namespace quindra {

namespace {
std::atomic<QuindraApp*> g_controller{nullptr};

bool on_ui_thread() { return QThread::currentThread() == qApp->thread(); }

// Runs fn on the UI thread: at once when already there, else queued.
void on_ui(std::string where, std::function<void()> fn) {
    if (on_ui_thread()) {
        guarded(where, fn);
        return;
    }
    QMetaObject::invokeMethod(qApp, [where = std::move(where), fn = std::move(fn)] { guarded(where, fn); },
                              Qt::QueuedConnection);
}
}  // namespace

QuindraApp* controller_ref() { return g_controller.load(std::memory_order_acquire); }
void publish_controller(QuindraApp* app) { g_controller.store(app, std::memory_order_release); }

std::string _hotkey_label(const std::string& hotkey) {
    static const std::map<std::string, std::string> _HOTKEY_LABELS = {
        {"ctrl_r", "Right Ctrl"}, {"alt_r", "Right Alt"}, {"f6", "F6"}, {"f8", "F8"}};
    auto it = _HOTKEY_LABELS.find(hotkey);
    return it == _HOTKEY_LABELS.end() ? hotkey : it->second;
}

bool _hotkey_is_toggle(const std::string& hotkey) { return hotkey != "ctrl_r" && hotkey != "alt_r"; }

std::string _hotkey_how_to(const std::string& hotkey) {
    const std::string label = _hotkey_label(hotkey);
    if (_hotkey_is_toggle(hotkey)) return "Press " + label + " to start, again to stop";
    return "Hold " + label;
}

// ---- posting ------------------------------------------------------------------

void QuindraApp::post(UiEvent event) {
    if (post_in_place(event)) return;
    push_event(std::move(event));
}

void QuindraApp::push_event(UiEvent event) {
    event_queue_.push(std::move(event));
    wake_poll();
}
void QuindraApp::start_recording() { post(std::string("start_recording")); }
void QuindraApp::stop_recording() { post(std::string("stop_recording")); }
void QuindraApp::cancel_recording() { post(std::string("cancel_recording")); }
void QuindraApp::start_command_recording() { post(std::string("start_command_recording")); }
void QuindraApp::stop_command_recording() { post(std::string("stop_command_recording")); }
void QuindraApp::start_friendly_recording() { post(std::string("start_friendly_recording")); }
void QuindraApp::stop_friendly_recording() { post(std::string("stop_friendly_recording")); }

void QuindraApp::toggle_recording() {
    if (rec_.active.load())
        stop_recording();
    else
        start_recording();
}

void QuindraApp::_on_toggle_recording() { toggle_recording(); }

// ---- shared state -------------------------------------------------------------

std::optional<std::string> QuindraApp::groq_key_copy() const {
    std::lock_guard lock(mutex_);
    return shared_.groq_key;
}
void QuindraApp::set_groq_key(std::optional<std::string> key) {
    std::lock_guard lock(mutex_);
    shared_.groq_key = std::move(key);
}
std::optional<std::string> QuindraApp::target_language_copy() const {
    std::lock_guard lock(mutex_);
    return shared_.target_language;
}
void QuindraApp::set_target_language(std::optional<std::string> language) {
    std::lock_guard lock(mutex_);
    shared_.target_language = std::move(language);
}
std::shared_ptr<const std::vector<Snippet>> QuindraApp::snippets_snapshot() const {
    std::lock_guard lock(mutex_);
    return shared_.snippets;
}
std::shared_ptr<HotkeyListener> QuindraApp::listener() const {
    std::lock_guard lock(mutex_);
    return shared_.hotkey_listener;
}
void QuindraApp::set_listener(std::shared_ptr<HotkeyListener> l) {
    std::shared_ptr<HotkeyListener> old;
    {
        std::lock_guard lock(mutex_);
        old = std::move(shared_.hotkey_listener);
        shared_.hotkey_listener = std::move(l);
    }
    // `old` is released here, outside the lock.
}
std::string QuindraApp::recording_text() const {
    std::lock_guard lock(mutex_);
    return shared_.recording_text;
}
void QuindraApp::set_recording_text(std::string text) {
    std::lock_guard lock(mutex_);
    shared_.recording_text = std::move(text);
}

// ---- the event queue ----------------------------------------------------------

EventRoutes QuindraApp::routes() {
    using G = EventRoute::Guard;
    auto bare = [this](void (QuindraApp::*fn)()) {
        return [this, fn](const UiEvent&) { (this->*fn)(); };
    };
    EventRoutes r;
    r["start_recording"] = {G::WhenIdle, bare(&QuindraApp::_start_recording)};
    r["stop_recording"] = {G::WhenRecording, bare(&QuindraApp::_stop_recording)};
    r["start_command_recording"] = {G::WhenIdle, bare(&QuindraApp::_start_command_recording)};
    r["stop_command_recording"] = {G::WhenRecording, bare(&QuindraApp::_stop_command_recording)};
    r["start_friendly_recording"] = {G::WhenIdle, bare(&QuindraApp::_start_friendly_recording)};
    r["stop_friendly_recording"] = {G::WhenRecording, bare(&QuindraApp::_stop_friendly_recording)};
    r["cancel_recording"] = {G::WhenRecording, bare(&QuindraApp::_cancel_recording)};
    r["rebuild_snippets"] = {G::None, bare(&QuindraApp::_rebuild_menu)};
    using O = OutsideHotkey;
    for (auto [name, verb, command] : {std::tuple{"outside_press", O::Press, false},
                                       std::tuple{"outside_press_command", O::Press, true},
                                       std::tuple{"outside_release", O::Release, false},
                                       std::tuple{"outside_toggle", O::Toggle, false},
                                       std::tuple{"outside_toggle_command", O::Toggle, true}})
        r[name] = {G::None, [this, verb = verb, command = command](const UiEvent&) { _on_outside_hotkey(verb, command); }};
    add_delivery_routes(r);
    return r;
}

// The poll runs every 50 ms while there is something to do (items queued, a
// recording running, retries waiting for it to end) and sleeps otherwise, so
// an idle program does not wake its UI thread 20 times a second. Every item
// posted wakes it at once, asleep or not (a stop while recording no longer
// waits for the next tick), so the 50 ms are only the longest an item can
// wait. One timer is armed at a time: arming again (a drain ran) makes the
// one before it stale. UI thread, but wake_poll().
void QuindraApp::arm_poll() {
    const std::uint64_t generation = ++poll_generation_;
    if (event_queue_.size() == 0 && !rec_.active.load() && rec_.waiting_retries.empty()) return;
    QTimer::singleShot(poll_interval_, root_, [this, generation] {
        if (generation != poll_generation_) return;
        guarded("event poll", [this] { _process_events(); });
    });
}

void QuindraApp::wake_poll() {
    // One wake-up on its way is enough: it drains whatever is queued by then.
    if (wake_queued_.exchange(true)) return;
    QMetaObject::invokeMethod(
        root_,
        [this] {
            wake_queued_.store(false);
            // Inside a drain (a handler's dialog runs the loop) the drain
            // itself takes what was posted, once the handler returns.
            if (draining_) return;
            guarded("event poll", [this] { _process_events(); });
        },
        Qt::QueuedConnection);
}

void QuindraApp::_process_events() {
    draining_ = true;
    try {
        drain_events(event_queue_, routes_, [this] { return rec_.active.load(); });
    } catch (...) {
        draining_ = false;
        // The next poll is armed before the failure is reported; the items
        // behind the failing one wait for it.
        arm_poll();
        throw;
    }
    draining_ = false;
    arm_poll();
    run_waiting_retries();
}

// ---- tray icon and menu -------------------------------------------------------

void QuindraApp::_set_tray_icon(const std::string& file_name) {
    std::filesystem::path p = std::filesystem::path(assets_dir_) / file_name;
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) return;
    QIcon icon = state_icon(assets_dir_, file_name);
    if (icon.isNull()) return;
    on_ui("tray icon", [this, icon] {
        if (icon_) icon_->setIcon(icon);
    });
}

std::string QuindraApp::tray_tooltip() const {
    if (rec_.active.load()) return "Quindra \u2014 recording\u2026";
    {
        std::lock_guard lock(mutex_);
        if (shared_.busy_jobs > 0) return "Quindra \u2014 " + shared_.busy_doing + "\u2026";
    }
    const DesktopKeys keys = desktop_keys();
    if (keys.active) {
        if (keys.dictate.empty()) return "Quindra \u2014 bind a Dictate key in System Settings \u203a Shortcuts";
        return "Quindra \u2014 hold " + keys.dictate + " to dictate (change in System Settings \u203a Shortcuts)";
    }
    std::string hotkey = current_hotkey();
    // The function keys start and stop a recording with one press each.
    const char* verb = _hotkey_is_toggle(hotkey) ? "press " : "hold ";
    return "Quindra \u2014 " + std::string(verb) + _hotkey_label(hotkey) + " to dictate";
}

// ---- busy -----------------------------------------------------------------------

void QuindraApp::set_busy_step(const char* doing, int jobs_change) {
    {
        std::lock_guard lock(mutex_);
        shared_.busy_jobs += jobs_change;
        if (doing) shared_.busy_doing = doing;
    }
    show_state_icon();
    _rebuild_menu();  // the tooltip
}

QuindraApp::Busy::Busy(QuindraApp& app, const char* doing) : app_(app) { app_.set_busy_step(doing, +1); }
QuindraApp::Busy::~Busy() {
    guarded("busy state", [this] { app_.set_busy_step(nullptr, -1); });
}
void QuindraApp::Busy::now(const char* doing) { app_.set_busy_step(doing, 0); }

void QuindraApp::show_state_icon() {
    // Decided on the UI thread when it runs there: a recording started
    // meanwhile keeps its own icon.
    on_ui("tray icon", [this] {
        if (rec_.active.load()) return;
        bool busy;
        {
            std::lock_guard lock(mutex_);
            busy = shared_.busy_jobs > 0;
        }
        _set_tray_icon(busy ? "icon_busy.png" : "icon_white.png");
    });
}

void QuindraApp::refresh_menu() {
    if (menu_) menu_->refresh();
    if (icon_) {
        QString tip = QString::fromStdString(tray_tooltip());
        if (icon_->toolTip() != tip) icon_->setToolTip(tip);
    }
}

void QuindraApp::_rebuild_menu() {
    // The menu is only ever touched on the UI thread, and it reads the state
    // when the update runs there: an update asked for from the tray thread
    // can no longer land after a newer one with older text. Requests from
    // other threads while one is queued share it.
    if (on_ui_thread()) {
        refresh_menu();
        return;
    }
    if (menu_refresh_queued_.exchange(true)) return;
    QMetaObject::invokeMethod(qApp, [this] {
        menu_refresh_queued_ = false;
        guarded("rebuild menu", [this] { refresh_menu(); });
    }, Qt::QueuedConnection);
}

void QuindraApp::_on_quit() {
    // At once, on the tray thread: the dialogs that the quit closes must
    // not let their flows go on.
    request_quit();
    QMetaObject::invokeMethod(qApp, [this] {
        guarded("quit", [this] {
            if (icon_) icon_->hide();
            qApp->quit();
        });
    }, Qt::QueuedConnection);
}

void QuindraApp::release_audio() {
    guarded("release audio", [this] {
        if (recorder_) recorder_->shut_down();
        stop_sounds();
    });
}

// ---- construction -------------------------------------------------------------

QuindraApp::QuindraApp(QWidget* root, std::optional<std::string> groq_key, SileroVAD& vad,
                       std::shared_ptr<HotkeyListener> hotkey_listener, ListenerFactory factory)
    : root_(root), vad_(vad), create_listener_(std::move(factory)), cleanup_enabled_(DEFAULT_CLEANUP) {
    // 1-2. arguments and flags
    shared_.groq_key = std::move(groq_key);
    shared_.hotkey_listener = std::move(hotkey_listener);
    // 3. snippets
    load_snippet_list();
    set_vocabulary(load_vocabulary());
    // 4-5. first entry, assets
    shared_.recording_text = idle_text();
    assets_dir_ = config().ASSETS_DIR.string();
    // 6-7. the recorder; the microphone stream opens now
    build_recorder();
    // 8-9. the queue and its first poll
    routes_ = routes();
    arm_poll();
    // 10. the overlay
    build_overlay();
    adopt_own_clipboard();
    // 11. menu tables
    language_options_ = {{"Off", std::nullopt},
                         {"English", "English"},
                         {"Spanish", "Spanish"},
                         {"French", "French"},
                         {"German", "German"},
                         {"Portuguese", "Brazilian Portuguese"},
                         {"Chinese", "Chinese"},
                         {"Japanese", "Japanese"},
                         {"Korean", "Korean"}};
    hotkey_options_ = {{"Right Ctrl", "ctrl_r"}, {"F6", "f6"}, {"F8", "f8"}, {"Right Alt", "alt_r"}};
    // 12. tray image
    QIcon tray_image;
    std::filesystem::path white = std::filesystem::path(assets_dir_) / "icon_white.png";
    if (std::filesystem::exists(white)) {
        tray_image = state_icon(assets_dir_, "icon_white.png");
        if (tray_image.isNull()) throw std::runtime_error("cannot read tray icon image " + white.string());
    } else {
        QImage image(64, 64, QImage::Format_RGB32);
        image.fill(Qt::white);
        tray_image = QIcon(QPixmap::fromImage(image));
    }
    // 13. the tray icon with its menu
    icon_ = new QSystemTrayIcon(tray_image, root_);
    icon_->setToolTip(QString::fromStdString(tray_tooltip()));
    menu_ = std::make_unique<TrayMenu>(_build_menu(), tray_thread_);
    // Clicking the tray icon puts the taskbar in front on Windows: a job
    // started from the menu goes to the window the user was in.
    QObject::connect(menu_->qmenu(), &QMenu::aboutToShow, menu_->qmenu(),
                     [this] { menu_window_ = platform::last_outside_window(); });
    icon_->setContextMenu(menu_->qmenu());
    // A left click (a StatusNotifierItem host's Activate) opens the same menu.
    QObject::connect(icon_, &QSystemTrayIcon::activated, root_, [this](QSystemTrayIcon::ActivationReason why) {
        if (why != QSystemTrayIcon::Trigger || !menu_) return;
        guarded("tray activate", [this] { menu_->qmenu()->popup(QCursor::pos()); });
    });
    // 14. the tray thread; the icon shows now
    tray_thread_.start();
    icon_->show();
    trace_mark("startup_tray_shown");
    start_watchdog();
    // 15. first-run guidance
    arm_onboarding();
}

}  // namespace quindra

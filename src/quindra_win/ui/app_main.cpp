// Process entry: log redirection, configuration, the model check, the
// detector, the stored key, the UI root, the hotkey listener and the
// controller, then the UI main loop until Quit.
#include "quindra_win/app_main.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QWidget>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "quindra_win/api/curl_library.h"
#include "quindra_win/audio/recorder.h"
#include "quindra_win/audio/vad.h"
#include "quindra_win/command_line.h"
#include "quindra_win/control_client.h"
#include "quindra_win/ui/dialogs.h"
#include "quindra_win/ui/icons.h"
#include "quindra_win/config.h"
#include "quindra_win/platform/foreground.h"
#include "quindra_win/platform/instance.h"
#include "quindra_win/platform/library.h"
#include "quindra_win/platform/system.h"
#include "quindra_win/preferences.h"
#include "quindra_win/ui/notifications.h"
#include "quindra_win/ui/desktop_guidance.h"
#include "quindra_win/ui/startup.h"
#include "quindra_win/ui/tray.h"
#include "quindra_win/platform/guard.h"
#include "quindra_win/utils/log.h"
#include "quindra_win/utils/stored_json.h"
#include "quindra_win/utils/trace.h"

namespace quindra {

namespace {

// Qt ends the process on a fatal message (no display, no platform plugin);
// say why in the log and end with status 1 instead.
void qt_message_handler(QtMsgType type, const QMessageLogContext&, const QString& msg) {
    std::string text = msg.toStdString();
    if (type == QtFatalMsg) {
        // The terminal gets the first line, which says what went wrong.
        std::string first = text.substr(0, text.find('\n'));
        log_line("ERROR: " + text);
        const char* qpa = std::getenv("QT_QPA_PLATFORM");
        terminal_line("Quindra: the desktop toolkit cannot start: " + first +
                      (qpa && *qpa ? std::string(" (QT_QPA_PLATFORM is '") + qpa + "')" : std::string()));
        flush_log_and_exit(1);
    }
    // Qt's X11 plugin says this, then calls exit() while other threads run.
    if (text.find("The X11 connection broke") != std::string::npos) platform::desktop_lost();
    if (platform::is_system_noise(text)) return;
    std::fprintf(stderr, "%s\n", text.c_str());
}

// A later start while this user's Quindra runs: the running one shows the
// toast and answers with its line; this one prints it and ends with status 0,
// having written nothing.
int hand_over_to_running_instance() {
    std::optional<std::string> line = platform::ask_running_instance(std::chrono::milliseconds(800));
    if (!line || line->empty()) {
        // Still starting up: it shows the toast once it runs. The hint then
        // comes from the stored hotkey, read without writing anything.
        std::string hotkey = _DEFAULT_HOTKEY;
        try {
            init_config();
            hotkey = get_hotkey();
        } catch (...) {
        }
        line = _already_running_line(hotkey);
    }
    std::fprintf(stderr, "%s\n", line->c_str());
    return 0;
}

// Where a request to end (SIGTERM, SIGINT, SIGHUP) goes: the controller's
// Quit once it exists; before that, or when a second request comes while
// the quit runs, the process ends at once.
std::atomic<QuindraApp*> g_quit_target{nullptr};

void on_termination(const char* name) {
    static std::atomic<bool> asked{false};
    log_line(std::string("[Quit] ") + name + " received; quitting");
    QuindraApp* app = g_quit_target.load();
    if (!app || asked.exchange(true)) flush_log_and_exit(0);
    app->_on_quit();
}

}  // namespace

int run_main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const auto main_start = std::chrono::steady_clock::now();
    // The command line comes first: its options touch nothing else.
    const CommandLine cl = parse_command_line(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    if (auto status = run_option(cl)) return *status;
    // 0. One instance per user, decided before anything is written.
    const platform::InstanceClaim claim = platform::claim_instance();
    if (claim.state == platform::InstanceClaim::State::AlreadyRunning) return hand_over_to_running_instance();
    if (claim.state == platform::InstanceClaim::State::Failed) {
        std::fprintf(stderr, "Quindra: cannot tell whether Quindra already runs: %s\n", claim.error.c_str());
        return 1;
    }
    platform::keep_heap_small();
    // Nothing of the process's memory (the key, the user's text) lands in a core file.
    platform::keep_memory_private();
    // 1. The storage folder (its owner's alone: the log holds the user's text) and the log.
    fs::path storage = storage_dir_from_env();
    std::error_code ec;
    fs::create_directories(storage, ec);
    std::string private_problem;
    if (ec) {
        std::fprintf(stderr, "Quindra: cannot create storage folder %s: %s\n", storage.string().c_str(),
                     ec.message().c_str());
        return 1;
    }
    const bool folder_private = platform::make_folder_private(storage, &private_problem);
    std::string err;
    if (!start_log_redirect(storage / "Quindra.log", &err)) {
        std::fprintf(stderr, "Quindra: %s\n", err.c_str());
        return 1;
    }
    platform::end_process_on_crash();
    platform::on_termination_request(&on_termination);
    platform::on_desktop_lost([] {
        log_line("[Desktop] The X server went away; Quindra ends");
        flush_log_and_exit(0);
    });
    if (!folder_private)
        log_line("[Storage] Could not make " + storage.string() + " private (0700): " + private_problem);
    // What a save cut short by a kill left behind (this instance alone
    // writes here now).
    {
        std::vector<std::string> failed;
        for (const auto& name : stored_json::remove_leftover_temp_files(storage, &failed))
            log_line("[Storage] Removed " + name + ", left by a save that was cut short");
        for (const auto& line : failed) log_line("[Storage] Could not remove " + line);
    }
    // 2. Configuration.
    try {
        init_config();
    } catch (const std::exception& e) {
        fatal_startup_error(e.what());
    }
    const Config& cfg = config();
    // Timing marks for the latency benchmark of the real program.
    if (const char* trace = std::getenv("QUINDRA_TRACE_FILE"); trace && *trace)
        if (!trace_to_file(trace)) log_line(std::string("[Debug] Cannot write timing marks to ") + trace);
    trace_mark_at("startup_main", main_start);
    trace_mark("startup_config");
    // 3. The model check.
    if (!fs::exists(cfg.VAD_MODEL_PATH, ec)) fatal_startup_error("VAD model not found at " + cfg.VAD_MODEL_PATH.string());
    try {
        // 4. The detector.
        log_line("Loading VAD model...");
        if (auto problem = platform::desktop_unreachable()) fatal_startup_error(*problem);
        platform::choose_toolkit_platform();
        // The model and the audio system load while Qt starts; environment
        // changes for their libraries come first, before any thread runs.
        disable_runtime_telemetry();
        prepare_audio_system_in_background();
        auto detector = start_loading_detector(cfg);
        qInstallMessageHandler(qt_message_handler);
        static int qt_argc = 1;
        static char qt_arg0[] = "quindra";
        static char* qt_argv[] = {qt_arg0, nullptr};
        QApplication::setApplicationName("Quindra");
        QApplication::setDesktopFileName("quindra");
        platform::set_application_id("Quindra.Quindra");  // as the installer's shortcut
        auto* app = new QApplication(qt_argc, qt_argv);
        trace_mark("startup_qt");
        app->setQuitOnLastWindowClosed(false);
        install_app_icon(cfg.ASSETS_DIR);
        present_dialogs_in_front();
        platform::track_outside_windows();
        // What this desktop session lets Quindra do (on Wayland: which of the
        // compositor's pieces are there); the pieces are set up here.
        const platform::SessionReport session = platform::desktop_session_report();
        if (!session.log_line.empty()) log_line(session.log_line);
        // 4-5. The detector and the stored key.
        trace_mark("startup_desktop");
        StartupParts parts = load_detector_and_key(std::move(detector));
        trace_mark("startup_detector");
        // 6. The hidden UI root.
        auto* root = new QWidget();
        root->hide();
        // 7-8. The listener factory and the first listener.
        build_first_listener(parts);
        // 9-10. The controller, then its publication to the hotkey callbacks.
        auto* controller = new QuindraApp(root, parts.groq_key, *parts.vad, parts.listener,
                                          parts.create_listener);
        publish_controller(controller);
        trace_mark("startup_controller");
        g_quit_target = controller;
        // 11-12.
        start_hotkey_listener(parts);
        // Where the desktop owns the hotkey (Plasma on Wayland), its shortcuts.
        controller->start_desktop_shortcuts();
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            log_line("Quindra is running in the system tray");
        } else {
            // No tray host: no icon and no menu, but the hotkey and the
            // control commands work, and `quindra --quit` ends it.
            const std::string line = _no_tray_line(get_hotkey());
            log_line(line);
            terminal_line(line);
            notify("Quindra has no tray icon here", line);
        }
        if (!parts.hotkey_warning.empty()) notify("Hotkey Not Recognised", parts.hotkey_warning);
        if (!session.warning.empty()) {
            // Once, where the user may look: the log, the terminal, a toast.
            log_line(session.warning);
            terminal_line(session.warning);
            notify(SESSION_WARNING_TITLE, session.warning);
        }
        // Where the desktop asks before Quindra may type (GNOME on Wayland).
        ask_key_permission_at_start();
        close_terminal();
        platform::serve_later_starts(answer_later_start);
        // Start-up's temporary allocations (model loading above all) go back
        // to the system before the long idle life of the process.
        platform::release_free_memory();
        // The HTTP client, which nothing before the tray icon needs, loads
        // now on a thread of its own; a request made before it is done waits
        // for it.
        load_curl_in_background();
        // 13. The main loop.
        app->exec();
        controller->release_audio();
    } catch (const OrtError& e) {
        // The detector does not load: ONNX Runtime is missing or cannot be
        // loaded (on Windows, without the Visual C++ runtime), or the model
        // is damaged. Said in the log and, where the log may go unseen, to
        // the user.
        log_exception("start-up", std::current_exception());
        terminal_line("Quindra: " + exception_message(std::current_exception()));
        platform::tell_start_up_failure("Quindra", std::string("Quindra cannot start: ") + e.what());
        flush_log_and_exit(1);
    } catch (...) {
        log_exception("start-up", std::current_exception());
        terminal_line("Quindra: " + exception_message(std::current_exception()));
        flush_log_and_exit(1);
    }
    // 14.
    at_exit_handoff();
    flush_log_and_exit(0);
}

}  // namespace quindra

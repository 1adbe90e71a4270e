// First-run guidance and the API key entry flow (UI thread).
#include "quindra_win/api/auth.h"
#include "quindra_win/platform/desktop_texts.h"
#include "quindra_win/preferences.h"
#include "quindra_win/ui/dialogs.h"
#include "quindra_win/ui/notifications.h"
#include "quindra_win/ui/tray.h"
#include "quindra_win/utils/stored_json.h"
#include "quindra_win/utils/quit_flag.h"
#include "quindra_win/api/groq_direct.h"
#include "quindra_win/platform/guard.h"
#include "quindra_win/utils/log.h"
#include "quindra_win/utils/text_rules.h"
#include "quindra_win/utils/workers.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <future>
#include <memory>

namespace quindra {

const char* const GROQ_CONSOLE_ADDRESS = "https://console.groq.com/keys";
// Shown in the prompt as a hint; the key flow does not test the entry against it.
const char* const GROQ_KEY_PREFIX = "gsk_";

std::string _welcome_text(const std::string& hotkey) {
    // A function key starts and stops a recording with one press each.
    const std::string steps = _hotkey_is_toggle(hotkey)
                                  ? "1. " + _hotkey_how_to(hotkey) + "\n2. The transcription is pasted when you stop"
                                  : "1. " + _hotkey_how_to(hotkey) + " and speak\n2. Release to paste the transcription";
    return "Turn your voice into text instantly.\n\nHere's how it works:\n" + steps + "\n\nLet's get you set up.";
}

std::string _all_set_text(const std::string& hotkey) {
    return _hotkey_how_to(hotkey) + (_hotkey_is_toggle(hotkey) ? ", and speak to transcribe." : " and speak to transcribe.");
}

namespace {

// Asks the service about the key on a worker while the UI thread keeps
// serving its loop (the tray, the event poll); the wait is bounded by the
// check's own limit.
KeyCheck check_key_in_the_background(const std::string& key) {
    // Shared with the worker because this function may return first when quitting; the promise
    // must then still exist for set_value.
    auto done = std::make_shared<std::promise<KeyCheck>>();
    std::future<KeyCheck> result = done->get_future();
    run_on_worker([done, key] {
        // Keeps its defaults if the guarded check assigns nothing; the promise is fulfilled with
        // it after guarded returns, so the wait can end.
        KeyCheck k;
        guarded("key check", [&] { k = check_groq_key(key); });
        done->set_value(std::move(k));
    });
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QEventLoop loop;
    QTimer poll;
    // Polled every 20 ms, as a std::future cannot wake a Qt event loop by itself. The same tick
    // notices a quit request.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready || quit_requested()) loop.quit();
    });
    poll.start(20);
    loop.exec();
    QApplication::restoreOverrideCursor();
    // get() would block here until the worker finished. The default result returned instead is not
    // taken for a verdict, since _set_groq_key_flow tests quit_requested first.
    if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return {};  // quitting
    return result.get();
}

}  // namespace

// Each dialog is followed by a quit test, since quitting can be asked for while one is open.
// Leaving early skips mark_onboarded, so an interrupted first run is not recorded as done.
void QuindraApp::_run_onboarding() {
    const bool first = is_first_launch();
    const std::string hotkey = get_hotkey();
    if (first) {
        show_alert("Welcome to Quindra!", _welcome_text(hotkey), root_);
        if (quit_requested()) return;
        show_alert("Microphone Setup", platform::microphone_setup_text(), root_);
        if (quit_requested()) return;
    }
    auto key = groq_key_copy();
    if (!key || key->empty()) {
        show_alert("Set Up Your API Key",
                   std::string("Quindra uses Groq for fast transcription.\n\nYou'll need a free Groq "
                               "API key from ") +
                       GROQ_CONSOLE_ADDRESS + ".\nClick OK to enter it now.",
                   root_);
        if (quit_requested()) return;
        _set_groq_key_flow();
    }
    if (quit_requested()) return;
    if (first) {
        mark_onboarded();
        // Read again because the key flow may have been cancelled: onboarding still counts as
        // done, but the toast appears only if a key exists now.
        auto now = groq_key_copy();
        if (now && !now->empty()) notify("You're all set!", _all_set_text(hotkey));
    }
}

// Repeats the dialog until a key is taken or the user cancels, which changes nothing. Only a
// refusal loops back; a key that could not be checked is saved like an accepted one, so a failed
// check does not stop the user.
void QuindraApp::_set_groq_key_flow() {
    const std::string prompt = std::string("Paste your Groq API key (") + GROQ_KEY_PREFIX +
                               "...).\nGet a free key at " + GROQ_CONSOLE_ADDRESS + ".";
    std::string initial = groq_key_copy().value_or("");
    std::string refused;  // why the service refused the key entered last
    for (;;) {
        const std::string shown = refused.empty() ? prompt : refused + "\n" + prompt;
        auto entered = show_text_input_dialog("Groq API Key", shown, initial, "Save", root_);
        if (!entered || quit_requested()) return;
        // The key is asked about before it is kept: a refused one is not
        // saved, and the dialog comes back saying so.
        KeyCheck check = check_key_in_the_background(*entered);
        if (quit_requested()) return;
        if (check.verdict == KeyCheck::Verdict::refused) {
            log_line("[Key] The service refused the key: " + check.detail);
            refused = "The service refused this key: " + toast_preview(check.detail, 60) + ".";
            // The refused text is offered again for correction, in place of the key in use.
            initial = *entered;
            continue;
        }
        // The outcome of the save is read from a counter: 2 before and 2 after means saved, 2
        // before and 3 after means it failed.
        const auto failures = stored_json::save_failure_count();
        save_groq_key(*entered);
        const bool saved = stored_json::save_failure_count() == failures;
        // Done even when saving failed, so the key still works for this session.
        set_groq_key(*entered);
        _rebuild_menu();
        if (!saved) {
            notify("Error", "The API key works until Quindra quits, but it was not saved: " +
                                stored_json::last_save_failure());
        } else if (check.verdict == KeyCheck::Verdict::accepted) {
            notify("API Key Saved", "You're ready to dictate!");
        } else {
            log_line("[Key] The key could not be checked: " + check.detail);
            notify("API Key Saved", "The key could not be checked (" + check.detail +
                                        "); it is saved and used from the next dictation on");
        }
        return;
    }
}

// The flow opens dialogs, which belong on the UI thread, so it is handed over there instead of
// being run directly by the caller.
void QuindraApp::_on_set_groq_key() {
    hop_to_ui("set API key", [this] { _set_groq_key_flow(); });
}

}  // namespace quindra

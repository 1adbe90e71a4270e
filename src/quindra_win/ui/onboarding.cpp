// First-run guidance and the API key entry flow (UI thread).
#include "quindra_win/api/auth.h"
#include "quindra_win/platform/desktop_texts.h"
#include "quindra_win/preferences.h"
#include "quindra_win/ui/dialogs.h"
#include "quindra_win/ui/notifications.h"
#include "quindra_win/ui/tray.h"
#include "quindra_win/utils/stored_json.h"
#include "quindra_win/utils/quit_flag.h"

namespace quindra {

const char* const GROQ_CONSOLE_ADDRESS = "https://console.groq.com/keys";
const char* const GROQ_KEY_PREFIX = "gsk_";

void QuindraApp::_run_onboarding() {
    const bool first = is_first_launch();
    const std::string hotkey = _hotkey_label(get_hotkey());
    if (first) {
        show_alert("Welcome to Quindra!",
                   "Turn your voice into text instantly.\n\nHere's how it works:\n1. Hold " + hotkey +
                       " and speak\n2. Release to paste the transcription\n\nLet's get you set up.",
                   root_);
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
        auto now = groq_key_copy();
        if (now && !now->empty()) notify("You're all set!", "Hold " + hotkey + " and speak to transcribe.");
    }
}

void QuindraApp::_set_groq_key_flow() {
    std::string prompt = std::string("Paste your Groq API key (") + GROQ_KEY_PREFIX +
                         "...).\nGet a free key at " + GROQ_CONSOLE_ADDRESS + ".";
    auto entered = show_text_input_dialog("Groq API Key", prompt, groq_key_copy().value_or(""), "Save", root_);
    if (!entered || quit_requested()) return;
    const auto failures = stored_json::save_failure_count();
    save_groq_key(*entered);
    const bool saved = stored_json::save_failure_count() == failures;
    set_groq_key(*entered);
    _rebuild_menu();
    if (!saved) {
        notify("Error", "The API key works until Quindra quits, but it was not saved: " +
                            stored_json::last_save_failure());
        return;
    }
    notify("API Key Saved", "You're ready to dictate!");
}

void QuindraApp::_on_set_groq_key() {
    hop_to_ui("set API key", [this] { _set_groq_key_flow(); });
}

}  // namespace quindra

// The tray menu: its tree, described once with live labels and check marks,
// and its handlers. Every handler starts on the tray thread.
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <thread>

#include "quindra_win/platform/autostart.h"
#include "quindra_win/platform/desktop_guidance.h"
#include "quindra_win/ui/desktop_guidance.h"
#include "quindra_win/preferences.h"
#include "quindra_win/snippets.h"
#include "quindra_win/vocabulary.h"
#include "quindra_win/api/groq_direct.h"
#include "quindra_win/ui/dialogs.h"
#include "quindra_win/ui/notifications.h"
#include "quindra_win/ui/tray.h"
#include "quindra_win/utils/stored_json.h"
#include "quindra_win/ui/dictation_run.h"
#include "quindra_win/utils/quit_flag.h"
#include "quindra_win/platform/guard.h"
#include "quindra_win/utils/hotkey.h"
#include "quindra_win/utils/log.h"
#include "quindra_win/utils/text_rules.h"

namespace quindra {

// Labels, check marks and handlers are callables that capture `this`, so the app object must
// outlive the menu. Those given as live read the current state when they are called, which keeps
// this tree free of copied settings.
std::vector<MenuItem> QuindraApp::_build_menu() {
    using M = MenuItem;
    std::vector<M> ai = {
        M::action("Fix Grammar", [this] { _run_preset("grammar"); }),
        M::action("Make Professional", [this] { _run_preset("professional"); }),
        M::action("Make Casual", [this] { _run_preset("casual"); }),
        M::action("Summarize", [this] { _run_preset("summarize"); }),
        M::action("Respond to This", [this] { _run_preset("respond"); }),
        M::separator(),
        voice_command_entry(),
    };
    std::vector<M> languages;
    for (const auto& [label, value] : language_options_) {
        // `value = value` copies the option into each lambda, so neither depends on the loop's
        // references. The mark compares that copy with the current target language, so it follows
        // a change made anywhere.
        languages.push_back(M::radio_choice(
            label, [this, value = value] { return target_language_copy() == value; },
            [this, value = value] { _set_language(value); }));
    }
    // The hotkey choices; where the desktop owns the keys (Plasma on
    // Wayland), what it bound instead, once it has said so.
    auto hotkey_entries = [this] {
        // Asked each time the entries are made, not once when the menu is built, because the
        // desktop may take over the keys later.
        if (desktop_keys().active) return desktop_keys_menu();
        std::vector<M> hotkeys;
        for (const auto& [label, id] : hotkey_options_) {
            hotkeys.push_back(M::radio_choice(
                label, [id = id] { return get_hotkey() == id; }, [this, id = id] { _set_hotkey(id); }));
        }
        return hotkeys;
    };
    // The first callable yields a mark and the second makes the entries; a changed mark is what
    // causes them to be made again. hotkey_entries is copied into the section, as the local
    // variable ends with this method.
    std::vector<M> hotkeys = {M::section([this] { return desktop_keys_mark(); }, hotkey_entries)};
    std::vector<M> settings = {
        M::submenu("Translate To", std::move(languages)),
        M::submenu("Snippets", _build_snippets_submenu()),
        M::action("Vocabulary...", [this] { _on_vocabulary(); }),
        M::submenu("Recording Hotkey", std::move(hotkeys)),
        M::submenu("Microphone", _build_microphone_submenu()),
        // Marked from what is on disk (or in the registry) each time.
        M::check("Start at Login", [] { return platform::autostart_enabled(); }, [this] { _on_toggle_autostart(); }),
    };
    // Only the common start of the icon paths: with "record" added it has the
    // "<assets>/menu_record" form that menu_icon completes with a size and ".png".
    const std::string icons = (std::filesystem::path(assets_dir_) / "menu_").string();
    std::vector<M> m;
    m.push_back(M::live([this] { return recording_text(); }, [this] { _on_toggle_recording(); })
                    .with_icon(icons + "record"));
    // Where no program hears the desktop's keys (GNOME on Wayland), a
    // shortcut of the desktop's own toggles a dictation.
    if (platform::desktop_shortcut_offered())
        m.push_back(M::live([] { return desktop_shortcut_menu_label(); },
                            [this] {
                                // The handler starts on the tray thread, so the setup, which is
                                // given root_ as its window, is moved to the UI thread. The
                                // rebuild follows in the same hop, so it comes after the setup has
                                // returned.
                                hop_to_ui("GNOME shortcut", [this] {
                                    set_up_desktop_shortcut(root_);
                                    _rebuild_menu();
                                });
                            }));
    m.push_back(M::separator());
    m.push_back(M::check("AI Cleanup", [this] { return cleanup_enabled_.load(); },
                         [this] { _on_toggle_cleanup(); }));
    m.push_back(M::submenu("AI Commands", std::move(ai)).with_icon(icons + "ai"));
    // The snapshot pointer serves as the mark: a new list means a new pointer. Casting to
    // shared_ptr<const void> lets lists of different types be marks, and keeps the marked list
    // alive so that its address is not reused while it is held.
    m.push_back(M::submenu("Recent", {M::section([this] { return std::shared_ptr<const void>(recent_.snapshot()); },
                                                 [this] { return recent_entries(); })})
                    .with_icon(icons + "recent"));
    m.push_back(M::submenu("Settings", std::move(settings)).with_icon(icons + "settings"));
    m.push_back(M::separator());
    m.push_back(M::action("Set Groq API Key...", [this] { _on_set_groq_key(); }).with_icon(icons + "key"));
    m.push_back(M::separator());
    m.push_back(M::action("Quit", [this] { _on_quit(); }).with_icon(icons + "quit"));
    return m;
}

std::vector<MenuItem> QuindraApp::_build_snippets_submenu() {
    using M = MenuItem;
    std::vector<M> m;
    m.push_back(M::action("Add Snippet...", [this] { _on_add_snippet(); }));
    m.push_back(M::separator());
    // The entries below are made again only when the list is replaced.
    m.push_back(M::section([this] { return std::shared_ptr<const void>(snippets_snapshot()); },
                           [this] { return snippet_entries(); }));
    return m;
}

std::vector<MenuItem> QuindraApp::snippet_entries() {
    using M = MenuItem;
    std::vector<M> m;
    auto list = snippets_snapshot();
    // No list and an empty list look the same to the user.
    if (!list || list->empty()) {
        m.push_back(M::disabled("No snippets yet"));
        return m;
    }
    for (const Snippet& s : *list) {
        // The label is cut to its preview first and escaped afterwards, so the cut cannot fall
        // inside an escape. Delete takes copies of the id, which selects the snippet, and of the
        // phrase, which is only shown, because the list may be replaced before the click.
        std::vector<M> entry = {
            M::disabled(menu_escape("Pastes: " + preview(s.content, 30))),
            M::separator(),
            M::action("Delete", [this, id = s.id, trigger = s.trigger_phrase] { _delete_snippet(id, trigger); }),
        };
        m.push_back(M::submenu(menu_escape("\"" + s.trigger_phrase + "\""), std::move(entry)));
    }
    return m;
}

// ---- Recent ---------------------------------------------------------------------

std::vector<MenuItem> QuindraApp::recent_entries() {
    using M = MenuItem;
    auto list = recent_.snapshot();
    std::vector<M> m;
    if (list->empty()) {
        m.push_back(M::disabled("(nothing yet)"));
        return m;
    }
    for (const RecentEntry& e : *list) {
        // A failed entry is one click that retries; a finished one opens a submenu. Both carry the
        // id and not the entry, so the handler looks up the state the entry has when it is
        // clicked.
        if (e.failed()) {
            m.push_back(M::action(recent_retry_label(e), [this, id = e.id] { _on_recent(id); }));
            continue;
        }
        m.push_back(M::submenu(recent_result_label(e.text),
                               {M::action("Copy", [this, id = e.id] { _on_recent(id); }),
                                M::action("Add a Word...", [this, id = e.id] { _on_add_word(id); })}));
    }
    return m;
}

// Serves both kinds of entry: finished text goes to the clipboard through the event queue, a
// failed one goes to the UI thread to be retried. An entry that has left the list since the menu
// was drawn is ignored.
void QuindraApp::_on_recent(std::uint64_t id) {
    std::optional<RecentEntry> e = recent_.find(id);
    if (!e) return;
    if (!e->failed()) {
        post(SetClipboardAction{e->text});
        notify("Copied", "Text copied to clipboard");
        return;
    }
    hop_to_ui("retry from Recent", [this, id] { _retry_recent(id); });
}

// Starts a worker for a failed entry, or puts its id aside while a recording is active. The id is
// passed on to the job as `retry_of`, so that its outcome is filed against this entry.
void QuindraApp::_retry_recent(std::uint64_t id) {
    if (rec_.active.load()) {
        // Run once the recording has ended (see run_waiting_retries).
        rec_.waiting_retries.push_back(id);
        return;
    }
    std::optional<RecentEntry> e = recent_.find(id);
    // begin_retry comes last in the chain, so an entry is marked as being retried only when it
    // exists and has failed. A refusal there ends the call without a second job.
    if (!e || !e->failed() || !recent_.begin_retry(id)) return;
    // This shared pointer keeps the job's audio and text alive on the worker even if the entry is
    // replaced or removed meanwhile.
    std::shared_ptr<const RetryJob> job = e->job;
    spawn_menu_job("retry job", [this, job, id] {
        // The destructor ends the retry mark on every way out of the job, an exception included;
        // without it the mark from begin_retry would stay.
        struct Done {
            RecentList& list;
            std::uint64_t id;
            ~Done() { list.end_retry(id); }
        } done{recent_, id};
        switch (job->kind) {
            case RetryJob::Kind::Dictation:
                // A run is preferred because it still holds the good transcripts, so only the
                // segments without text are sent again: with three segments and the second failed,
                // one request round is made. A bare clip is transcribed whole, as a run of one
                // segment.
                if (job->run)
                    retry_dictation(job->run, id);
                else if (job->clip)
                    _transcribe_async(*job->clip, id);
                break;
            case RetryJob::Kind::Command: _process_command_async(*job->clip, job->selection, id); break;
            case RetryJob::Kind::Friendly: _process_friendly_async(*job->clip, id); break;
            case RetryJob::Kind::Preset: _run_preset_async(job->selection, job->preset, id); break;
        }
    });
}

void QuindraApp::run_waiting_retries() {
    if (rec_.waiting_retries.empty() || rec_.active.load()) return;
    // The list is taken out before the loop because _retry_recent may append to waiting_retries if
    // a recording is active again, which would disturb an iteration over the member itself. The
    // clear() makes the moved-from vector surely empty.
    std::vector<std::uint64_t> ids = std::move(rec_.waiting_retries);
    rec_.waiting_retries.clear();
    for (std::uint64_t id : ids) _retry_recent(id);
}

// Files the outcome of a job. Text is added to Recent, with `retry_of` naming the entry it came
// from if there is one; empty text removes the retried entry. A first attempt that heard nothing
// changes no entry, so it returns before the menu is rebuilt.
void QuindraApp::remember_result(const std::string& text, RetryOf retry_of) {
    if (!text.empty())
        recent_.add_result(text, retry_of);
    else if (retry_of)
        recent_.remove(*retry_of);  // nothing came of it, and nothing is left to retry
    else
        return;
    _rebuild_menu();
}

void QuindraApp::keep_for_retry(RetryJob job, const std::string& reason, RetryOf retry_of,
                                const std::string& summary) {
    recent_.add_failure(reason, std::move(job), retry_of, summary);
    _rebuild_menu();
}

void QuindraApp::fail_with_retry(RetryJob job, const std::string& message, RetryOf retry_of,
                                 const std::string& summary, bool offer_retry) {
    // Stored before the toast is shown, so the entry is already in Recent when the user is sent
    // there. `offer_retry` changes only the wording: the entry is kept either way.
    keep_for_retry(std::move(job), message, retry_of, summary);
    notify("Error", offer_retry ? message + " \u2014 open Recent to retry" : message);
}

// `status` is optional, and an empty one compares unequal to 401, so a request that got no answer
// at all is still offered for a retry.
void QuindraApp::fail_with_result(RetryJob job, const ServiceResult& r, RetryOf retry_of) {
    // A refused key fails the same way until a new one is entered: the
    // toast says how, and the recording stays in Recent for then.
    fail_with_retry(std::move(job), service_error_text(r), retry_of, service_error_summary(r), r.status != 401);
}

void QuindraApp::fail_with_error(RetryJob job, const std::exception& e, RetryOf retry_of) {
    // The pointer form of dynamic_cast gives null for other exceptions instead of throwing; these
    // get the plain summary "failed".
    const auto* se = dynamic_cast<const ServiceError*>(&e);
    fail_with_retry(std::move(job), e.what(), retry_of, se ? service_error_summary(*se) : std::string("failed"));
}

void QuindraApp::_on_toggle_autostart() {
    // The new value is the opposite of what the system reports now, not of a remembered flag, so a
    // change made outside the program is respected.
    bool on = !platform::autostart_enabled();
    try {
        platform::set_autostart(on);
        log_line(std::string("[Settings] Start at login ") + (on ? "on: " : "off: ") + platform::autostart_location());
    } catch (const std::exception& e) {
        log_line(std::string("[Settings] Start at login failed: ") + e.what());
        notify("Error", e.what());
    }
    // Runs after a failure too, so the check mark shows what the system really holds.
    _rebuild_menu();
}

void QuindraApp::_on_toggle_cleanup() {
    // A dictation reads this flag when it reaches its cleanup step, so a change also affects one
    // that is still being transcribed.
    cleanup_enabled_ = !cleanup_enabled_.load();
    _rebuild_menu();
}

// An empty optional turns translation off. A dictation under way reads the target again just
// before translating, so a change made here can still apply to it.
void QuindraApp::_set_language(std::optional<std::string> language) {
    set_target_language(language);
    _rebuild_menu();
    if (language)
        notify("Translation", "Translating to " + *language);
    else
        notify("Translation", "Translation disabled");
}

void QuindraApp::_set_hotkey(const std::string& hotkey) {
    // set_hotkey's outcome is read from the count of failed saves, taken before and after: an
    // unchanged count means that it was saved.
    const auto failures = stored_json::save_failure_count();
    set_hotkey(hotkey);
    const bool saved = stored_json::save_failure_count() == failures;
    set_recording_text("Start Recording  (" + _hotkey_label(hotkey) + ")");
    _rebuild_menu();
    if (create_listener_) {
        // The old listener is stopped before the new one is made, so the two do not watch the keys
        // at once. The pause holds up the calling thread for 600 ms.
        if (auto old = listener()) old->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        std::shared_ptr<HotkeyListener> fresh = create_listener_(hotkey);
        // Registered before start(), so listener() already returns the new one while it starts,
        // and also after a failed start.
        set_listener(fresh);
        try {
            fresh->start();
        } catch (const std::exception& e) {
            log_line(std::string("[Hotkey] Failed to start listener: ") + e.what());
            notify("Error", std::string("Could not watch the new hotkey: ") + e.what());
            return;
        }
        log_line("[Hotkey] Switched to: " + hotkey);
    }
    // Told only now because the message promises a working hotkey, which holds once the listener
    // has been switched. A failed start has returned above with its own message.
    if (!saved) {
        notify("Error", "The hotkey " + _hotkey_label(hotkey) + " works until Quindra quits, but it was not saved: " +
                            stored_json::last_save_failure());
        return;
    }
    if (_hotkey_is_toggle(hotkey))
        notify("Hotkey Changed", "Recording hotkey set to " + _hotkey_label(hotkey) + ". " + _hotkey_how_to(hotkey) + ".");
    else
        notify("Hotkey Changed", "Recording hotkey set to " + _hotkey_label(hotkey));
}

// Runs `fn` on the thread of root_ at its next turn of the event loop; Qt drops the call if root_
// is destroyed first. The call returns at once, so `fn` must own what it uses. `where` is kept as
// a bare pointer, so pass a string literal.
void QuindraApp::hop_to_ui(const char* where, std::function<void()> fn) {
    QTimer::singleShot(0, root_, [where, fn = std::move(fn)] { guarded(where, fn); });
}

void QuindraApp::_on_add_snippet() {
    hop_to_ui("add snippet", [this] { _add_snippet(); });
}

void QuindraApp::_add_snippet() {
    auto pair = show_add_snippet_dialog(root_);
    // The quit flag is asked after the dialog, which may have been open for long: nothing is saved
    // once the program is ending.
    if (!pair || quit_requested()) return;
    const auto failures = stored_json::save_failure_count();
    save_snippet(pair->first, pair->second);
    if (stored_json::save_failure_count() != failures) {
        notify("Error", "The snippet \"" + pair->first + "\" was not saved: " + stored_json::last_save_failure());
        return;
    }
    // Read back from storage, so the list in memory is the one that was written. The menu's
    // snippet section sees the new snapshot and makes its entries again.
    set_snippets(load_snippets());
    post(std::string("rebuild_snippets"));
    notify("Snippet Created", "Say \"" + pair->first + "\" to paste your snippet");
}

// ---- vocabulary -------------------------------------------------------------------

void QuindraApp::_on_vocabulary() {
    hop_to_ui("vocabulary", [this] { _edit_vocabulary(""); });
}

void QuindraApp::_on_add_word(std::uint64_t id) {
    std::optional<RecentEntry> e = recent_.find(id);
    if (!e || e->failed()) return;
    // The text is copied into the call now, so the dialog still has it if the entry leaves Recent
    // before the hop runs.
    hop_to_ui("add a word", [this, text = e->text] { _edit_vocabulary(text); });
}

// Edits a copy of the vocabulary; `pick_from` is the text to choose words from, empty when opened
// from Settings. Jobs already running keep the snapshot they took and are not affected by the
// edit.
void QuindraApp::_edit_vocabulary(const std::string& pick_from) {
    std::shared_ptr<const Vocabulary> now = vocabulary_snapshot();
    std::optional<Vocabulary> edited = show_vocabulary_dialog(now ? *now : Vocabulary{}, pick_from, root_);
    if (!edited || quit_requested()) return;
    // A returned string is the reason for a failure; an empty optional means success.
    if (std::optional<std::string> why = save_vocabulary(*edited)) {
        // Used until the program ends all the same.
        set_vocabulary(*edited);
        notify("Error", "The vocabulary was not saved: " + *why);
        return;
    }
    set_vocabulary(load_vocabulary());
    log_line("[Vocabulary] Saved " + std::to_string(edited->words.size()) + " words and " +
             std::to_string(edited->replacements.size()) + " replacements");
}

void QuindraApp::_delete_snippet(const std::string& id, const std::string& trigger_phrase) {
    hop_to_ui("delete snippet", [this, id, trigger_phrase] { _confirm_delete_snippet(id, trigger_phrase); });
}

// Deletes by id, so another snippet with the same phrase is not the target; the phrase serves only
// the question and the toast. As with adding, the answer is dropped if the program began to quit
// while the dialog was open.
void QuindraApp::_confirm_delete_snippet(const std::string& id, const std::string& trigger_phrase) {
    if (!show_delete_confirmation(trigger_phrase, root_) || quit_requested()) return;
    delete_snippet(id);
    set_snippets(load_snippets());
    post(std::string("rebuild_snippets"));
    notify("Snippet Deleted", "\"" + trigger_phrase + "\" removed");
}

}  // namespace quindra

// The small modal dialogs (information box, text entry, the two-step snippet
// dialog, the delete question) and the rule that makes them callable from
// any thread: on the UI thread a dialog runs at once; from another thread it
// is posted to the UI thread and the caller blocks until it has closed.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPoint>
#include <QThread>
#include <QWidget>

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "quindra_win/vocabulary.h"

namespace quindra {

// True on the thread that runs the UI main loop (the application object's).
bool _on_ui_thread();

// From now on every dialog and message box, as it appears, gets a taskbar
// button and comes in front of the other windows (platform::present_dialog):
// Quindra has no window of its own, so a dialog from the tray would
// otherwise open behind the window the user was in. Call once, on the UI
// thread, after the application object exists.
void present_dialogs_in_front();

// Runs `fn` on the UI thread and returns its result: at once when called
// there; from another thread as a queued call on `root` (or on the
// application object when no root is given: widgets live on the UI thread
// only), blocking until it has finished. An exception thrown by `fn` is
// thrown again to the caller.
template <typename F>
auto _run_on_root(QWidget* root, F fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (_on_ui_thread()) return fn();
    QObject* target = root ? static_cast<QObject*>(root) : QCoreApplication::instance();
    if (!target) throw std::runtime_error("no UI thread to show a dialog on");
    auto done = std::make_shared<std::promise<R>>();
    std::future<R> result = done->get_future();
    // If the call is dropped unrun (its target destroyed first), the promise
    // dies with it and the caller gets a broken-promise error, not a hang.
    QMetaObject::invokeMethod(
        target,
        [done, fn = std::move(fn)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    done->set_value();
                } else {
                    done->set_value(fn());
                }
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        },
        Qt::QueuedConnection);
    return result.get();
}

// The platform's information box with one OK button; returns once dismissed.
void show_alert(const std::string& title, const std::string& message, QWidget* root);

// A question box with `message` (plain text), `confirm_label` (the default
// button) and Cancel; true when confirmed.
bool show_confirmation(const std::string& title, const std::string& message, const std::string& confirm_label,
                       QWidget* root);

// A 420 x 150 topmost dialog with `prompt`, a masked entry field (pre-filled
// with `initial`), "Cancel" and `ok_label`. Confirm (the button or Return)
// gives the text trimmed, or nothing when that is empty; Cancel or closing
// the window gives nothing.
std::optional<std::string> show_text_input_dialog(const std::string& title, const std::string& prompt,
                                                  const std::string& initial = "",
                                                  const std::string& ok_label = "Save",
                                                  QWidget* root = nullptr);

// Two steps: "Add Snippet - Trigger" (trimmed, lower-cased; empty refused
// with "Invalid Trigger") then "Add Snippet - Content" (kept exactly as
// typed; blank refused with "Invalid Content"). Gives (trigger phrase,
// content), or nothing when either step was cancelled.
std::optional<std::pair<std::string, std::string>> show_add_snippet_dialog(QWidget* root);

// "Vocabulary": the words (one a line) and the replacements ("heard →
// written", one a line) of `current`, to edit. With `pick_from` (a result's
// text) the dialog also shows that text, to pick a word or phrase from and
// add it to either list. Save checks the lists (a malformed pair line, or
// more than the limits, is shown and the dialog stays open) and gives them
// tidied; Cancel or closing the window gives nothing.
std::optional<Vocabulary> show_vocabulary_dialog(const Vocabulary& current, const std::string& pick_from,
                                                 QWidget* root);

// "Delete Snippet" Yes/No question; true only for Yes.
bool show_delete_confirmation(const std::string& trigger_phrase, QWidget* root);

// Sizes `window` to width x height and centres it on the screen.
void _center_window(QWidget* window, int width, int height);

// Where a width x height window goes on a screen of the given size:
// (floor((sw - w) / 2), floor((sh - h) / 2)).
QPoint _center_position(int screen_width, int screen_height, int width, int height);

}  // namespace quindra

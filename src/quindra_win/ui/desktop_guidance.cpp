/*
 * Turns the desktop's answers about typing and shortcuts into log lines, toasts and dialogs. At
 * start-up the permission question goes to the platform layer, and on_permission explains each
 * outcome, whether it is known at once or arrives later through the callback. The shortcut half is
 * driven from the menu: it looks for an existing shortcut, plans a key, asks the user and only
 * then adds it.
 */
#include "quindra_win/ui/desktop_guidance.h"

#include <optional>
#include <string>

#include "quindra_win/platform/desktop_guidance.h"
#include "quindra_win/ui/dialogs.h"
#include "quindra_win/ui/notifications.h"
#include "quindra_win/utils/log.h"

namespace quindra {

namespace {

constexpr const char* SHORTCUT_TITLE = "GNOME Shortcut";
constexpr const char* CHANGE_WHERE =
    "Change it in GNOME's Settings \u203a Keyboard \u203a View and Customize Shortcuts \u203a Custom Shortcuts.";

// A fragment without a full stop, so that callers can continue it: the dialog appends " a
// dictation in any window", the toast adds a stop, and the menu label uses it bare.
std::string how_to(const std::string& key) { return "Press " + key + " to start, again to stop"; }

// Used both as the callback given to the platform layer and by a direct call at start-up. The
// detail is shown only for Unavailable.
void on_permission(platform::KeyPermission p, const std::string& detail) {
    using P = platform::KeyPermission;
    switch (p) {
        case P::NotNeeded:
        // Neither state is an answer the user must act on, so nothing is logged or shown here.
        case P::Asking: return;
        case P::Granted: log_line("[Wayland] GNOME allowed Quindra to type (RemoteDesktop portal)"); return;
        case P::Declined:
            log_line("[Wayland] GNOME's question whether Quindra may type was answered no: texts stay on the "
                     "clipboard");
            notify("Paste Needs Your Permission",
                   "Quindra pastes by typing the paste key, which GNOME allows only after your yes. Until Quindra "
                   "starts again, each text stays on the clipboard: press Ctrl+V to paste it.");
            return;
        case P::Unavailable:
            log_line("[Wayland] Quindra cannot type on this desktop: " + detail);
            notify("Paste Not Possible Here",
                   "GNOME offers Quindra no way to type here (" + detail +
                       "; the package xdg-desktop-portal-gnome provides it). Each text stays on the clipboard: "
                       "press Ctrl+V to paste it.");
            return;
        case P::Ended:
            log_line("[Wayland] GNOME ended Quindra's permission to type");
            notify("Paste Needs Your Permission",
                   "GNOME ended Quindra's permission to type. Until Quindra starts again, each text stays on the "
                   "clipboard: press Ctrl+V to paste it.");
            return;
    }
}

}  // namespace

void ask_key_permission_at_start() {
    // Asking means the answer is still to come through the callback. Any other value is already
    // final and is handed to the same function below, so the user reads the same message either
    // way.
    const platform::KeyPermission p = platform::ask_key_permission(on_permission);
    if (p == platform::KeyPermission::NotNeeded) return;
    if (p == platform::KeyPermission::Asking)
        log_line("[Wayland] Asking GNOME whether Quindra may type (RemoteDesktop portal)");
    else
        on_permission(p, "");
}

// Queries the desktop on each call, so the label follows a shortcut that was added or removed
// since.
std::string desktop_shortcut_menu_label() {
    if (auto key = platform::desktop_shortcut_key()) return "GNOME Shortcut: " + how_to(*key);
    return "Set Up GNOME Shortcut\u2026";
}

void set_up_desktop_shortcut(QWidget* root) {
    // An existing shortcut ends the matter: its key is explained and no second one is added.
    if (auto key = platform::desktop_shortcut_key()) {
        show_alert(SHORTCUT_TITLE,
                   how_to(*key) + " a dictation in any window (GNOME runs quindra --hotkey toggle). " + CHANGE_WHERE,
                   root);
        return;
    }
    std::string why;
    // The key is settled before the user is asked, because the question names it. Without one, the
    // reason filled into why is shown instead.
    std::optional<std::string> key = platform::desktop_shortcut_plan(&why);
    if (!key) {
        log_line("[Hotkey] No GNOME shortcut added: " + why);
        show_alert(SHORTCUT_TITLE, "Quindra cannot add a GNOME shortcut: " + why + ".", root);
        return;
    }
    const std::string text =
        "GNOME lets no program hear its keys while a Wayland window is in front, so Quindra's hotkey cannot be held "
        "there. Quindra can add a custom keyboard shortcut to GNOME's settings instead:\n\n" +
        *key + " runs quindra --hotkey toggle: press it once to start a dictation, again to stop.\n\n"
               "Your own shortcuts stay as they are. " + CHANGE_WHERE;
    // Declining leaves here before anything is added to GNOME's settings.
    if (!show_confirmation(SHORTCUT_TITLE, text, "Add Shortcut", root)) return;
    std::optional<std::string> added = platform::desktop_shortcut_add(&why);
    if (!added) {
        log_line("[Hotkey] No GNOME shortcut added: " + why);
        notify("Error", "The GNOME shortcut was not added: " + why);
        return;
    }
    // From here on the messages name the key the add call returned, not the planned one.
    log_line("[Hotkey] GNOME shortcut added: " + *added + " runs quindra --hotkey toggle");
    notify("GNOME Shortcut Added", how_to(*added) + ".");
}

}  // namespace quindra

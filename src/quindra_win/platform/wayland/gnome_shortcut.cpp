// GNOME's custom keyboard shortcuts (GSettings): the list
// org.gnome.settings-daemon.plugins.media-keys custom-keybindings names the
// paths of the relocatable schema ...media-keys.custom-keybinding, each with
// a name, a command and a key. Quindra adds one of its own there, never
// changing or removing an entry of the user's.
#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "quindra_win/platform/wayland/gnome.h"

namespace quindra::platform::gnome {

namespace {

// Finds, plans and adds one custom shortcut that runs Quindra's hotkey command. find_shortcut
// searches the listed entries for that command; plan picks an unused settings path and the first
// candidate key that neither the custom entries nor GNOME's own schemas take; add_shortcut does
// both under a mutex and then writes. The public functions that open settings check available()
// first, because GLib aborts the process when a schema is not installed.
constexpr const char* MEDIA_KEYS = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* CUSTOM = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* CUSTOM_BASE = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";
constexpr const char* SHORTCUT_NAME = "Quindra dictation";
// Keys no GNOME default uses, in the order they are tried.
const char* const CANDIDATES[] = {"<Control><Alt>d", "<Super><Alt>d", "<Control><Alt>F9"};
// The schemas whose keys GNOME's own shortcuts are.
const char* const SHORTCUT_SCHEMAS[] = {"org.gnome.desktop.wm.keybindings", MEDIA_KEYS,
                                        "org.gnome.mutter.keybindings", "org.gnome.mutter.wayland.keybindings",
                                        "org.gnome.shell.keybindings"};

// Writes from two threads at once must not both find the same path free.
std::mutex g_write_mutex;

// Gives a reference the caller must unref, or null when the schema is not installed, so a missing
// schema can be noticed without GLib aborting.
GSettingsSchema* lookup(const char* id) {
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    return src ? g_settings_schema_source_lookup(src, id, TRUE) : nullptr;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// One form of an accelerator for comparing: its modifiers sorted and the key,
// lower-cased ("<Primary>" and "<Ctrl>" are "<Control>").
std::string normal(const std::string& accel) {
    std::vector<std::string> mods;
    std::size_t i = 0;
    while (i < accel.size() && accel[i] == '<') {
        std::size_t end = accel.find('>', i);
        // An unclosed '<' ends the scan, and what is left counts as the key.
        if (end == std::string::npos) break;
        std::string m = lower(accel.substr(i + 1, end - i - 1));
        if (m == "primary" || m == "ctrl" || m == "control_l") m = "control";
        if (m == "mod1") m = "alt";
        if (m == "mod4") m = "super";
        mods.push_back(m);
        i = end + 1;
    }
    // Sorting makes the order of the modifiers irrelevant: "<Primary><Alt>D" and "<Alt><Control>d"
    // both end as "<alt><control>d".
    std::sort(mods.begin(), mods.end());
    std::string out;
    for (const auto& m : mods) out += "<" + m + ">";
    return out + lower(accel.substr(i));
}

// A string gives one element and a string array gives its members; other types give none, so
// taken_keys can pass in every key of a schema.
std::vector<std::string> strings_of(GVariant* v) {
    std::vector<std::string> out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) {
        out.emplace_back(g_variant_get_string(v, nullptr));
    } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING_ARRAY)) {
        gsize n = 0;
        const gchar** a = g_variant_get_strv(v, &n);
        for (gsize i = 0; i < n; ++i) out.emplace_back(a[i]);
        // Only the array is freed: its strings belong to v, which is why they were copied.
        g_free(a);
    }
    return out;
}

std::vector<std::string> custom_paths(GSettings* media) {
    GVariant* v = g_settings_get_value(media, "custom-keybindings");
    std::vector<std::string> out = strings_of(v);
    g_variant_unref(v);
    return out;
}

struct Entry {
    std::string path, name, command, binding;
};

std::vector<Entry> custom_entries(GSettings* media) {
    std::vector<Entry> out;
    for (const std::string& path : custom_paths(media)) {
        // CUSTOM has no fixed path of its own, so each entry is the same schema opened at a
        // different path.
        GSettings* s = g_settings_new_with_path(CUSTOM, path.c_str());
        auto get = [s](const char* key) {
            gchar* v = g_settings_get_string(s, key);
            std::string r = v ? v : "";
            g_free(v);
            return r;
        };
        out.push_back({path, get("name"), get("command"), get("binding")});
        g_object_unref(s);
    }
    return out;
}

// Every key some shortcut of the desktop or the user takes, normalised.
std::set<std::string> taken_keys(const std::vector<Entry>& custom) {
    std::set<std::string> taken;
    for (const Entry& e : custom)
        if (!e.binding.empty()) taken.insert(normal(e.binding));
    for (const char* id : SHORTCUT_SCHEMAS) {
        GSettingsSchema* schema = lookup(id);
        if (!schema) continue;
        GSettings* s = g_settings_new_full(schema, nullptr, nullptr);
        gchar** keys = g_settings_schema_list_keys(schema);
        for (gchar** k = keys; k && *k; ++k) {
            GVariant* v = g_settings_get_value(s, *k);
            // MEDIA_KEYS also holds the custom-keybindings list, so its paths land in the set too.
            // They do no harm, as no candidate key looks like a path.
            for (const std::string& a : strings_of(v))
                if (!a.empty()) taken.insert(normal(a));
            g_variant_unref(v);
        }
        g_strfreev(keys);
        g_object_unref(s);
        g_settings_schema_unref(schema);
    }
    return taken;
}

bool runs_our_command(const std::string& command) {
    // "quindra --hotkey toggle", also with a folder before the program.
    std::string c = command;
    while (!c.empty() && std::isspace(static_cast<unsigned char>(c.back()))) c.pop_back();
    const std::string tail = "quindra --hotkey toggle";
    if (c.size() < tail.size() || c.compare(c.size() - tail.size(), tail.size(), tail) != 0) return false;
    // What comes before the tail must be nothing or a folder: "/usr/bin/quindra --hotkey toggle"
    // passes, "myquindra --hotkey toggle" does not.
    const std::size_t start = c.size() - tail.size();
    return start == 0 || c[start - 1] == '/';
}

bool available() {
    GSettingsSchema* a = lookup(MEDIA_KEYS);
    GSettingsSchema* b = lookup(CUSTOM);
    const bool ok = a && b && g_settings_schema_has_key(a, "custom-keybindings");
    if (a) g_settings_schema_unref(a);
    if (b) g_settings_schema_unref(b);
    return ok;
}

// Only chooses, writing nothing: the result names a key and a path that were free when the
// settings were read.
std::optional<Shortcut> plan(GSettings* media, std::string* why) {
    const std::vector<Entry> custom = custom_entries(media);
    const std::set<std::string> taken = taken_keys(custom);
    std::set<std::string> paths;
    for (const Entry& e : custom) paths.insert(e.path);
    std::string path;
    // Tries quindra/, then quindra1/, quindra2/ and so on, until a path is neither in the list nor
    // holding values.
    for (int n = 0; path.empty(); ++n) {
        std::string p = std::string(CUSTOM_BASE) + "quindra" + (n ? std::to_string(n) : "") + "/";
        if (paths.count(p)) continue;
        // A path the list does not name may still hold an old entry's values:
        // only an untouched one is taken.
        GSettings* s = g_settings_new_with_path(CUSTOM, p.c_str());
        gchar* name = g_settings_get_string(s, "name");
        gchar* command = g_settings_get_string(s, "command");
        gchar* binding = g_settings_get_string(s, "binding");
        const bool empty = !*name && !*command && !*binding;
        g_free(name);
        g_free(command);
        g_free(binding);
        g_object_unref(s);
        if (empty) path = p;
    }
    // Both sides are compared in normal form. With Ctrl+Alt+D taken, the next candidate gives the
    // accelerator "<Super><Alt>d" with the label "Super+Alt+D".
    for (const char* c : CANDIDATES)
        if (!taken.count(normal(c))) return Shortcut{c, accelerator_label(c), path};
    if (why) {
        *why = "every key Quindra would use is taken by another shortcut:";
        for (const char* c : CANDIDATES) *why += " " + accelerator_label(c);
    }
    return std::nullopt;
}

}  // namespace

// Turns "<Primary><Alt>d" into "Ctrl+Alt+D". Unlike normal(), it keeps the modifiers in their
// order and an unknown one in its own spelling; a key name longer than one character, such as F9,
// stays as written.
std::string accelerator_label(const std::string& accelerator) {
    std::string out;
    std::size_t i = 0;
    while (i < accelerator.size() && accelerator[i] == '<') {
        std::size_t end = accelerator.find('>', i);
        if (end == std::string::npos) break;
        std::string m = lower(accelerator.substr(i + 1, end - i - 1));
        if (m == "control" || m == "primary" || m == "ctrl") out += "Ctrl+";
        else if (m == "alt") out += "Alt+";
        else if (m == "shift") out += "Shift+";
        else if (m == "super") out += "Super+";
        else out += accelerator.substr(i + 1, end - i - 1) + "+";
        i = end + 1;
    }
    std::string key = accelerator.substr(i);
    if (key.size() == 1) key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
    return out + key;
}

bool shortcut_settings_available() { return available(); }

// Takes the first listed entry that runs our command and has a key; one without a key is passed
// over. It does not take g_write_mutex, so add_shortcut can call it while holding that lock.
std::optional<Shortcut> find_shortcut() {
    if (!available()) return std::nullopt;
    GSettings* media = g_settings_new(MEDIA_KEYS);
    std::optional<Shortcut> found;
    for (const Entry& e : custom_entries(media))
        if (runs_our_command(e.command) && !e.binding.empty()) {
            found = Shortcut{e.binding, accelerator_label(e.binding), e.path};
            break;
        }
    g_object_unref(media);
    return found;
}

// A preview: add_shortcut plans again under its lock, so its result can differ if the settings
// changed in between.
std::optional<Shortcut> plan_shortcut(std::string* why) {
    if (!available()) {
        if (why) *why = "GNOME's keyboard shortcut settings are not installed (gnome-settings-daemon)";
        return std::nullopt;
    }
    GSettings* media = g_settings_new(MEDIA_KEYS);
    std::optional<Shortcut> p = plan(media, why);
    g_object_unref(media);
    return p;
}

std::optional<Shortcut> add_shortcut(std::string* why) {
    if (!available()) {
        if (why) *why = "GNOME's keyboard shortcut settings are not installed (gnome-settings-daemon)";
        return std::nullopt;
    }
    std::lock_guard lock(g_write_mutex);
    if (auto existing = find_shortcut()) return existing;  // one is enough
    GSettings* media = g_settings_new(MEDIA_KEYS);
    std::optional<Shortcut> p = plan(media, why);
    if (p) {
        GSettings* s = g_settings_new_with_path(CUSTOM, p->path.c_str());
        // The entry first, then its place in the list: GNOME never sees a
        // listed entry without its key.
        g_settings_delay(s);
        g_settings_set_string(s, "name", SHORTCUT_NAME);
        g_settings_set_string(s, "command", SHORTCUT_COMMAND);
        g_settings_set_string(s, "binding", p->accelerator.c_str());
        // Delay mode has held the three values back until here; apply hands them over together.
        g_settings_apply(s);
        // The list is written as a whole, so the paths already in it are read again and put back
        // along with the new one.
        std::vector<std::string> paths = custom_paths(media);
        paths.push_back(p->path);
        std::vector<const gchar*> list;
        for (const auto& x : paths) list.push_back(x.c_str());
        // g_settings_set_strv needs a null at the end. The pointers lead into paths, which must
        // stay unchanged until that call is done.
        list.push_back(nullptr);
        bool ok = g_settings_set_strv(media, "custom-keybindings", list.data());
        // Waits until the writes are done, so that they are not lost if the process exits soon
        // after.
        g_settings_sync();
        g_object_unref(s);
        // False means the key is not writable, for instance because an administrator locked it.
        if (!ok) {
            if (why) *why = "GNOME's settings did not take the shortcut list";
            p.reset();
        }
    }
    g_object_unref(media);
    return p;
}

}  // namespace quindra::platform::gnome

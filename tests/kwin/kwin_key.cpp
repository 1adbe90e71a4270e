// A keyboard for the tests on KWin: keys through org_kde_kwin_fake_input,
// as a person's keyboard would press them (KWin's shortcuts see them). It
// reads one command a line on standard input, "down KEY" or "up KEY" (KEY an
// evdev key name of linux/input-event-codes.h without KEY_, or a number), and
// answers "ok" once KWin has handled it ("error ..." otherwise). KWin grants
// fake input only to a program its desktop entries name: the test writes one
// for this tool first.
#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "fake-input-client.h"

namespace {
org_kde_kwin_fake_input* g_fake = nullptr;

void on_global(void*, wl_registry* reg, uint32_t name, const char* iface, uint32_t version) {
    if (std::strcmp(iface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4)
        g_fake = static_cast<org_kde_kwin_fake_input*>(
            wl_registry_bind(reg, name, &org_kde_kwin_fake_input_interface, 4));
}
void on_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener = {on_global, on_remove};

int code_of(const std::string& key) {
    static const std::map<std::string, int> names = {
        {"F9", KEY_F9},
        {"F10", KEY_F10},
        {"LEFTSHIFT", KEY_LEFTSHIFT},
        {"LEFTCTRL", KEY_LEFTCTRL},
        {"RIGHTCTRL", KEY_RIGHTCTRL},
        {"A", KEY_A},
        {"B", KEY_B},
        {"V", KEY_V},
        {"ENTER", KEY_ENTER},
        {"ESC", KEY_ESC},
    };
    auto it = names.find(key);
    if (it != names.end()) return it->second;
    char* end = nullptr;
    long n = std::strtol(key.c_str(), &end, 10);
    return end && *end == '\0' && n > 0 ? static_cast<int>(n) : -1;
}
}  // namespace

int main() {
    wl_display* d = wl_display_connect(nullptr);
    if (!d) {
        std::fprintf(stderr, "kwin_key: no Wayland display\n");
        return 2;
    }
    wl_registry* reg = wl_display_get_registry(d);
    wl_registry_add_listener(reg, &registry_listener, nullptr);
    wl_display_roundtrip(d);
    if (!g_fake) {
        std::fprintf(stderr,
                     "kwin_key: KWin offers no fake input to this program (its desktop entry?)\n");
        return 3;
    }
    org_kde_kwin_fake_input_authenticate(g_fake, "Quindra tests", "keys of the tests");
    wl_display_roundtrip(d);
    std::cout << "ready" << std::endl;
    std::string verb, key;
    while (std::cin >> verb >> key) {
        int code = code_of(key);
        if (code < 0 || (verb != "down" && verb != "up")) {
            std::cout << "error " << verb << " " << key << std::endl;
            continue;
        }
        org_kde_kwin_fake_input_keyboard_key(
            g_fake, static_cast<uint32_t>(code),
            verb == "down" ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        if (wl_display_roundtrip(d) < 0) {
            std::cout << "error the display is gone" << std::endl;
            return 4;
        }
        std::cout << "ok" << std::endl;
    }
    wl_display_disconnect(d);
    return 0;
}

// wl_click X Y WIDTH HEIGHT [COUNT]: COUNT left clicks (1: a click, 2: a
// double click) at pixel (X, Y) of a WIDTH x HEIGHT layout of a wlroots
// compositor, through a virtual pointer (zwlr_virtual_pointer_v1) of its own.
// Exits 0 once the compositor has handled them, 1 on any failure.
#include <linux/input-event-codes.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wlr-virtual-pointer-unstable-v1-client.h"

namespace {
wl_seat* seat = nullptr;
zwlr_virtual_pointer_manager_v1* manager = nullptr;

void on_global(void*, wl_registry* reg, uint32_t name, const char* iface, uint32_t) {
    if (std::strcmp(iface, wl_seat_interface.name) == 0 && !seat)
        seat = static_cast<wl_seat*>(wl_registry_bind(reg, name, &wl_seat_interface, 1));
    else if (std::strcmp(iface, zwlr_virtual_pointer_manager_v1_interface.name) == 0)
        manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
            wl_registry_bind(reg, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
}
void on_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener listener = {on_global, on_remove};
}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: wl_click X Y WIDTH HEIGHT [COUNT]\n");
        return 2;
    }
    const uint32_t x = std::atoi(argv[1]), y = std::atoi(argv[2]), w = std::atoi(argv[3]), h = std::atoi(argv[4]);
    wl_display* d = wl_display_connect(nullptr);
    if (!d) return 1;
    wl_registry* reg = wl_display_get_registry(d);
    wl_registry_add_listener(reg, &listener, nullptr);
    wl_display_roundtrip(d);
    if (!seat || !manager) return 1;
    zwlr_virtual_pointer_v1* p = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, seat);
    uint32_t t = 1;
    zwlr_virtual_pointer_v1_motion_absolute(p, t++, x, y, w, h);
    zwlr_virtual_pointer_v1_frame(p);
    wl_display_roundtrip(d);
    // The window under the pointer handles its entry before the press.
    usleep(100 * 1000);
    const int count = argc == 6 ? std::atoi(argv[5]) : 1;
    for (int i = 0; i < count; ++i) {
        zwlr_virtual_pointer_v1_button(p, t++, BTN_LEFT, WL_POINTER_BUTTON_STATE_PRESSED);
        zwlr_virtual_pointer_v1_frame(p);
        zwlr_virtual_pointer_v1_button(p, t++, BTN_LEFT, WL_POINTER_BUTTON_STATE_RELEASED);
        zwlr_virtual_pointer_v1_frame(p);
        wl_display_roundtrip(d);
    }
    zwlr_virtual_pointer_v1_destroy(p);
    wl_display_roundtrip(d);
    wl_display_disconnect(d);
    return 0;
}

// The overlay on wlroots: a zwlr_layer_shell_v1 surface on the overlay
// layer, anchored to the bottom edge (centred), with no keyboard
// interactivity and an empty input region, so it never takes the focus and
// every click reaches what lies below. Frames come in as ready pixels and go
// out through two wl_shm buffers.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "quindra_win/platform/wayland/connection.h"
#include "quindra_win/platform/wayland/wayland.h"
// The generated C header names a parameter "namespace", a C++ keyword.
#define namespace namespace_
#include "wlr-layer-shell-unstable-v1-client.h"
#undef namespace

namespace quindra::platform::wayland {

namespace {

// Shows ready frames on a layer surface, with all state in g_ov. overlay_show copies the frame,
// then has the connection thread create the surface if needed, put the frame in pending and call
// present(). A frame goes out only once the surface is configured and a buffer is free, so
// on_configure and on_release call present() again. overlay_hide and the compositor's close event
// both end in destroy(), which returns g_ov to its initial state.
struct Buffer {
    wl_buffer* buffer = nullptr;
    uint8_t* data = nullptr;
    // Set from the commit until the compositor's release; it may read the pixels all that time, so
    // they must not be written.
    bool busy = false;
};

struct Overlay {
    wl_surface* surface = nullptr;
    zwlr_layer_surface_v1* layer = nullptr;
    // The protocol forbids attaching a buffer before the first configure has been acknowledged.
    bool configured = false;
    int width = 0, height = 0, stride = 0;  // device pixels
    int scale = 1;
    wl_output* entered = nullptr;  // the output it shows on
    int fd = -1;
    uint8_t* map = nullptr;
    size_t map_size = 0;
    Buffer buffers[2];
    // Empty means that nothing waits. A newer frame replaces one still waiting, so frames may be
    // skipped but do not queue up.
    std::vector<uint8_t> pending;  // the newest frame not yet shown
};
Overlay g_ov;  // the connection thread's

void present();
// data is the Buffer given to the listener in create(). It lies inside the static g_ov, so the
// pointer stays good.
void on_release(void* data, wl_buffer*) {
    static_cast<Buffer*>(data)->busy = false;
    present();  // a frame that waited for a free buffer
}
const wl_buffer_listener buffer_listener = {on_release};

void present() {
    if (!g_ov.configured || g_ov.pending.empty()) return;
    Buffer* free_buf = nullptr;
    for (auto& b : g_ov.buffers)
        if (!b.busy) {
            free_buf = &b;
            break;
        }
    if (!free_buf) return;  // both with the compositor: the next release brings it
    // The sizes agree: a frame is width * 4 * height bytes, and overlay_show rebuilds the buffers
    // first when the size changes.
    std::memcpy(free_buf->data, g_ov.pending.data(), g_ov.pending.size());
    g_ov.pending.clear();
    free_buf->busy = true;
    wl_surface_attach(g_ov.surface, free_buf->buffer, 0, 0);
    // Counted in buffer pixels, so the full device size is right at any scale.
    wl_surface_damage_buffer(g_ov.surface, 0, 0, g_ov.width, g_ov.height);
    wl_surface_commit(g_ov.surface);
}

// Also cleans up after a create() that stopped halfway, as each part is checked first. The layer
// surface goes before the wl_surface whose role it is.
void destroy() {
    for (auto& b : g_ov.buffers)
        if (b.buffer) wl_buffer_destroy(b.buffer);
    if (g_ov.layer) zwlr_layer_surface_v1_destroy(g_ov.layer);
    if (g_ov.surface) wl_surface_destroy(g_ov.surface);
    if (g_ov.map) munmap(g_ov.map, g_ov.map_size);
    if (g_ov.fd >= 0) close(g_ov.fd);
    // Clears configured, the busy flags and entered as well, so a caller that still needs entered
    // has to save it.
    g_ov = Overlay{};
}

void on_configure(void*, zwlr_layer_surface_v1* layer, uint32_t serial, uint32_t, uint32_t) {
    // The acknowledgement has to precede the commit that present() may make.
    zwlr_layer_surface_v1_ack_configure(layer, serial);
    g_ov.configured = true;
    present();
}
void on_closed(void*, zwlr_layer_surface_v1*) { destroy(); }
const zwlr_layer_surface_v1_listener layer_listener = {on_configure, on_closed};

void on_enter(void*, wl_surface*, wl_output* o) { g_ov.entered = o; }
// Moving between outputs can bring the new one's enter before the old one's leave; the comparison
// keeps that leave from wiping the new output.
void on_leave(void*, wl_surface*, wl_output* o) {
    if (g_ov.entered == o) g_ov.entered = nullptr;
}
const wl_surface_listener surface_listener = {on_enter, on_leave};

// Expects an empty g_ov. Returns true once the requests are made, without waiting for the
// configure event; on failure everything is undone.
bool create(Connection& c, int width, int height, int bottom_margin, int scale) {
    g_ov.width = width;
    g_ov.height = height;
    g_ov.scale = scale;
    g_ov.stride = width * 4;
    // One buffer's bytes; both share one mapping. At 640 x 120 the stride is 2560, one buffer
    // takes 307200 bytes, the mapping 614400, and the second buffer starts at 307200.
    const size_t one = static_cast<size_t>(g_ov.stride) * static_cast<size_t>(height);
    g_ov.map_size = one * 2;
    g_ov.fd = memfd_create("quindra-overlay", MFD_CLOEXEC);
    if (g_ov.fd < 0 || ftruncate(g_ov.fd, static_cast<off_t>(g_ov.map_size)) != 0) {
        destroy();
        return false;
    }
    void* map = mmap(nullptr, g_ov.map_size, PROT_READ | PROT_WRITE, MAP_SHARED, g_ov.fd, 0);
    if (map == MAP_FAILED) {
        destroy();
        return false;
    }
    g_ov.map = static_cast<uint8_t*>(map);
    wl_shm_pool* pool = wl_shm_create_pool(c.shm, g_ov.fd, static_cast<int32_t>(g_ov.map_size));
    for (int i = 0; i < 2; ++i) {
        Buffer& b = g_ov.buffers[i];
        // Wayland reads ARGB8888 with colours already multiplied by alpha, so the frames must come
        // that way.
        b.buffer = wl_shm_pool_create_buffer(pool, static_cast<int32_t>(one * i), width, height, g_ov.stride,
                                             WL_SHM_FORMAT_ARGB8888);
        b.data = g_ov.map + one * i;
        wl_buffer_add_listener(b.buffer, &buffer_listener, &b);
    }
    // The buffers keep the pool's memory alive, so the pool itself can go now.
    wl_shm_pool_destroy(pool);

    g_ov.surface = wl_compositor_create_surface(c.compositor);
    wl_surface_add_listener(g_ov.surface, &surface_listener, nullptr);
    wl_surface_set_buffer_scale(g_ov.surface, scale);
    wl_region* none = wl_compositor_create_region(c.compositor);  // empty: clicks pass
    wl_surface_set_input_region(g_ov.surface, none);
    wl_region_destroy(none);
    // The null output leaves the choice of screen to the compositor.
    g_ov.layer = zwlr_layer_shell_v1_get_layer_surface(c.layer_shell, g_ov.surface, nullptr,
                                                       ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "quindra");
    // Layer sizes are logical, not device pixels: 640 x 120 at scale 2 asks for 320 x 60. The
    // bottom margin is logical too.
    zwlr_layer_surface_v1_set_size(g_ov.layer, static_cast<uint32_t>(width / scale),
                                   static_cast<uint32_t>(height / scale));
    zwlr_layer_surface_v1_set_anchor(g_ov.layer, ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM);
    zwlr_layer_surface_v1_set_margin(g_ov.layer, 0, 0, bottom_margin, 0);
    zwlr_layer_surface_v1_set_keyboard_interactivity(g_ov.layer, 0);
    // Zero reserves no space for the overlay but lets the compositor keep it clear of panels that
    // do.
    zwlr_layer_surface_v1_set_exclusive_zone(g_ov.layer, 0);
    zwlr_layer_surface_v1_add_listener(g_ov.layer, &layer_listener, nullptr);
    wl_surface_commit(g_ov.surface);  // no buffer yet: asks for the first configure
    return true;
}

}  // namespace

bool overlay_available() {
    Connection* c = Connection::get();
    return c && c->layer_shell && c->shm && c->compositor;
}

int overlay_scale() {
    Connection* c = Connection::get();
    if (!c) return 1;
    try {
        return c->call<int>(
            [c](auto p) {
                int s = 1;
                // The output the overlay was last seen on decides. Without one the largest scale
                // wins, so outputs at 1 and 2 give 2 and the picture is at worst scaled down, not
                // up.
                if (g_ov.entered && c->output_scales.count(g_ov.entered))
                    s = c->output_scales[g_ov.entered];
                else
                    for (const auto& [o, scale] : c->output_scales) s = std::max(s, scale);
                p->set_value(s);
            },
            std::chrono::milliseconds(1000));
    } catch (const ConnectionError&) {
        return 1;
    }
}

bool overlay_show(const std::uint32_t* pixels, int width, int height, int stride, int bottom_margin, int scale) {
    // The size must divide evenly by the scale, as Wayland requires of a scaled buffer. The stride
    // is in bytes and may exceed the row.
    if (!overlay_available() || width <= 0 || height <= 0 || stride < width * 4 || scale < 1 ||
        width % scale != 0 || height % scale != 0)
        return false;
    Connection& c = *Connection::get();
    // Packed row by row, which drops any padding: with width 640 and stride 2600, 40 bytes per row
    // are left out. The copy also means that the caller's pixels are not needed after the return.
    std::vector<uint8_t> frame(static_cast<size_t>(width) * 4 * static_cast<size_t>(height));
    const auto* src = reinterpret_cast<const uint8_t*>(pixels);
    for (int y = 0; y < height; ++y)
        std::memcpy(frame.data() + static_cast<size_t>(y) * width * 4, src + static_cast<size_t>(y) * stride,
                    static_cast<size_t>(width) * 4);
    try {
        return c.call<bool>(
            [&c, frame = std::move(frame), width, height, bottom_margin, scale](auto p) mutable {
                // A new size or scale: a new surface (its entered output is kept).
                if (g_ov.surface && (g_ov.width != width || g_ov.height != height || g_ov.scale != scale)) {
                    // Saved across destroy() so that overlay_scale still knows the screen until
                    // the new surface enters one.
                    wl_output* entered = g_ov.entered;
                    destroy();
                    g_ov.entered = entered;
                }
                if (!g_ov.surface && !create(c, width, height, bottom_margin, scale)) {
                    p->set_value(false);
                    return;
                }
                g_ov.pending = std::move(frame);
                present();
                // True means that the frame was accepted; it may still be waiting for the
                // configure event or a free buffer.
                p->set_value(true);
            },
            std::chrono::milliseconds(1000));
    } catch (const ConnectionError&) {
        return false;
    }
}

// Takes the surface down rather than blanking it, so the next overlay_show builds a new one. Does
// no harm when nothing is shown.
void overlay_hide() {
    Connection* c = Connection::get();
    if (!c) return;
    try {
        c->call<bool>(
            [](auto p) {
                destroy();
                p->set_value(true);
            },
            std::chrono::milliseconds(1000));
    } catch (const ConnectionError&) {
    }
}

}  // namespace quindra::platform::wayland

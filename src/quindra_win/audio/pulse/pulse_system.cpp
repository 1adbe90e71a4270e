// The recorder's audio system on the sound server's own client library
// (libpulse: PulseAudio, and PipeWire's pulse server). The queries and the
// stream use the process's one connection (pulse_connection.h): a server
// that restarts or goes away costs the stream that used it, and the next
// open connects afresh. Every wait for the server is bounded.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quindra_win/audio/pulse/pulse_connection.h"
#include "quindra_win/audio/recorder.h"

namespace quindra {

namespace {

struct SourceList {
    std::vector<AudioDeviceInfo> sources;
    std::string default_name;
};

// The server's sources in its own order, and the name of its default source.
// With no sound server at all there is no input device: an empty list. A
// server that does not answer is an error.
SourceList query_sources() {
    std::shared_ptr<PulseConnection> shared;
    try {
        shared = shared_pulse_connection();
    } catch (const NoServer&) {
        return {};
    }
    PulseConnection& conn = *shared;
    PulseConnection::Lock lock(conn);
    struct Ctx {
        SourceList out;
        PulseConnection* conn;
    } ctx{{}, &conn};
    auto on_server = [](pa_context*, const pa_server_info* info, void* user) {
        auto* c = static_cast<Ctx*>(user);
        if (info && info->default_source_name) c->out.default_name = info->default_source_name;
        c->conn->signal();
    };
    auto on_source = [](pa_context*, const pa_source_info* info, int eol, void* user) {
        auto* c = static_cast<Ctx*>(user);
        if (info && eol == 0) {
            AudioDeviceInfo d;
            d.name = info->name ? info->name : "";
            d.id = d.name;
            d.description = info->description && *info->description ? info->description : d.name;
            d.max_input_channels = info->channel_map.channels;
            d.selectable = true;
            d.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
            c->out.sources.push_back(std::move(d));
        }
        c->conn->signal();
    };
    if (!conn.wait_operation(pa_context_get_server_info(conn.context(), on_server, &ctx)) ||
        !conn.wait_operation(pa_context_get_source_info_list(conn.context(), on_source, &ctx)))
        throw std::runtime_error("Error listing input devices: the sound server does not answer");
    return std::move(ctx.out);
}

// Blocks the server gathers before it wakes a stream that is not serving a
// recording: 4 blocks of 32 ms, well inside the recorder's 500 ms stall rule.
constexpr std::size_t GATHERED_BLOCKS = 4;

// A recording stream and its connection. The re-blocker turns whatever the
// server delivers into blocks of exactly `frames` frames.
struct PulseStream {
    std::shared_ptr<PulseConnection> conn;
    pa_stream* stream = nullptr;
    AudioBlockSink sink;
    std::vector<float> pending;  // frames not yet making a whole block
    std::size_t block_frames = 0;
    std::atomic<bool> lost{false};
    std::mutex watcher_mutex;
    std::function<void()> on_lost;  // told once, when the stream is lost
    std::string device;             // the source it records from (under watcher_mutex)
    std::function<void(const std::string&)> on_moved;  // told at each move (under watcher_mutex)

    ~PulseStream() { close(); }

    void deliver(const float* data, std::size_t n) {
        while (n > 0) {
            const std::size_t take = std::min(n, block_frames - pending.size());
            pending.insert(pending.end(), data, data + take);
            data += take;
            n -= take;
            if (pending.size() == block_frames) {
                try {
                    sink(pending.data(), static_cast<unsigned long>(block_frames));
                } catch (...) {
                    // Nothing may unwind into libpulse; the sink reports its own failures.
                }
                pending.clear();
            }
        }
    }

    static void on_read(pa_stream* s, std::size_t, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0) {
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
            // A hole (data missing from the server's buffer) is skipped.
            if (data) self->deliver(static_cast<const float*>(data), bytes / sizeof(float));
            pa_stream_drop(s);
        }
    }

    static void on_state(pa_stream* s, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        const pa_stream_state_t st = pa_stream_get_state(s);
        if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) {
            self->lost.store(true);
            self->tell_lost();
        }
        self->conn->signal();
    }

    // The server moved the stream to another source: its own went away (or
    // someone moved it). Told before any block of the new source comes.
    static void on_moved_cb(pa_stream* s, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        const char* name = pa_stream_get_device_name(s);
        std::function<void(const std::string&)> cb;
        std::string now_on = name ? name : "";
        {
            std::lock_guard lock(self->watcher_mutex);
            self->device = now_on;
            cb = self->on_moved;
        }
        // Blocks of the old source still gathered are not mixed into the new one's.
        self->pending.clear();
        if (cb) cb(now_on);
    }

    void note_device() {
        const char* name = pa_stream_get_device_name(stream);
        std::lock_guard lock(watcher_mutex);
        device = name ? name : "";
    }

    std::string device_now() {
        std::lock_guard lock(watcher_mutex);
        return device;
    }

    void watch_moved(std::function<void(const std::string&)> cb) {
        std::lock_guard lock(watcher_mutex);
        on_moved = std::move(cb);
    }

    void watch(std::function<void()> cb) {
        {
            std::lock_guard lock(watcher_mutex);
            on_lost = std::move(cb);
        }
        if (lost.load()) tell_lost();
    }

    void tell_lost() {
        std::function<void()> cb;
        {
            std::lock_guard lock(watcher_mutex);
            cb = std::move(on_lost);
            on_lost = nullptr;
        }
        if (cb) cb();
    }

    // The server sends a fragment's worth at a time: one block when prompt,
    // GATHERED_BLOCKS otherwise. Called with the main loop locked.
    pa_buffer_attr buffer_attr(bool prompt) const {
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(block_frames * (prompt ? 1 : GATHERED_BLOCKS) * sizeof(float));
        return attr;
    }

    void set_prompt(bool prompt) {
        if (!stream || !conn) return;
        PulseConnection::Lock lock(*conn);
        if (pa_stream_get_state(stream) != PA_STREAM_READY) return;
        const pa_buffer_attr attr = buffer_attr(prompt);
        // The server answers later; nothing waits for it.
        if (pa_operation* op = pa_stream_set_buffer_attr(stream, &attr, nullptr, nullptr)) pa_operation_unref(op);
    }

    void close() {
        if (stream) {
            PulseConnection::Lock lock(*conn);
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_moved_callback(stream, nullptr, nullptr);
            {
                std::lock_guard watcher(watcher_mutex);
                on_lost = nullptr;
                on_moved = nullptr;
            }
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
        conn.reset();
    }
};

AudioStreamHandle open_pulse_stream(std::optional<int> device, int sample_rate, unsigned long frames_per_buffer,
                                    AudioBlockSink sink) {
    std::string source;  // empty: the server's default source
    if (device) {
        const SourceList list = query_sources();
        if (*device < 0 || static_cast<std::size_t>(*device) >= list.sources.size())
            throw std::runtime_error("Error opening input stream: no such input device");
        source = list.sources[static_cast<std::size_t>(*device)].name;
    }
    auto ps = std::make_shared<PulseStream>();
    ps->conn = shared_pulse_connection();
    ps->sink = std::move(sink);
    ps->block_frames = frames_per_buffer;
    ps->pending.reserve(frames_per_buffer);

    PulseConnection::Lock lock(*ps->conn);
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(sample_rate), 1};
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "production");
    ps->stream = pa_stream_new_with_proplist(ps->conn->context(), "Microphone", &format, nullptr, props);
    pa_proplist_free(props);
    if (!ps->stream)
        throw std::runtime_error(pa_text("Error opening input stream", pa_context_errno(ps->conn->context())));
    pa_stream_set_state_callback(ps->stream, &PulseStream::on_state, ps.get());
    pa_stream_set_read_callback(ps->stream, &PulseStream::on_read, ps.get());
    pa_stream_set_moved_callback(ps->stream, &PulseStream::on_moved_cb, ps.get());
    // Gathered to begin with: while only the pre-buffer listens, the stream
    // wakes about 8 times a second; a recording asks for each block (about
    // 31 times a second at 16 kHz).
    const pa_buffer_attr attr = ps->buffer_attr(false);
    // A chosen source must not be swapped for another behind our back: when
    // it goes away the stream fails and the recorder falls back knowingly.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                      (source.empty() ? 0 : PA_STREAM_DONT_MOVE));
    if (pa_stream_connect_record(ps->stream, source.empty() ? nullptr : source.c_str(), &attr, flags) < 0) {
        const int err = pa_context_errno(ps->conn->context());
        lock.release();
        ps->close();
        throw std::runtime_error(pa_text("Error opening input stream", err));
    }
    const bool settled = ps->conn->wait([&] {
        const pa_stream_state_t st = pa_stream_get_state(ps->stream);
        return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!settled || pa_stream_get_state(ps->stream) != PA_STREAM_READY) {
        const std::string msg = settled ? pa_text("Error opening input stream", pa_context_errno(ps->conn->context()))
                                        : std::string("Error opening input stream: the sound server does not answer");
        lock.release();
        ps->close();
        throw std::runtime_error(msg);
    }
    ps->note_device();
    lock.release();

    AudioStreamHandle handle;
    handle.close = [ps] { ps->close(); };
    handle.lost = [ps] { return ps->lost.load() || (ps->conn && ps->conn->broken()); };
    handle.watch_lost = [ps](std::function<void()> cb) { ps->watch(std::move(cb)); };
    handle.set_prompt = [ps](bool prompt) { ps->set_prompt(prompt); };
    handle.device = [ps] { return ps->device_now(); };
    handle.watch_moved = [ps](std::function<void(const std::string&)> cb) { ps->watch_moved(std::move(cb)); };
    return handle;
}

}  // namespace

AudioSystem pulse_system() {
    AudioSystem a;
    a.default_input_device = []() -> std::optional<int> {
        const SourceList list = query_sources();
        for (std::size_t i = 0; i < list.sources.size(); ++i)
            if (!list.default_name.empty() && list.sources[i].name == list.default_name) return static_cast<int>(i);
        return std::nullopt;
    };
    a.list_devices = [] { return query_sources().sources; };
    a.open_stream = &open_pulse_stream;
    a.server_missing = []() -> std::optional<std::string> {
        try {
            PulseConnection probe("Quindra server check");
        } catch (const NoServer&) {
            return std::string("No sound server is running (PulseAudio or PipeWire): Quindra needs one for the microphone");
        } catch (const std::exception&) {
        }
        return std::nullopt;
    };
    return a;
}

AudioSystem default_audio_system() { return pulse_system(); }

// Connecting to the server takes a few milliseconds and loads nothing
// beyond libpulse itself: nothing to prepare.
void prepare_audio_system_in_background() {}

}  // namespace quindra

// The sounds on Linux: each file is decoded once (libmpg123) and kept as
// 16-bit samples; a playback is one short playback stream on the process's
// sound-server connection, the one the microphone uses. The stream exists
// only while its sound plays, so between sounds the server mixes nothing of
// ours.
#include <mpg123.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "quindra_win/audio/pulse/pulse_connection.h"
#include "quindra_win/platform/beep.h"
#include "quindra_win/ui/sound.h"
#include "quindra_win/ui/sound_backend.h"

namespace quindra {

namespace {

struct Decoded {
    std::vector<std::int16_t> samples;  // interleaved
    long rate = 0;
    int channels = 0;
};

// Decodes the whole file; throws when it is not an MP3 that decodes to at
// least one sample.
std::shared_ptr<const Decoded> decode(const std::string& path) {
    int err = MPG123_OK;
    mpg123_handle* mh = mpg123_new(nullptr, &err);
    if (!mh) throw std::runtime_error("mpg123_new failed");
    struct Closer {
        mpg123_handle* h;
        bool opened = false;
        ~Closer() {
            if (opened) mpg123_close(h);
            mpg123_delete(h);
        }
    } closer{mh};
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    // Every rate the decoder offers, always as signed 16-bit samples.
    mpg123_format_none(mh);
    const long* rates = nullptr;
    std::size_t n_rates = 0;
    mpg123_rates(&rates, &n_rates);
    for (std::size_t i = 0; i < n_rates; ++i)
        mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mpg123_open(mh, path.c_str()) != MPG123_OK) throw std::runtime_error("cannot open the sound file");
    closer.opened = true;
    auto out = std::make_shared<Decoded>();
    int encoding = 0;
    if (mpg123_getformat(mh, &out->rate, &out->channels, &encoding) != MPG123_OK)
        throw std::runtime_error("not an MP3 file");
    unsigned char buf[16384];
    for (;;) {
        std::size_t done = 0;
        const int r = mpg123_read(mh, buf, sizeof buf, &done);
        const auto* s = reinterpret_cast<const std::int16_t*>(buf);
        out->samples.insert(out->samples.end(), s, s + done / sizeof(std::int16_t));
        if (r == MPG123_DONE) break;
        if (r == MPG123_NEW_FORMAT) {
            mpg123_getformat(mh, &out->rate, &out->channels, &encoding);
            continue;
        }
        if (r != MPG123_OK) throw std::runtime_error("the sound file does not decode");
    }
    if (out->samples.empty() || out->rate <= 0 || out->channels <= 0 || encoding != MPG123_ENC_SIGNED_16)
        throw std::runtime_error("the sound file holds no sound");
    return out;
}

// One playback stream. Its fields change with the connection's lock held.
struct Playback {
    std::shared_ptr<PulseConnection> conn;
    pa_stream* stream = nullptr;
    pa_operation* drain = nullptr;
    bool done = false;     // drained, failed or cut short
    bool counted = false;  // written to the server and not yet ended
};

// The player of the process: `lock` covers the decoded sounds, the current
// playback and the flag, so a playback's start never interleaves with
// another's (a new sound cuts the one playing short). Never destroyed:
// playbacks run on workers that outlive everything.
struct Player {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<const Decoded>> decoded;
    std::shared_ptr<Playback> current;
    bool stopped = false;
    std::atomic<int> playing_streams{0};
};

Player& player() {
    static auto* p = new Player;
    return *p;
}

// With the connection's lock held: the stream goes, and its waiter wakes.
void end_playback(Playback& pb) {
    if (pb.drain) {
        if (pa_operation_get_state(pb.drain) == PA_OPERATION_RUNNING) pa_operation_cancel(pb.drain);
        pa_operation_unref(pb.drain);
        pb.drain = nullptr;
    }
    if (pb.stream) {
        pa_stream_set_state_callback(pb.stream, nullptr, nullptr);
        pa_stream_disconnect(pb.stream);
        pa_stream_unref(pb.stream);
        pb.stream = nullptr;
    }
    if (pb.counted) --player().playing_streams;
    pb.counted = false;
    pb.done = true;
    pb.conn->signal();
}

void on_stream_state(pa_stream* s, void* user) {
    auto* pb = static_cast<Playback*>(user);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pb->done = true;
    pb->conn->signal();
}

void on_drained(pa_stream*, int, void* user) {
    auto* pb = static_cast<Playback*>(user);
    pb->done = true;
    pb->conn->signal();
}

// Under the player's lock: connects a stream for the sound, writes all of
// it and has the server play it to the end. Throws when the server cannot
// play it.
std::shared_ptr<Playback> start_playback(const Decoded& d) {
    auto pb = std::make_shared<Playback>();
    pb->conn = shared_pulse_connection();
    PulseConnection& conn = *pb->conn;
    PulseConnection::Lock lock(conn);
    const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<std::uint32_t>(d.rate),
                              static_cast<std::uint8_t>(d.channels)};
    if (!pa_sample_spec_valid(&spec)) throw std::runtime_error("the sound's format cannot be played");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "event");
    pb->stream = pa_stream_new_with_proplist(conn.context(), "Sound", &spec, nullptr, props);
    pa_proplist_free(props);
    if (!pb->stream) throw std::runtime_error(pa_text("Error playing a sound", pa_context_errno(conn.context())));
    pa_stream_set_state_callback(pb->stream, &on_stream_state, pb.get());
    const std::size_t bytes = d.samples.size() * sizeof(std::int16_t);
    // The whole sound fits the server's buffer: it is written at once, and
    // that write fills the pre-buffer, so it plays at once.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(bytes);
    attr.prebuf = static_cast<std::uint32_t>(bytes);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    auto fail = [&](const std::string& msg) {
        end_playback(*pb);
        throw std::runtime_error(msg);
    };
    if (pa_stream_connect_playback(pb->stream, nullptr, &attr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0)
        fail(pa_text("Error playing a sound", pa_context_errno(conn.context())));
    const bool ready = conn.wait([&] {
        const pa_stream_state_t st = pa_stream_get_state(pb->stream);
        return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!ready || pa_stream_get_state(pb->stream) != PA_STREAM_READY)
        fail("Error playing a sound: the sound server does not take the stream");
    if (pa_stream_write(pb->stream, d.samples.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
        fail(pa_text("Error playing a sound", pa_context_errno(conn.context())));
    pb->drain = pa_stream_drain(pb->stream, &on_drained, pb.get());
    if (!pb->drain) fail(pa_text("Error playing a sound", pa_context_errno(conn.context())));
    pb->counted = true;
    ++player().playing_streams;
    return pb;
}

// Waits until the server has played the sound out (the drain's answer), or
// it failed or was cut short. The answer comes after the sink's latency,
// which can be long (the null sink's is 2 s), so the bound is the sound's
// length and a generous margin. Ending the stream sooner would lose the
// sound on such a sink: it pulls samples only as it renders them.
constexpr pa_usec_t PLAYED_MARGIN_US = PULSE_SERVER_TIMEOUT_US + 1000 * PA_USEC_PER_MSEC;

void wait_played(Playback& pb, const Decoded& d) {
    const pa_usec_t length_us =
        static_cast<pa_usec_t>(d.samples.size() / static_cast<std::size_t>(d.channels)) * PA_USEC_PER_SEC /
        static_cast<pa_usec_t>(d.rate);
    PulseConnection::Lock lock(*pb.conn);
    pb.conn->wait([&] { return pb.done; }, length_us + PLAYED_MARGIN_US);
}

}  // namespace

void sound_backend::play(const std::string& path) {
    Player& p = player();
    std::shared_ptr<Playback> pb;
    std::shared_ptr<const Decoded> d;
    try {
        {
            std::lock_guard lock(p.lock);
            if (p.stopped) return;
            auto it = p.decoded.find(path);
            if (it == p.decoded.end()) it = p.decoded.emplace(path, decode(path)).first;
            d = it->second;
            if (p.current) {
                PulseConnection::Lock cl(*p.current->conn);
                end_playback(*p.current);
            }
            p.current.reset();
            pb = start_playback(*d);
            p.current = pb;
        }
        wait_played(*pb, *d);
    } catch (...) {
        platform::beep();  // never throws; a bell that fails is ignored
    }
    if (pb) {
        std::lock_guard lock(p.lock);
        {
            PulseConnection::Lock cl(*pb->conn);
            end_playback(*pb);
        }
        if (p.current == pb) p.current.reset();
    }
}

void stop_sounds() {
    Player& p = player();
    {
        std::lock_guard lock(p.lock);
        if (p.stopped) return;
        p.stopped = true;
        if (p.current) {
            PulseConnection::Lock cl(*p.current->conn);
            end_playback(*p.current);
        }
        p.current.reset();
    }
    _wait_for_sounds(std::chrono::milliseconds(500));
}

bool _sound_playing() { return player().playing_streams.load() > 0; }

}  // namespace quindra

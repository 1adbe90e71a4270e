// The recorder on a real input stream (the sound server's client library;
// PortAudio in one test) reading the harness's virtual
// microphone (PulseAudio null sink "micfeed", its monitor the default
// source), fed with espeak-ng speech through paplay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "../core/audio_test_speech.h"
#include "quindra_win/audio/pulse/pulse_connection.h"
#include "quindra_win/audio/recorder.h"
#include "quindra_win/ui/sound.h"

extern char** environ;

using namespace quindra;
using namespace std::chrono_literals;
namespace at = quindra::audio_test;

namespace {

const char* const SENTENCE = "Please record this sentence for the microphone test";

// paplay into the virtual microphone, in the background.
struct Player {
    pid_t pid = -1;
    explicit Player(const std::filesystem::path& wav) {
        std::string file = wav.string();
        const char* argv[] = {"paplay", "-d", "micfeed", file.c_str(), nullptr};
        if (posix_spawnp(&pid, "paplay", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
    }
    void wait() {
        if (pid > 0) waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~Player() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

double rms(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += double(x) * x;
    return v.empty() ? 0.0 : std::sqrt(s / double(v.size()));
}

class RecorderStream : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under tests/harness/desktop";
        vad_ = new SileroVAD(QUINDRA_MODEL_PATH, 0.5);
    }
    static void TearDownTestSuite() { delete vad_; }
    void SetUp() override { vad_->threshold = 0.5; }

    // A recorder whose stream is running and delivering.
    std::unique_ptr<VADRecorder> listening(RecorderOptions opts = {}) {
        auto rec = std::make_unique<VADRecorder>(*vad_, 1500, [this](const AudioClip& c) { clips.push_back(c); },
                                                 [this](double l) { ++levels; last_level = l; }, std::move(opts));
        rec->start_listening();
        EXPECT_TRUE(wait_until([&] { return rec->callback_count() >= 3; }, 5s)) << "no callbacks from the stream";
        return rec;
    }

    static SileroVAD* vad_;
    std::vector<AudioClip> clips;
    std::atomic<int> levels{0};
    std::atomic<double> last_level{0};
};
SileroVAD* RecorderStream::vad_ = nullptr;

TEST_F(RecorderStream, PreBufferHoldsExactly31BlocksOf512) {
    auto rec = listening();
    ASSERT_TRUE(wait_until([&] { return rec->callback_count() >= 40; }, 5s));
    EXPECT_EQ(rec->pre_buffer_blocks(), 31u);
    EXPECT_EQ(rec->pre_buffer_sample_count(), 15872u);
    for (const auto& b : rec->pre_buffer_snapshot()) EXPECT_EQ(b->size(), 512u);
    EXPECT_EQ(levels, 0) << "no level reports while only listening";
}

TEST_F(RecorderStream, SpeechFromBeforeStartIsInTheClipAndItsWavCarriesTheFedAudio) {
    const auto wav = at::speech_wav("stream-speech", SENTENCE);
    const auto fed_pcm = at::read_pcm16(wav);
    const auto fed = at::to_float(fed_pcm);
    std::size_t onset = 0;
    while (onset < fed.size() && std::fabs(fed[onset]) < 0.02f) ++onset;
    ASSERT_LT(onset + 8000, fed.size());

    auto rec = listening();
    Player player(wav);
    // Speech has reached the stream: let 300 ms more of it pass, then start.
    ASSERT_TRUE(wait_until([&] {
        auto pre = rec->pre_buffer_snapshot();
        return !pre.empty() && rms(*pre.back()) > 0.01;
    }, 5s)) << "the fed speech never arrived";
    std::this_thread::sleep_for(300ms);
    rec->start();
    const std::size_t seed_samples = rec->clip_blocks() * 512;
    player.wait();
    std::this_thread::sleep_for(300ms);
    const auto clip = rec->stop();
    ASSERT_TRUE(clip);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_GT(levels, 30);

    // Where the speech's onset sits in the clip.
    const std::vector<float> needle(fed.begin() + long(onset), fed.begin() + long(onset) + 8000);
    const auto m = at::best_alignment(clip->samples(), needle, 4000);
    ASSERT_GT(m.score, 0.999) << "speech not found in the clip";
    EXPECT_LT(std::size_t(m.offset), seed_samples) << "the onset came from the pre-buffer, before start";

    // Everything fed from the onset on is in the clip, sample for sample.
    const long base = m.offset - long(onset);
    std::size_t compared = 0, differing = 0;
    for (std::size_t i = onset; i < fed.size(); ++i) {
        const long j = base + long(i);
        if (j < 0 || std::size_t(j) >= clip->size()) break;
        ++compared;
        differing += std::fabs((*clip)[std::size_t(j)] - fed[i]) > 1e-6f;
    }
    EXPECT_GT(compared, fed.size() - onset - 512);
    EXPECT_EQ(differing, 0u);

    // The WAV, decoded, holds the same audio to within the 32767 scale.
    const std::string bytes = _audio_to_wav(*clip);
    const auto out = at::temp_dir() / "clip.wav";
    std::ofstream(out, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    const auto decoded = at::read_pcm16(out);
    ASSERT_EQ(decoded.size(), clip->size());
    std::size_t off_by_more = 0;
    for (std::size_t i = onset; i < onset + compared; ++i)
        off_by_more += std::abs(int(decoded[std::size_t(base + long(i))]) - int(fed_pcm[i])) > 1;
    EXPECT_EQ(off_by_more, 0u);
}

TEST_F(RecorderStream, ShortPressGivesSeedPlusAboutOneSecond) {
    auto rec = listening();
    ASSERT_TRUE(wait_until([&] { return rec->callback_count() >= 40; }, 5s));
    const auto t0 = std::chrono::steady_clock::now();
    rec->start();
    std::this_thread::sleep_for(200ms);
    const auto clip = rec->stop();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1000ms);
    ASSERT_TRUE(clip);
    const long after_seed = long(clip->size()) - 15872;
    EXPECT_NEAR(double(after_seed) / 16000.0, 1.0, 0.15) << clip->size() << " samples";
    // A second stop has nothing left to deliver: no clip, no completion.
    const std::size_t delivered = clips.size();
    EXPECT_FALSE(rec->stop());
    EXPECT_EQ(clips.size(), delivered);
    EXPECT_TRUE(rec->stream_open()) << "reopened after stop";
    EXPECT_TRUE(wait_until([&] { return rec->pre_buffer_blocks() >= 5; }, 3s)) << "the reopened stream delivers";
}

TEST_F(RecorderStream, CapStopsTheClipFromGrowingAndStopDeliversIt) {
    // The default 60 s cap (1875 blocks) is checked block by block in the unit
    // tests; here the same cap at 2 s on the real stream.
    RecorderOptions opts;
    opts.max_duration_seconds = 2;
    auto rec = listening(opts);
    ASSERT_TRUE(wait_until([&] { return rec->callback_count() >= 40; }, 5s));
    rec->start();
    const std::size_t seed = rec->clip_blocks();
    ASSERT_TRUE(wait_until([&] { return !rec->is_recording; }, 5s));
    const int levels_at_cap = levels;
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(levels, levels_at_cap) << "no level reports once capped";
    EXPECT_EQ(levels_at_cap, 63);
    EXPECT_EQ(rec->clip_blocks(), seed + 63) << "32000 samples are reached by the 63rd block";
    EXPECT_TRUE(rec->stream_open());
    const auto clip = rec->stop();
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->size(), (seed + 63) * 512);
    EXPECT_EQ(clips.size(), 1u);
}

TEST_F(RecorderStream, AutoStopsAfterRealSpeechFollowedBySilence) {
    RecorderOptions opts;
    opts.auto_stop = true;
    auto rec = listening(opts);
    rec->start();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(rec->recording_active()) << "silence before speech does not end it";
    EXPECT_FALSE(rec->has_speech_started);
    Player player(at::speech_wav("stream-speech", SENTENCE));
    player.wait();
    const auto played = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return !rec->recording_active(); }, 6s)) << "never auto-stopped";
    EXPECT_GT(std::chrono::steady_clock::now() - played, 1000ms);
    EXPECT_TRUE(rec->has_speech_started);
    EXPECT_GE(rec->silence_samples, 24000);
    const auto clip = rec->check_and_stop_if_done();
    ASSERT_TRUE(clip);
    EXPECT_EQ(clips.size(), 1u);
}

// Callbacks that stop arriving without an error (the sound server stops
// delivering: here its sink is suspended) are noticed by the watchdog, which
// reopens the stream; the recording in progress goes on in the new stream.
TEST_F(RecorderStream, WatchdogReopensAStreamWhoseCallbacksStopped) {
    RecorderOptions opts;
    opts.callback_gap_timeout = 300ms;
    auto rec = listening(opts);
    rec->start();
    ASSERT_TRUE(wait_until([&] { return rec->clip_blocks() >= 40; }, 5s));
    rec->check_stream_health();
    ASSERT_EQ(at::run_status("pactl suspend-sink micfeed 1"), 0);
    struct Resume {
        ~Resume() { at::run_status("pactl suspend-sink micfeed 0"); }
    } resume;
    std::this_thread::sleep_for(200ms);
    const auto stalled_at = rec->callback_count();
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(rec->callback_count(), stalled_at) << "callbacks did not stop";

    ::testing::internal::CaptureStdout();
    rec->check_stream_health();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, ::testing::StartsWith("[Audio] No audio from the input stream for "));
    EXPECT_TRUE(rec->stream_open());
    EXPECT_TRUE(rec->is_recording) << "the recording survives the reopen";
    const auto blocks_before = rec->clip_blocks();

    ASSERT_EQ(at::run_status("pactl suspend-sink micfeed 0"), 0);
    EXPECT_TRUE(wait_until([&] { return rec->clip_blocks() >= blocks_before + 10; }, 5s))
        << "the reopened stream does not deliver";
    rec->check_stream_health();
    EXPECT_TRUE(rec->recording_active());
    const auto clip = rec->stop();
    ASSERT_TRUE(clip);
    EXPECT_GE(clip->size(), (blocks_before + 10) * 512);
}

// A sound server of this test's own, on a socket of its own, started and
// ended as the test needs.
struct PrivateServer {
    std::filesystem::path dir;
    pid_t pid = -1;
    std::string address() const { return "unix:" + (dir / "native").string(); }
    explicit PrivateServer(const std::string& name) : dir(at::temp_dir() / name) {
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "default.pa")
            << "load-module module-native-protocol-unix socket=" << (dir / "native").string() << " auth-anonymous=1\n"
            << "load-module module-null-sink sink_name=feed rate=16000 channels=1 format=float32le\n"
            << "set-default-source feed.monitor\n";
    }
    void start() {
        const std::string cfg = (dir / "default.pa").string(), runtime = "PULSE_RUNTIME_PATH=" + dir.string(),
                          state = "PULSE_STATE_PATH=" + dir.string();
        std::vector<std::string> env_s{runtime, state, "HOME=" + dir.string()};
        std::vector<char*> env;
        for (auto& e : env_s) env.push_back(e.data());
        env.push_back(nullptr);
        const char* argv[] = {"pulseaudio", "-n", "-F", cfg.c_str(), "--exit-idle-time=-1", "--daemonize=no",
                              "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr", "--log-level=0",
                              nullptr};
        ASSERT_EQ(posix_spawnp(&pid, "pulseaudio", nullptr, nullptr, const_cast<char**>(argv), env.data()), 0);
        ASSERT_TRUE(wait_until([&] { return at::run_status("env PULSE_SERVER=" + address() + " pactl info >/dev/null 2>&1") == 0; }, 10s))
            << "the private sound server did not start";
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~PrivateServer() { stop(); }
};

// The server goes away and comes back (a restart): the stream ends, the
// watchdog's thread fails to reopen it while there is no server, logging
// that once, and reopens it once the server is back. The watchdog has no
// idle tick to speak of here (an hour): the stream's own notice of its end
// and the retry times drive it.
TEST_F(RecorderStream, StreamComesBackAfterTheSoundServerRestarts) {
    PrivateServer server("restart-server");
    server.start();
    const std::string harness_server = std::getenv("PULSE_SERVER");
    setenv("PULSE_SERVER", server.address().c_str(), 1);
    struct Restore {
        std::string v;
        ~Restore() { setenv("PULSE_SERVER", v.c_str(), 1); }
    } restore{harness_server};

    RecorderOptions opts;
    opts.callback_gap_timeout = 300ms;
    opts.reopen_retry_first = 100ms;
    opts.reopen_retry_max = 400ms;
    auto rec = listening(opts);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    rec->start_watchdog(std::chrono::hours(1));
    server.stop();
    std::this_thread::sleep_for(1500ms);
    const auto before = rec->callback_count();
    EXPECT_FALSE(rec->stream_open()) << "no server, no stream";
    server.start();
    EXPECT_TRUE(wait_until([&] { return rec->callback_count() >= before + 20; }, 10s)) << "never delivered again";
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, ::testing::HasSubstr("[Audio] Input stream reopened"));
    EXPECT_EQ(err.find("[Error] [Audio] reopening"), err.rfind("[Error] [Audio] reopening"))
        << "logged once: " << err;
    for (const auto& b : rec->pre_buffer_snapshot()) EXPECT_EQ(b->size(), 512u);
    rec.reset();
}

std::string command_output(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

// Clients of this process on the sound server, as it lists them.
int own_clients() {
    const std::string out = command_output("pactl list clients");
    const std::string mine = "application.process.id = \"" + std::to_string(getpid()) + "\"";
    int n = 0;
    for (std::size_t at = out.find(mine); at != std::string::npos; at = out.find(mine, at + 1)) ++n;
    return n;
}

// Device queries, the stream and its reopening after each recording, and
// the sounds all go over one connection: a dictation opens none.
TEST_F(RecorderStream, OneConnectionServesQueriesStreamsAndSounds) {
    auto rec = listening();
    const int made = _pulse_connections_made();
    EXPECT_EQ(own_clients(), 1);
    for (int i = 0; i < 3; ++i) {
        rec->refresh_input_devices();
        rec->start();
        play_sound(QUINDRA_ASSETS_SRC "/sound_start.mp3");
        rec->stop();
        play_sound(QUINDRA_ASSETS_SRC "/sound_stop.mp3");
        ASSERT_TRUE(wait_until([&] { return rec->callback_count() >= 3; }, 5s));
    }
    ASSERT_TRUE(_wait_for_sounds(10s));
    EXPECT_EQ(_pulse_connections_made(), made) << "no new connection for a recording, a query or a sound";
    EXPECT_EQ(own_clients(), 1);
    EXPECT_EQ(clips.size(), 3u);
}

// The sound server gathers several blocks before it wakes a stream that only
// fills the pre-buffer, and sends each block as it comes once asked to (a
// recording); the blocks are whole either way. A block that comes more than
// 8 ms after the one before it begins a new burst, that is, a wake-up. (A
// source of the test's own: the server runs a source as often as its most
// hurried reader asks, and the desktop keeps one on the virtual microphone.)
TEST_F(RecorderStream, TheServerGathersBlocksUntilTheStreamIsPrompt) {
    const std::string module =
        command_output("pactl load-module module-null-sink sink_name=quindra_gather 2>/dev/null");
    ASSERT_FALSE(module.empty());
    struct Unload {
        std::string module;
        ~Unload() { command_output("pactl unload-module " + module); }
    } unload{module.substr(0, module.find('\n'))};
    // Something plays into it (silence, unhurried), so its monitor runs.
    struct Feed {
        pid_t pid = -1;
        Feed() {
            const char* argv[] = {"sh", "-c", "exec pacat -d quindra_gather --raw --latency-msec=1000 </dev/zero",
                                  nullptr};
            if (posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
        }
        ~Feed() {
            if (pid > 0) {
                kill(pid, SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
    } feed;
    ASSERT_GT(feed.pid, 0);
    const AudioSystem pulse = pulse_system();
    const auto devices = pulse.list_devices();
    const auto it = std::find_if(devices.begin(), devices.end(),
                                 [](const AudioDeviceInfo& d) { return d.id == "quindra_gather.monitor"; });
    ASSERT_NE(it, devices.end());
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    std::vector<unsigned long> sizes;
    AudioStreamHandle stream = pulse.open_stream(
        static_cast<int>(it - devices.begin()), 16000, 512, [&](const float*, unsigned long frames) {
            std::lock_guard lock(m);
            arrivals.push_back(std::chrono::steady_clock::now());
            sizes.push_back(frames);
        });
    ASSERT_TRUE(stream.set_prompt);
    auto bursts_over = [&](std::chrono::milliseconds span) {
        {
            std::lock_guard lock(m);
            arrivals.clear();
        }
        std::this_thread::sleep_for(span);
        std::lock_guard lock(m);
        std::size_t bursts = 0;
        for (std::size_t i = 0; i < arrivals.size(); ++i)
            if (i == 0 || arrivals[i] - arrivals[i - 1] > 8ms) ++bursts;
        return std::make_pair(arrivals.size(), bursts);
    };
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard lock(m);
            return sizes.size() >= 8;
        },
        5s));
    const auto [gathered_blocks, gathered_bursts] = bursts_over(1500ms);
    stream.set_prompt(true);
    std::this_thread::sleep_for(300ms);
    const auto [prompt_blocks, prompt_bursts] = bursts_over(1500ms);
    stream.close();
    EXPECT_GE(gathered_blocks, 30u);
    EXPECT_LE(gathered_bursts * 2, gathered_blocks) << "blocks come a few at a time";
    EXPECT_GE(prompt_blocks, 30u);
    EXPECT_GT(prompt_bursts * 2, prompt_blocks) << "each block as it comes";
    for (unsigned long n : sizes) EXPECT_EQ(n, 512u);
}

TEST_F(RecorderStream, PortAudioListsAnInputDevice) {
    const AudioSystem pa = portaudio_system();
    EXPECT_TRUE(pa.default_input_device());
    const auto devices = pa.list_devices();
    EXPECT_TRUE(std::any_of(devices.begin(), devices.end(), [](auto& d) { return d.max_input_channels > 0; }));
}

// Runs this program again, alone, against a sound server that does not
// exist (the machine has no sound card): opening fails with "No input audio
// device found", as start-up on a machine without a microphone does, and nothing of ALSA's or JACK's
// probing reaches standard error.
TEST(RecorderNoServer, OpeningFailsQuietlyWithAnError) {
    const auto err = at::temp_dir() / "child.err";
    const auto out = at::temp_dir() / "child.out";
    const std::string cmd = "env PULSE_SERVER=unix:/nonexistent/quindra QUINDRA_RECORDER_CHILD=1 /proc/" +
                            std::to_string(getpid()) + "/exe --gtest_filter=RecorderNoServerChild.* >'" +
                            out.string() + "' 2>'" + err.string() + "'";
    const int rc = std::system(cmd.c_str());
    std::ifstream e(err), o(out);
    const std::string err_text((std::istreambuf_iterator<char>(e)), {});
    const std::string out_text((std::istreambuf_iterator<char>(o)), {});
    EXPECT_EQ(rc, 0) << out_text << err_text;
    EXPECT_EQ(err_text, "") << "noise on standard error";
    EXPECT_THAT(out_text, ::testing::HasSubstr("[  PASSED  ] 1 test"));
}

TEST(RecorderNoServerChild, StartListeningThrows) {
    if (!std::getenv("QUINDRA_RECORDER_CHILD")) GTEST_SKIP() << "runs only as the child of RecorderNoServer";
    SileroVAD vad(QUINDRA_MODEL_PATH);
    VADRecorder rec(vad);
    try {
        rec.start_listening();
        ADD_FAILURE() << "opened a stream with no sound server";
    } catch (const std::runtime_error& e) {
        // No device at all, and the reason in plain words: no server.
        EXPECT_STREQ(e.what(), "No sound server is running (PulseAudio or PipeWire): Quindra needs one for the microphone");
    }
    EXPECT_FALSE(rec.stream_open());
}

}  // namespace

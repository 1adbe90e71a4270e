// The recorder's logic over a scripted audio system: blocks are pushed through
// the stream's own callback path, the detector is the real model (its verdict
// steered with the threshold: below 0 every block is speech, 1 and above none).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "quindra_win/audio/recorder.h"

using namespace quindra;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

constexpr double ALWAYS = -1.0, NEVER = 2.0;

// A scripted audio system: records what the recorder asks of it and hands
// the test the sink of the open stream.
struct FakeAudio {
    std::optional<int> default_device = 0;
    std::vector<AudioDeviceInfo> devices{{"default", 2}};
    std::atomic<bool> fail_open{false};
    std::vector<std::string> events;               // "open:<dev>", "close"
    std::vector<std::optional<int>> opened;
    std::vector<std::chrono::steady_clock::time_point> open_tries;  // failed ones too
    AudioBlockSink sink;                           // of the newest stream
    std::function<void()> on_close;                // runs inside close
    std::shared_ptr<std::atomic<bool>> lost;       // of the newest stream
    std::mutex watch_mutex;
    std::function<void()> tell_lost;               // the recorder's, for the newest stream
    std::vector<std::string> timing;               // "<stream number>:prompt" / ":gathered"
    std::string device_id = "default";             // what a new stream records from
    std::shared_ptr<std::string> now_on;           // what the newest stream records from
    std::function<void(const std::string&)> tell_moved;  // the recorder's, for the newest stream

    AudioSystem system() {
        AudioSystem a;
        a.default_input_device = [this] { return default_device; };
        a.list_devices = [this] { return devices; };
        a.open_stream = [this](std::optional<int> dev, int rate, unsigned long frames, AudioBlockSink s) {
            EXPECT_EQ(rate, 16000);
            EXPECT_EQ(frames, 512u);
            open_tries.push_back(std::chrono::steady_clock::now());
            if (fail_open) throw std::runtime_error("Error opening input stream: Device unavailable");
            events.push_back("open:" + (dev ? std::to_string(*dev) : std::string("default")));
            opened.push_back(dev);
            sink = std::move(s);
            std::lock_guard lock(watch_mutex);
            lost = std::make_shared<std::atomic<bool>>(false);
            tell_lost = nullptr;
            tell_moved = nullptr;
            now_on = std::make_shared<std::string>(device_id);
            return AudioStreamHandle{[this] {
                                         if (on_close) on_close();
                                         events.push_back("close");
                                     },
                                     [l = lost] { return l->load(); },
                                     [this](std::function<void()> tell) {
                                         std::lock_guard lock(watch_mutex);
                                         tell_lost = std::move(tell);
                                     },
                                     [this, n = opened.size()](bool prompt) {
                                         timing.push_back(std::to_string(n) + (prompt ? ":prompt" : ":gathered"));
                                     },
                                     [this, d = now_on] {
                                         std::lock_guard lock(watch_mutex);
                                         return *d;
                                     },
                                     [this](std::function<void(const std::string&)> tell) {
                                         std::lock_guard lock(watch_mutex);
                                         tell_moved = std::move(tell);
                                     }};
        };
        return a;
    }
    // The newest stream ends, as an unplugged device's does, and says so.
    void lose() {
        std::function<void()> tell;
        {
            std::lock_guard lock(watch_mutex);
            lost->store(true);
            tell = tell_lost;
        }
        if (tell) tell();
    }
    // The audio system moves the newest stream to device `id` (its own
    // went away), as the sound server does with a stream on its default.
    void move_to(const std::string& id) {
        std::function<void(const std::string&)> tell;
        {
            std::lock_guard lock(watch_mutex);
            *now_on = id;
            tell = tell_moved;
        }
        if (tell) tell(id);
    }
    void feed(const std::vector<float>& block, int times = 1) {
        for (int i = 0; i < times; ++i) sink(block.data(), block.size());
    }
};

std::vector<float> constant(float v, std::size_t n = 512) { return std::vector<float>(n, v); }

class AudioRecorderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vad_ = new SileroVAD(QUINDRA_MODEL_PATH, 0.5); }
    static void TearDownTestSuite() { delete vad_; }
    void SetUp() override { vad_->threshold = NEVER; }

    std::unique_ptr<VADRecorder> make(RecorderOptions opts = {}, std::int64_t silence_ms = 1500) {
        opts.audio = audio.system();
        return std::make_unique<VADRecorder>(*vad_, silence_ms, [this](const AudioClip& c) { clips.push_back(c); },
                                             [this](double l) { levels.push_back(l); }, std::move(opts));
    }

    static SileroVAD* vad_;
    FakeAudio audio;
    std::vector<AudioClip> clips;
    std::vector<double> levels;
};
SileroVAD* AudioRecorderTest::vad_ = nullptr;

TEST_F(AudioRecorderTest, PreBufferKeepsTheLastSecondInWholeBlocks) {
    struct Case {
        std::vector<std::size_t> sizes;
        std::size_t blocks, samples;
    };
    const Case cases[] = {
        {std::vector<std::size_t>(40, 512), 31, 15872},
        {std::vector<std::size_t>(31, 512), 31, 15872},
        {std::vector<std::size_t>(10, 512), 10, 5120},
        {{512, 512, 16001}, 0, 0},               // one long block empties it, itself included
        {{16000}, 1, 16000},
        {{16000, 1}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sizes.size());
        auto rec = make();
        rec->start_listening();
        for (std::size_t n : c.sizes) audio.feed(constant(0.1f, n));
        EXPECT_EQ(rec->pre_buffer_blocks(), c.blocks);
        EXPECT_EQ(rec->pre_buffer_sample_count(), c.samples);
    }
    EXPECT_TRUE(levels.empty()) << "no level while only listening";
}

TEST_F(AudioRecorderTest, ClipIsSeedFollowedByRecordedBlocksSharedNotCopied) {
    auto rec = make();
    rec->start_listening();
    for (int i = 0; i < 35; ++i) audio.feed(constant(float(i) / 100.0f));
    const auto seed = rec->pre_buffer_snapshot();
    ASSERT_EQ(seed.size(), 31u);
    rec->start();
    ASSERT_EQ(rec->audio_buffer.size(), 31u);
    for (std::size_t i = 0; i < seed.size(); ++i) EXPECT_EQ(rec->audio_buffer[i].get(), seed[i].get());
    for (int i = 0; i < 5; ++i) audio.feed(constant(0.5f + float(i) / 100.0f));
    // The newest block sits in both lists as one object.
    EXPECT_EQ(rec->audio_buffer.back().get(), rec->pre_buffer_snapshot().back().get());
    EXPECT_EQ(rec->total_samples, 5 * 512);

    audio.events.clear();
    const auto clip = rec->stop();
    ASSERT_TRUE(clip);
    ASSERT_EQ(clip->size(), 36u * 512);
    EXPECT_FLOAT_EQ((*clip)[0], 0.04f);          // blocks 4..34 were the seed
    EXPECT_FLOAT_EQ((*clip)[31 * 512], 0.5f);
    EXPECT_FLOAT_EQ(clip->back(), 0.54f);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0], *clip);
    EXPECT_EQ(audio.events, (std::vector<std::string>{"close", "open:default"}));
    EXPECT_FALSE(rec->is_recording);
    EXPECT_EQ(levels.size(), 5u);

    // Neither buffer is cleared: a recording started soon after begins with
    // the end of the previous one, then what the reopened stream brought.
    audio.feed(constant(0.7f), 5);
    rec->start();
    ASSERT_EQ(rec->audio_buffer.size(), 31u);
    EXPECT_FLOAT_EQ((*rec->audio_buffer[25])[0], 0.54f);
    EXPECT_FLOAT_EQ((*rec->audio_buffer[26])[0], 0.7f);
    EXPECT_FLOAT_EQ((*rec->audio_buffer[0])[0], 0.14f);
}

TEST_F(AudioRecorderTest, StopWithNothingCollectedDeliversNothingAndReopens) {
    auto rec = make();
    rec->start();                                   // opens the stream itself
    EXPECT_EQ(audio.events, (std::vector<std::string>{"open:default"}));
    EXPECT_FALSE(rec->stop());
    EXPECT_TRUE(clips.empty());
    EXPECT_EQ(audio.events, (std::vector<std::string>{"open:default", "close", "open:default"}));
    EXPECT_TRUE(rec->stream_open());
}

TEST_F(AudioRecorderTest, ShortPressStillRecordsOneSecond) {
    auto rec = make();
    rec->start_listening();
    std::atomic<bool> run{true};
    // A stand-in stream delivering a block every 32 ms on its own thread.
    std::thread feeder([&] {
        const auto block = constant(0.2f);
        auto next = std::chrono::steady_clock::now();
        while (run) {
            audio.feed(block);
            next += 32ms;
            std::this_thread::sleep_until(next);
        }
    });
    std::this_thread::sleep_for(300ms);
    const auto seed = rec->pre_buffer_blocks();
    const auto t0 = std::chrono::steady_clock::now();
    rec->start();
    std::this_thread::sleep_for(200ms);
    const auto clip = rec->stop();
    const auto took = std::chrono::steady_clock::now() - t0;
    run = false;
    feeder.join();
    EXPECT_GE(took, 1000ms);
    ASSERT_TRUE(clip);
    const double after_start = double(clip->size()) / 512.0 - double(seed);
    EXPECT_NEAR(after_start, 1000.0 / 32.0, 4.0) << "blocks after start";
}

// The detector loads when a recording starts; the blocks that came before
// it was ready are judged, in order, once it is, so its verdicts (auto-stop,
// pauses) cover the whole recording. A detector that does not load leaves
// the recording going on, judged by nothing, and says why.
TEST_F(AudioRecorderTest, BlocksBeforeTheDetectorIsReadyAreJudgedOnceItIs) {
    vad_->threshold = ALWAYS;
    vad_->unload();
    auto rec = make();
    std::vector<std::string> failures;
    rec->on_detector_failure = [&](const std::string& why) { failures.push_back(why); };
    rec->start_listening();
    audio.feed(constant(0.1f), 3);
    rec->start();
    audio.feed(constant(0.1f), 4);  // most likely before the load has ended
    for (int i = 0; i < 500 && !vad_->ready(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(vad_->ready());
    audio.feed(constant(0.1f));
    EXPECT_EQ(rec->judged_blocks(), 5u) << "every block since start, once";
    EXPECT_TRUE(rec->has_speech_started);
    rec->cancel();
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(vad_->ready()) << "kept for the next recording";
}

TEST_F(AudioRecorderTest, CapStopsTheClipAt1875BlocksAndStopDeliversIt) {
    auto rec = make();
    int limit_told = 0;
    rec->on_limit = [&] { ++limit_told; };
    rec->start_listening();
    audio.feed(constant(0.05f), 40);
    EXPECT_EQ(MAX_RECORDING_SECONDS, 900) << "a dictation's own limit";
    rec->start(RecordingPlan{60, false});  // a single clip's cap
    EXPECT_EQ(rec->limit_samples(), 960000);
    audio.feed(constant(0.05f), 1874);
    EXPECT_TRUE(rec->is_recording);
    EXPECT_TRUE(rec->recording_active());
    audio.feed(constant(0.05f));                  // the 1875th reaches the cap and stays in the clip
    EXPECT_FALSE(rec->is_recording);
    EXPECT_FALSE(rec->recording_active());
    const auto levels_at_cap = levels.size();
    audio.feed(constant(0.05f), 20);              // capped: pre-buffer only
    EXPECT_EQ(levels.size(), levels_at_cap);
    EXPECT_EQ(levels_at_cap, 1875u);
    EXPECT_EQ(rec->total_samples, 960000);
    EXPECT_EQ(rec->recorded_samples(), 960000);
    EXPECT_EQ(rec->clip_blocks(), 31u + 1875u);
    EXPECT_EQ(limit_told, 1) << "told once, at the block that reached the cap";

    const auto clip = rec->check_and_stop_if_done();
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->size(), 975872u);
    EXPECT_EQ(clips.size(), 1u);
}

// A segmented recording (segments of more than 2 s cut at a pause of 400 ms,
// at most 4 s): each cut falls in a pause or, with none, after the quietest
// block of the last second; every block reaches exactly one segment, in
// order, the pre-buffer leading the first; stop() delivers the last.
TEST_F(AudioRecorderTest, SegmentsAreCutAtPausesAndNothingIsLostOrRepeated) {
    RecorderOptions opts;
    opts.segment_min_seconds = 2;   // more than 62.5 blocks
    opts.segment_pause_ms = 400;    // 13 blocks of non-speech
    opts.segment_max_seconds = 4;   // 125 blocks
    auto rec = make(opts);
    std::vector<std::pair<std::size_t, AudioClip>> segments;
    rec->on_segment = [&](std::size_t i, AudioClip c) { segments.emplace_back(i, std::move(c)); };
    rec->start_listening();
    float n = 0;  // every block carries its own number, so order and loss show
    auto feed = [&](double threshold, int blocks, float scale = 1.0f) {
        vad_->threshold = threshold;
        for (int i = 0; i < blocks; ++i) audio.feed(constant(scale * (n += 1) / 100000.0f));
    };
    feed(NEVER, 31);
    const auto seed = rec->pre_buffer_snapshot();
    rec->start(RecordingPlan{0, true});
    // A pause before the segment is long enough is no cut...
    feed(ALWAYS, 10);
    feed(NEVER, 20);   // 61 blocks with the seed
    feed(ALWAYS, 10);
    EXPECT_TRUE(segments.empty());
    // ...the first one after is: 12 blocks of it are not enough, the 13th is.
    feed(NEVER, 12);
    EXPECT_TRUE(segments.empty());
    feed(NEVER, 1);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].first, 0u);
    EXPECT_EQ(segments[0].second.blocks().size(), 31u + 10 + 20 + 10 + 13);
    EXPECT_EQ(segments[0].second.blocks()[0], seed[0]) << "the pre-buffer leads the first segment";
    EXPECT_EQ(rec->clip_blocks(), 0u);
    // Speech with no pause: cut at 125 blocks, after the quietest block of
    // the last second (the 110th here).
    feed(ALWAYS, 109);
    feed(ALWAYS, 1, 0.01f);
    feed(ALWAYS, 14);
    EXPECT_EQ(segments.size(), 1u);
    feed(ALWAYS, 1);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[1].first, 1u);
    EXPECT_EQ(segments[1].second.blocks().size(), 110u);
    EXPECT_EQ(rec->clip_blocks(), 15u) << "the rest begins the next segment";
    EXPECT_EQ(rec->segments_cut(), 2u);
    feed(ALWAYS, 20);

    const auto last = rec->stop();
    ASSERT_TRUE(last);
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].blocks().size(), 35u);
    EXPECT_EQ(rec->clip_blocks(), 0u) << "the recorder keeps none of the blocks";
    std::vector<float> all;
    for (const auto& [i, c] : segments) {
        auto part = c.samples();
        all.insert(all.end(), part.begin(), part.end());
    }
    auto tail = clips[0].samples();
    all.insert(all.end(), tail.begin(), tail.end());
    ASSERT_EQ(all.size(), std::size_t(n) * 512);
    for (std::size_t b = 0; b < std::size_t(n); ++b) {
        const float want = (b == 31 + 10 + 20 + 10 + 13 + 109 ? 0.01f : 1.0f) * float(b + 1) / 100000.0f;
        ASSERT_FLOAT_EQ(all[b * 512], want) << "block " << b;
    }

    // A segmented recording whose last cut took every block still completes.
    segments.clear();
    clips.clear();
    feed(NEVER, 31);
    rec->start(RecordingPlan{0, true});
    feed(ALWAYS, 40);
    feed(NEVER, 13);
    ASSERT_EQ(segments.size(), 1u);
    ASSERT_TRUE(rec->stop());
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_TRUE(clips[0].empty());
    // Not segmented: one clip, whatever its pauses.
    segments.clear();
    clips.clear();
    rec->start();
    feed(ALWAYS, 40);
    feed(NEVER, 200);
    EXPECT_TRUE(segments.empty());
    ASSERT_TRUE(rec->stop());
    EXPECT_EQ(clips.size(), 1u);
}

TEST_F(AudioRecorderTest, AutoStopOnThe47thSilentBlockAfterSpeech) {
    RecorderOptions opts;
    opts.auto_stop = true;
    auto rec = make(opts, 1500);
    EXPECT_EQ(rec->silence_threshold_samples, 24000);
    rec->start_listening();
    rec->start();
    const auto block = constant(0.01f);
    vad_->threshold = NEVER;
    audio.feed(block, 200);                        // silence before speech never counts
    EXPECT_TRUE(rec->is_recording);
    EXPECT_EQ(rec->silence_samples, 0);
    vad_->threshold = ALWAYS;
    audio.feed(block, 3);
    EXPECT_TRUE(rec->has_speech_started);
    vad_->threshold = NEVER;
    audio.feed(block, 46);
    EXPECT_TRUE(rec->is_recording);
    EXPECT_EQ(rec->silence_samples, 46 * 512);
    audio.feed(block);
    EXPECT_FALSE(rec->is_recording);
    EXPECT_EQ(rec->silence_samples, 47 * 512);
    // A speech block in between starts the count again.
    rec->start();
    vad_->threshold = ALWAYS;
    audio.feed(block);
    vad_->threshold = NEVER;
    audio.feed(block, 40);
    vad_->threshold = ALWAYS;
    audio.feed(block);
    vad_->threshold = NEVER;
    audio.feed(block, 46);
    EXPECT_TRUE(rec->is_recording);
}

TEST_F(AudioRecorderTest, OffSizeBlocksSplitForTheDetectorAndRemaindersLengthenSilence) {
    RecorderOptions opts;
    opts.auto_stop = true;
    auto rec = make(opts, 100);                    // 1600 samples
    rec->start_listening();
    rec->start();
    vad_->threshold = ALWAYS;
    audio.feed(constant(0.01f, 1200));             // two sub-blocks of speech, remainder 176 untouched
    EXPECT_EQ(rec->silence_samples, 0);
    vad_->threshold = NEVER;
    audio.feed(constant(0.01f, 1200));             // 2 x 512 + 176
    EXPECT_EQ(rec->silence_samples, 1200);
    EXPECT_TRUE(rec->is_recording);
    audio.feed(constant(0.01f, 300));              // no whole sub-block; extends the silence
    EXPECT_EQ(rec->silence_samples, 1500);
    audio.feed(constant(0.01f, 100));
    EXPECT_FALSE(rec->is_recording);
}

TEST_F(AudioRecorderTest, LevelIsTenTimesRmsCappedAtOne) {
    auto rec = make();
    rec->start_listening();
    rec->start();
    std::vector<float> sine(512);
    for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = std::sin(2.0 * M_PI * double(i) / 64.0);
    audio.feed(constant(0.0f));
    audio.feed(constant(0.05f));
    audio.feed(constant(-0.02f));
    audio.feed(sine);
    ASSERT_EQ(levels.size(), 4u);
    EXPECT_DOUBLE_EQ(levels[0], 0.0);
    EXPECT_NEAR(levels[1], 0.5, 1e-6);
    EXPECT_NEAR(levels[2], 0.2, 1e-6);
    EXPECT_DOUBLE_EQ(levels[3], 1.0);
}

TEST_F(AudioRecorderTest, DeviceChoice) {
    // The default device when there is one, nothing logged.
    {
        auto rec = make();
        ::testing::internal::CaptureStdout();
        rec->start_listening();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(audio.opened.back(), std::nullopt);
    }
    // No default: the first device with input channels.
    audio.default_device.reset();
    audio.devices = {{"out a", 0}, {"out b", 0}, {"out c", 0}, {"Mic (USB)", 2}, {"Mic 2", 1}};
    {
        auto rec = make();
        ::testing::internal::CaptureStdout();
        rec->start_listening();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Audio] Using input device 3: Mic (USB)\n");
        EXPECT_EQ(audio.opened.back(), 3);
    }
    // None with inputs: every place that opens the stream says so.
    audio.devices = {{"out a", 0}, {"out b", 0}};
    for (int where = 0; where < 3; ++where) {
        SCOPED_TRACE(where);
        auto rec = make();
        try {
            if (where == 0) rec->start_listening();
            if (where == 1) rec->start();
            if (where == 2) {
                audio.default_device = 0;
                rec->start();
                audio.feed(constant(0.1f), 3);
                audio.default_device.reset();
                clips.clear();
                rec->stop();
            }
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "No input audio device found");
        }
        EXPECT_FALSE(rec->stream_open());
        if (where == 2) EXPECT_EQ(clips.size(), 1u) << "the clip is delivered before the reopen fails";
    }
}

TEST_F(AudioRecorderTest, CompletionCallbackMayReplaceItselfAndRunsUnderTheLockWithStreamClosed) {
    auto rec = make();
    std::vector<std::string> seen;
    rec->set_on_recording_complete([&](const AudioClip&) {
        seen.push_back("first");
        seen.push_back(rec->stream_open() ? "stream open" : "stream closed");
        rec->set_on_recording_complete([&](const AudioClip&) { seen.push_back("second"); });
        seen.push_back("replaced");
    });
    // Closing happens with the lock free: another thread can take it meanwhile.
    // The helper is detached: when the lock is held after all, the failed
    // check reports it and the helper finishes once stop lets go, instead of
    // the future's destructor waiting for the lock inside close for ever.
    audio.on_close = [&] {
        auto done = std::make_shared<std::promise<void>>();
        auto f = done->get_future();
        std::thread([r = rec.get(), done] {
            r->pre_buffer_blocks();
            done->set_value();
        }).detach();
        EXPECT_EQ(f.wait_for(2s), std::future_status::ready) << "lock held while closing the stream";
    };
    rec->start_listening();
    audio.feed(constant(0.1f), 2);
    rec->start();
    rec->stop();
    rec->start();
    rec->stop();
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "stream closed", "replaced", "second"}));
    audio.on_close = nullptr;
}

TEST_F(AudioRecorderTest, CallbackFailureIsLoggedOnceAndTheStreamGoesOn) {
    int failures_left = 3;
    RecorderOptions opts;
    opts.audio = audio.system();
    VADRecorder rec(*vad_, 1500, {}, [&](double) {
        if (failures_left > 0) {
            --failures_left;
            throw std::runtime_error("level sink broke");
        }
    }, opts);
    rec.start_listening();
    rec.start();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    audio.feed(constant(0.1f), 5);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("level sink broke"));
    EXPECT_EQ(err.find("level sink broke"), err.rfind("level sink broke")) << "logged once";
    EXPECT_EQ(out, "[Audio] Audio callback working again after 3 failed blocks\n");
    EXPECT_EQ(rec.pre_buffer_blocks(), 5u) << "every block still reached the pre-buffer";
    EXPECT_EQ(rec.total_samples, 2 * 512);
    EXPECT_TRUE(rec.is_recording);
}

// The stream is asked for each block as it comes only while a recording
// runs, a stream reopened during one included; the one reopened by stop()
// starts gathered, as every stream does.
TEST_F(AudioRecorderTest, StreamIsPromptOnlyWhileRecording) {
    RecorderOptions opts;
    opts.callback_gap_timeout = 40ms;
    auto rec = make(opts);
    rec->start_listening();
    audio.feed(constant(0.1f), 3);
    EXPECT_TRUE(audio.timing.empty());
    rec->start();
    rec->cancel();
    EXPECT_EQ(audio.timing, (std::vector<std::string>{"1:prompt", "1:gathered"}));

    rec->start();
    audio.feed(constant(0.2f), 2);
    std::this_thread::sleep_for(60ms);
    rec->check_stream_health();  // stalled: reopened during the recording
    ASSERT_EQ(audio.opened.size(), 2u);
    audio.feed(constant(0.3f), 2);
    ASSERT_TRUE(rec->stop());
    ASSERT_EQ(audio.opened.size(), 3u);
    EXPECT_EQ(audio.timing, (std::vector<std::string>{"1:prompt", "1:gathered", "1:prompt", "2:prompt"}));
}

TEST_F(AudioRecorderTest, WatchdogReopensAStalledStreamAndKeepsTheRecording) {
    RecorderOptions opts;
    opts.first_callback_timeout = 60ms;
    opts.callback_gap_timeout = 40ms;
    opts.reopen_retry_first = opts.reopen_retry_max = 40ms;
    auto rec = make(opts);
    rec->start_listening();
    rec->check_stream_health();
    EXPECT_EQ(audio.events.size(), 1u) << "a fresh stream gets time for its first callback";

    audio.feed(constant(0.1f), 3);
    rec->start();
    audio.feed(constant(0.3f), 2);
    const AudioBlockSink old_sink = audio.sink;
    rec->check_stream_health();
    EXPECT_EQ(audio.events.size(), 1u);
    std::this_thread::sleep_for(60ms);
    ::testing::internal::CaptureStdout();
    rec->check_stream_health();
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                ::testing::AllOf(::testing::StartsWith("[Audio] No audio from the input stream for "),
                                 ::testing::EndsWith(" ms; reopening it\n")));
    EXPECT_EQ(audio.events, (std::vector<std::string>{"open:default", "close", "open:default"}));
    EXPECT_TRUE(rec->is_recording);
    EXPECT_EQ(rec->clip_blocks(), 5u);
    old_sink(constant(0.9f).data(), 512);           // a late block of the old stream is ignored
    EXPECT_EQ(rec->clip_blocks(), 5u);
    audio.feed(constant(0.4f));
    EXPECT_EQ(rec->clip_blocks(), 6u);

    // Reopening fails: logged once, retried on later calls until it works.
    // The recording has no stream to go on with: it is interrupted, told
    // once, and keeps what it had.
    std::vector<std::string> lost_told;
    rec->on_input_lost = [&](const std::string& d) { lost_told.push_back(d); };
    std::this_thread::sleep_for(60ms);
    audio.fail_open = true;
    ::testing::internal::CaptureStderr();
    rec->check_stream_health();
    EXPECT_FALSE(rec->stream_open());
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(45ms);
        rec->check_stream_health();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Device unavailable"), err.rfind("Device unavailable")) << err;
    EXPECT_NE(err.find("Device unavailable"), std::string::npos);
    audio.fail_open = false;
    std::this_thread::sleep_for(45ms);
    ::testing::internal::CaptureStdout();
    rec->check_stream_health();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Audio] Input stream reopened\n");
    EXPECT_TRUE(rec->stream_open());
    EXPECT_FALSE(rec->is_recording) << "a recording that lost its stream does not go on in a new one";
    EXPECT_TRUE(rec->input_lost());
    EXPECT_EQ(lost_told, (std::vector<std::string>{"default"}));
    audio.feed(constant(0.5f), 2);
    const auto clip = rec->stop();
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->size(), 6u * 512) << "the blocks before the loss, and none after";
}

// A recording never starts on audio that is not fresh: with the stream gone
// and no server to open another, start() throws and leaves nothing to
// deliver (the frozen pre-buffer is not a clip); a stream that stopped
// delivering is refused alike; once a stream opens again, recording works
// and holds nothing from before the loss.
TEST_F(AudioRecorderTest, StartFailsWithoutFreshAudioAndNeverUsesTheOldPreBuffer) {
    RecorderOptions opts;
    opts.callback_gap_timeout = 40ms;
    opts.reopen_retry_first = opts.reopen_retry_max = 10ms;
    auto rec = make(opts);
    rec->start_listening();
    audio.feed(constant(0.7f), 31);  // a tone played before the server died
    ASSERT_EQ(rec->pre_buffer_blocks(), 31u);

    audio.fail_open = true;
    audio.lose();
    ::testing::internal::CaptureStderr();
    rec->check_stream_health();
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(rec->stream_open());
    EXPECT_EQ(rec->pre_buffer_blocks(), 0u) << "the lost stream's audio is dropped";
    EXPECT_THROW(rec->start(), std::runtime_error);
    EXPECT_FALSE(rec->started());
    EXPECT_FALSE(rec->is_recording);
    EXPECT_EQ(rec->stop(), std::nullopt);
    EXPECT_TRUE(clips.empty());

    // The server is back: start() opens the stream itself.
    audio.fail_open = false;
    rec->start();
    audio.feed(constant(0.2f), 40);
    auto clip = rec->stop();
    ASSERT_TRUE(clip);
    for (const auto& b : clip->blocks()) EXPECT_EQ(b->front(), 0.2f);
    EXPECT_EQ(clip->size(), 40u * 512);

    // A stream that stopped delivering (a server that no longer answers).
    audio.feed(constant(0.3f), 3);
    std::this_thread::sleep_for(60ms);
    try {
        rec->start();
        ADD_FAILURE() << "a stalled stream started a recording";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), HasSubstr("No audio from the microphone"));
    }
    EXPECT_FALSE(rec->started());
}

// A recording stays on its device. Moved elsewhere by the audio system (the
// device went away and the server rescued the stream onto another), the
// recording is interrupted at once, before a block of the other device
// reaches it; the blocks so far are delivered by stop(). A move while only
// the pre-buffer listens changes nothing, and a new choice of microphone
// during a recording is followed.
TEST_F(AudioRecorderTest, RecordingThatLosesItsDeviceIsInterruptedAndKeepsItsBlocks) {
    audio.devices = {{"usb", 1, "usb", "USB Mic", true}, {"speakers.monitor", 2, "speakers.monitor",
                      "Monitor of Speakers", true}};
    audio.device_id = "usb";
    auto rec = make();
    std::vector<std::string> lost_told;
    rec->on_input_lost = [&](const std::string& d) { lost_told.push_back(d); };
    rec->refresh_input_devices();
    rec->start_listening();
    audio.feed(constant(0.1f), 2);
    audio.move_to("speakers.monitor");  // idle: nothing to tell
    audio.move_to("usb");
    rec->start();
    audio.feed(constant(0.2f), 5);
    ::testing::internal::CaptureStdout();
    audio.move_to("speakers.monitor");
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                HasSubstr("[Audio] Recording interrupted: the microphone \"USB Mic\" went away"));
    EXPECT_EQ(lost_told, (std::vector<std::string>{"USB Mic"}));
    EXPECT_FALSE(rec->is_recording);
    audio.feed(constant(0.9f), 5);  // the speakers' monitor
    audio.move_to("usb");
    audio.move_to("other");
    EXPECT_EQ(lost_told.size(), 1u) << "told once";
    auto clip = rec->stop();
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->size(), 7u * 512);
    EXPECT_EQ(clip->back(), 0.2f);

    // The user picks another microphone while recording: it is followed.
    audio.device_id = "speakers.monitor";
    rec->start();
    EXPECT_FALSE(rec->input_lost());
    audio.feed(constant(0.3f), 2);
    rec->set_input_device("speakers.monitor");
    ::testing::internal::CaptureStdout();
    rec->check_stream_health();
    ::testing::internal::GetCapturedStdout();
    audio.feed(constant(0.4f), 2);
    EXPECT_TRUE(rec->is_recording);
    EXPECT_EQ(lost_told.size(), 1u);
    clip = rec->stop();
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->back(), 0.4f);
}

// A reopen that keeps failing (a sound server that does not answer) is tried
// again at doubling intervals up to the limit, and logged only once.
TEST_F(AudioRecorderTest, FailingReopenIsRetriedAtGrowingIntervalsUpToTheLimit) {
    RecorderOptions opts;
    opts.callback_gap_timeout = 20ms;
    opts.reopen_retry_first = 20ms;
    opts.reopen_retry_max = 80ms;
    auto rec = make(opts);
    rec->start_listening();
    audio.feed(constant(0.1f));
    std::this_thread::sleep_for(30ms);
    audio.fail_open = true;
    audio.open_tries.clear();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The wait after each failed try, read as soon as the try is seen.
    std::vector<long> waits;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (waits.size() < 6 && std::chrono::steady_clock::now() < end) {
        const std::size_t tries = audio.open_tries.size();
        rec->check_stream_health();
        if (audio.open_tries.size() > tries) waits.push_back(long(rec->reopen_retry_interval().count()));
        std::this_thread::sleep_for(2ms);
    }
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Device unavailable"), err.rfind("Device unavailable")) << "logged once: " << err;
    // 20, 40, 80, then 80 at most.
    EXPECT_EQ(waits, (std::vector<long>{20, 40, 80, 80, 80, 80}));
    // No try comes before its wait is over (a busy machine only makes them later).
    ASSERT_GE(audio.open_tries.size(), 6u);
    for (std::size_t i = 1; i < 6; ++i)
        EXPECT_GE(audio.open_tries[i] - audio.open_tries[i - 1], std::chrono::milliseconds(waits[i - 1]))
            << "try " << i + 1;
    audio.fail_open = false;
    std::this_thread::sleep_for(90ms);
    ::testing::internal::CaptureStdout();
    rec->check_stream_health();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Audio] Input stream reopened\n");
    EXPECT_TRUE(rec->stream_open());
}

// The chosen microphone is opened by its id; when it goes away the stream
// falls back to the system default with one log line and one notice, and the
// chosen one is taken again once it is listed again.
TEST_F(AudioRecorderTest, ChosenMicrophoneFallsBackToTheDefaultAndComesBack) {
    audio.devices = {{"mic-a", 1, "mic-a", "Mic A", true}, {"mic-b", 2, "mic-b", "Mic B", true},
                     {"out", 0, "out", "Speakers", false}};
    RecorderOptions opts;
    opts.chosen_device_poll = 20ms;
    auto rec = make(opts);
    int fallbacks = 0, restored = 0;
    rec->on_input_fallback = [&] { ++fallbacks; };
    rec->on_input_restored = [&] { ++restored; };
    rec->set_input_device("mic-b");
    rec->start_listening();
    EXPECT_EQ(audio.events, (std::vector<std::string>{"open:1"}));
    ASSERT_EQ(rec->input_devices().size(), 2u) << "only selectable devices are offered";
    EXPECT_EQ(rec->input_devices()[1].description, "Mic B");

    // Unplugged: its stream ends and it is no longer listed.
    audio.devices.erase(audio.devices.begin() + 1);
    audio.lost->store(true);
    ::testing::internal::CaptureStdout();
    rec->check_stream_health();
    for (int i = 0; i < 3; ++i) {
        audio.feed(constant(0.1f));
        std::this_thread::sleep_for(25ms);
        rec->check_stream_health();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[Audio] The input stream ended; reopening it\n"
              "[Audio] Microphone \"mic-b\" unavailable; using the system default\n");
    EXPECT_EQ(fallbacks, 1);
    EXPECT_EQ(audio.events, (std::vector<std::string>{"open:1", "close", "open:default"}));

    // Plugged in again.
    audio.devices.insert(audio.devices.begin() + 1, AudioDeviceInfo{"mic-b", 2, "mic-b", "Mic B", true});
    ::testing::internal::CaptureStdout();
    for (int i = 0; i < 4 && restored == 0; ++i) {
        audio.feed(constant(0.1f));
        std::this_thread::sleep_for(25ms);
        rec->check_stream_health();
    }
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                HasSubstr("[Audio] Microphone available again: Mic B\n"));
    EXPECT_EQ(restored, 1);
    EXPECT_EQ(fallbacks, 1);
    EXPECT_EQ(audio.events.back(), "open:1");

    // Back to the system default: reopened at once, on the default device.
    rec->set_input_device("");
    audio.feed(constant(0.1f));
    ::testing::internal::CaptureStdout();
    rec->check_stream_health();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[Audio] Switching the input stream to the system default\n");
    EXPECT_EQ(audio.events.back(), "open:default");
    EXPECT_EQ(fallbacks, 1);
}

// The watchdog's thread does the reopen: a stream whose callbacks stopped is
// replaced without the test's thread calling anything.
TEST_F(AudioRecorderTest, WatchdogThreadReopensOnItsOwn) {
    RecorderOptions opts;
    opts.callback_gap_timeout = 30ms;
    auto rec = make(opts);
    std::atomic<int> reopened{0};
    rec->on_stream_outcome = [&](VADRecorder::StreamOutcome o) {
        if (o == VADRecorder::StreamOutcome::reopened) ++reopened;
    };
    rec->start_listening();
    audio.feed(constant(0.1f));
    ::testing::internal::CaptureStdout();
    rec->start_watchdog(10ms);
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (reopened == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    rec.reset();  // joins the watchdog
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("[Audio] No audio from the input stream for "));
    EXPECT_GE(reopened, 1);
}

// The watchdog's thread has no steady tick: with an hour between its idle
// looks, it still reopens a stream that reports its end, a stream that
// stalls while a recording runs (when the gap becomes one), and retries a
// failed reopen when the retry is due.
TEST_F(AudioRecorderTest, WatchdogThreadLooksWhenSomethingIsDue) {
    RecorderOptions opts;
    opts.first_callback_timeout = 60s;  // the fake feeds only when the test does
    opts.callback_gap_timeout = 40ms;
    opts.reopen_retry_first = opts.reopen_retry_max = 40ms;
    auto rec = make(opts);
    std::atomic<int> reopened{0}, failed{0};
    rec->on_stream_outcome = [&](VADRecorder::StreamOutcome o) {
        ++(o == VADRecorder::StreamOutcome::reopened ? reopened : failed);
    };
    auto wait_for = [](std::atomic<int>& n, int value) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (n < value && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
        return n >= value;
    };
    rec->start_listening();
    audio.feed(constant(0.1f), 3);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    rec->start_watchdog(1h);

    // An idle stream that ends.
    audio.lose();
    ASSERT_TRUE(wait_for(reopened, 1)) << "a lost stream was not reopened";

    // A recording whose callbacks stop.
    audio.feed(constant(0.1f), 3);
    rec->start();
    ASSERT_TRUE(wait_for(reopened, 2)) << "a stalled recording stream was not reopened";
    EXPECT_TRUE(rec->is_recording) << "the recording survives the reopen";

    // A reopen that fails is tried again when due.
    audio.fail_open = true;
    audio.lose();
    ASSERT_TRUE(wait_for(failed, 1));
    audio.fail_open = false;
    ASSERT_TRUE(wait_for(reopened, 3)) << "the failed reopen was not retried";
    rec.reset();  // joins the watchdog
    const std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, HasSubstr("[Audio] The input stream ended; reopening it\n"));
    EXPECT_THAT(out, HasSubstr("[Audio] No audio from the input stream for "));
    EXPECT_THAT(out, HasSubstr("[Audio] Input stream reopened\n"));
}

TEST_F(AudioRecorderTest, StopIsBoundedWhenClosingTheStreamHangs) {
    RecorderOptions opts;
    opts.close_timeout = 100ms;
    auto rec = make(opts);
    // Holds the stream's close until released; released on every way out of
    // the test, so a failed assertion never leaves the closing thread blocked.
    struct Gate {
        std::function<void()>& hook;
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        void wait() {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return open; });
        }
        ~Gate() {
            hook = nullptr;  // a later close (the recorder's own) goes straight through
            {
                std::lock_guard lock(m);
                open = true;
            }
            cv.notify_all();
            std::this_thread::sleep_for(20ms);  // the closing thread leaves close
        }
    } gate{audio.on_close};
    audio.on_close = [&] { gate.wait(); };
    rec->start_listening();
    audio.feed(constant(0.1f), 3);
    rec->start();
    ::testing::internal::CaptureStdout();
    const auto clip = rec->stop();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[Audio] The input stream did not close within 100 ms; leaving it behind\n");
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->size(), 3u * 512);
    EXPECT_TRUE(rec->stream_open()) << "a new stream replaces the one left behind";
}

}  // namespace

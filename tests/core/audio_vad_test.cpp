#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <chrono>
#include <thread>
#include <mutex>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <vector>

#include "audio_test_speech.h"
#include "quindra_win/audio/vad.h"

using quindra::SileroVAD;

namespace {

std::vector<float> noise_block(std::size_t n, unsigned seed, float amp = 0.3f) {
    std::vector<float> out(n);
    unsigned x = seed * 2654435761u + 1;
    for (auto& s : out) {
        x = x * 1103515245u + 12345u;
        s = amp * (static_cast<float>((x >> 8) & 0xffff) / 32768.0f - 1.0f);
    }
    return out;
}

std::vector<float> state_copy(const SileroVAD& v) { return {v.state().begin(), v.state().end()}; }

class AudioVadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vad_ = new SileroVAD(QUINDRA_MODEL_PATH, 0.5); }
    static void TearDownTestSuite() { delete vad_; }
    void SetUp() override {
        vad().threshold = 0.5;
        vad().reset();
    }
    static SileroVAD& vad() { return *vad_; }
    // A block from the middle of real speech, whose probability lies strictly
    // between 0 and 1.
    static std::vector<float> speech_block() {
        const auto speech = quindra::audio_test::speech_samples("vad-speech", "The quick brown fox jumps over the lazy dog");
        return {speech.begin() + 8192, speech.begin() + 8192 + 512};
    }
    static SileroVAD* vad_;
};
SileroVAD* AudioVadTest::vad_ = nullptr;

TEST_F(AudioVadTest, ShortBlockIsPaddedWithZerosLongBlockIsCut) {
    const auto block = noise_block(1000, 7);
    struct Case {
        std::size_t given;     // samples passed
        std::size_t same_as;   // samples of an explicit 512-sample block that must match
    };
    for (Case c : {Case{300, 300}, Case{1000, 512}, Case{512, 512}, Case{0, 0}}) {
        SCOPED_TRACE(c.given);
        std::vector<float> explicit512(512, 0.0f);
        std::copy_n(block.begin(), c.same_as, explicit512.begin());

        vad().reset();
        const double p_given = vad().get_speech_prob({block.data(), c.given});
        const auto s_given = state_copy(vad());
        vad().reset();
        const double p_explicit = vad().get_speech_prob(explicit512);
        EXPECT_EQ(p_given, p_explicit);
        EXPECT_EQ(s_given, state_copy(vad()));
    }
    // The cut really drops the tail: a different tail gives the same answer.
    auto other = block;
    std::fill(other.begin() + 512, other.end(), 0.9f);
    vad().reset();
    const double a = vad().get_speech_prob(block);
    vad().reset();
    EXPECT_EQ(a, vad().get_speech_prob(other));
}

TEST_F(AudioVadTest, ProbabilityEqualToThresholdIsNotSpeech) {
    const auto block = speech_block();
    const double p = vad().get_speech_prob(block);
    ASSERT_GT(p, 0.0);
    ASSERT_LT(p, 1.0);
    struct Case {
        double threshold;
        bool speech;
    };
    for (Case c : {Case{p, false}, Case{std::nextafter(p, 0.0), true}, Case{std::nextafter(p, 1.0), false},
                   Case{1.0, false}, Case{1.5, false}, Case{-0.1, true}, Case{0.0, true}}) {
        SCOPED_TRACE(c.threshold);
        vad().threshold = c.threshold;
        vad().reset();
        EXPECT_EQ(vad().is_speech(block), c.speech);
    }
}

TEST_F(AudioVadTest, StateStartsAtZeroAndEveryCallReplacesIt) {
    const auto zeros = std::vector<float>(SileroVAD::STATE_SIZE, 0.0f);
    EXPECT_EQ(state_copy(vad()), zeros);

    // Silence (a "no" verdict) still moves the state.
    const std::vector<float> silence(512, 0.0f);
    EXPECT_FALSE(vad().is_speech(silence));
    const auto after_one = state_copy(vad());
    EXPECT_NE(after_one, zeros);
    vad().is_speech(silence);
    EXPECT_NE(state_copy(vad()), after_one);

    vad().reset();
    EXPECT_EQ(state_copy(vad()), zeros);

    // The first call after a reset runs on the zero state: same answer as a
    // freshly built detector.
    const auto block = noise_block(512, 3);
    vad().is_speech(noise_block(512, 99));
    vad().reset();
    const double after_reset = vad().get_speech_prob(block);
    SileroVAD fresh(QUINDRA_MODEL_PATH);
    EXPECT_EQ(after_reset, fresh.get_speech_prob(block));
}

TEST_F(AudioVadTest, GetSpeechProbAndIsSpeechShareTheState) {
    const auto block = speech_block();
    // get_speech_prob then is_speech on the same block: two steps.
    vad().get_speech_prob(block);
    vad().is_speech(block);
    const auto shared = state_copy(vad());
    vad().reset();
    vad().get_speech_prob(block);
    vad().get_speech_prob(block);
    EXPECT_EQ(shared, state_copy(vad()));
    vad().reset();
    vad().get_speech_prob(block);
    EXPECT_NE(shared, state_copy(vad()));
}

TEST_F(AudioVadTest, JudgesRealSpeechAndSilence) {
    const auto speech = quindra::audio_test::speech_samples("vad-speech", "The quick brown fox jumps over the lazy dog");
    std::size_t blocks = 0, voiced = 0;
    for (std::size_t off = 0; off + 512 <= speech.size(); off += 512, ++blocks) voiced += vad().is_speech({speech.data() + off, 512});
    ASSERT_GT(blocks, 40u);
    EXPECT_GT(voiced, blocks / 2) << voiced << " of " << blocks;

    vad().reset();
    const std::vector<float> silence(512, 0.0f);
    const auto hiss = noise_block(512, 5, 0.002f);
    for (int i = 0; i < 60; ++i) {
        EXPECT_FALSE(vad().is_speech(silence));
        EXPECT_FALSE(vad().is_speech(hiss));
    }
}

TEST(AudioVadLoad, FileThatIsNoModelFailsWithOnnxRuntimeError) {
    const auto bad = quindra::audio_test::temp_dir() / "not-a-model.onnx";
    std::ofstream(bad) << "this is not an onnx model\n";
    for (const std::string path : {bad.string(), (quindra::audio_test::temp_dir() / "missing.onnx").string()}) {
        SCOPED_TRACE(path);
        try {
            SileroVAD v(path, 0.5);
            ADD_FAILURE() << "constructed";
        } catch (const quindra::OrtError& e) {
            EXPECT_GT(std::string(e.what()).size(), 10u) << e.what();
        }
    }
}

// ONNX Runtime lives only while the detector is held: the constructor's
// check leaves it loaded, unload() lets it go, a holder loads it again on a
// worker, and the last holder's release lets it go after the idle time. A
// model that no longer loads is told to the holder, and the detector stays
// unloaded. The library itself leaves the process with the last session.
TEST(AudioVadLoad, LoadedWhileHeldAndLetGoAfterTheIdleTime) {
    namespace fs = std::filesystem;
    using namespace std::chrono_literals;
    const fs::path copy = quindra::audio_test::temp_dir() / "held_model.onnx";
    fs::copy_file(QUINDRA_MODEL_PATH, copy, fs::copy_options::overwrite_existing);
    auto library_mapped = [] {
        std::ifstream maps("/proc/self/maps");
        std::string all((std::istreambuf_iterator<char>(maps)), {});
        return all.find("libonnxruntime") != std::string::npos;
    };
    auto wait_for = [](auto pred) {
        for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(10ms);
        return pred();
    };
    const std::vector<float> block(512, 0.0f);
    {
        SileroVAD v(copy.string(), 0.5);
        EXPECT_TRUE(v.ready());
        v.unload();
        EXPECT_FALSE(v.ready());
        EXPECT_THROW(v.is_speech(block), quindra::OrtError) << "not loaded, it judges nothing";
        EXPECT_FALSE(library_mapped()) << "the runtime left with the last session";

        v.acquire();
        ASSERT_TRUE(wait_for([&] { return v.ready(); })) << "loaded again for a holder";
        EXPECT_NO_THROW(v.is_speech(block));
        v.acquire();  // a second holder
        v.release(50ms);
        std::this_thread::sleep_for(150ms);
        EXPECT_TRUE(v.ready()) << "still held";
        v.release(50ms);
        EXPECT_TRUE(v.ready()) << "kept for the idle time";
        EXPECT_TRUE(wait_for([&] { return !v.ready(); })) << "let go after the idle time";
        v.acquire();  // back before it went: loaded again, nothing else
        ASSERT_TRUE(wait_for([&] { return v.ready(); }));
        v.release(10s);

        v.unload();  // held? no: the release above left no holder
        EXPECT_FALSE(v.ready());
        fs::remove(copy);
        std::atomic<int> failures{0};
        std::string why;
        std::mutex m;
        v.acquire([&](const std::string& w) {
            std::lock_guard lock(m);
            why = w;
            ++failures;
        });
        ASSERT_TRUE(wait_for([&] { return failures.load() > 0; })) << "a failed load is told";
        EXPECT_FALSE(v.ready());
        std::lock_guard lock(m);
        EXPECT_FALSE(why.empty());
        v.release(0ms);
    }
    EXPECT_FALSE(library_mapped());
}

// The build puts the model's ONNX Runtime form beside the ONNX file, and the
// detector takes it; an ONNX file alone, or beside a form that does not
// load, is taken itself. Every form judges real speech alike.
TEST(AudioVadLoad, RuntimeFormBesideTheOnnxFileIsTakenAndJudgesAlike) {
    namespace fs = std::filesystem;
    const fs::path shipped = QUINDRA_MODEL_PATH;
    const fs::path shipped_form = fs::path(shipped).replace_extension(".ort");
    ASSERT_TRUE(fs::is_regular_file(shipped_form)) << "the build makes " << shipped_form;
    const fs::path alone = quindra::audio_test::temp_dir() / "model-alone";
    const fs::path broken = quindra::audio_test::temp_dir() / "model-broken-form";
    for (const fs::path& d : {alone, broken}) {
        fs::create_directories(d);
        fs::copy_file(shipped, d / "silero_vad.onnx", fs::copy_options::overwrite_existing);
    }
    std::ofstream(broken / "silero_vad.ort") << "this is no model in any form\n";

    SileroVAD from_form(shipped.string()), from_alone((alone / "silero_vad.onnx").string()),
        from_broken((broken / "silero_vad.onnx").string());
    EXPECT_EQ(from_form.model_file(), shipped_form.string());
    EXPECT_EQ(from_alone.model_file(), (alone / "silero_vad.onnx").string());
    EXPECT_EQ(from_broken.model_file(), (broken / "silero_vad.onnx").string());

    const auto speech = quindra::audio_test::speech_samples("vad-speech", "The quick brown fox jumps over the lazy dog");
    std::size_t voiced = 0, blocks = 0;
    for (std::size_t off = 0; off + 512 <= speech.size(); off += 512, ++blocks) {
        const std::span<const float> block(speech.data() + off, 512);
        const double p = from_form.get_speech_prob(block);
        EXPECT_NEAR(p, from_alone.get_speech_prob(block), 1e-5) << "block " << blocks;
        EXPECT_NEAR(p, from_broken.get_speech_prob(block), 1e-5) << "block " << blocks;
        voiced += p > 0.5;
    }
    EXPECT_GT(voiced, blocks / 2);
}

}  // namespace

// The voice activity detector: the Silero VAD model (ONNX form) run with ONNX
// Runtime on the CPU, one 512-sample block of 16 kHz mono audio at a time.
// The model is recurrent; its state carries from call to call until reset().
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

struct OrtSession;
struct OrtValue;
struct OrtMemoryInfo;

namespace quindra {

// Raised when ONNX Runtime refuses the model or a run; the message is ONNX
// Runtime's own.
class OrtError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Switches ONNX Runtime's usage telemetry off for this process. Call it on
// the main thread before other threads run (it sets environment variables);
// the detector calls it too, which is then a no-op.
void disable_runtime_telemetry();

class SileroVAD {
public:
    static constexpr std::size_t BLOCK_SAMPLES = 512;
    static constexpr std::size_t STATE_SIZE = 2 * 1 * 128;

    // Loads the model into one CPU session (one intra-op thread), from its
    // ONNX Runtime form "<name>.ort" when that lies beside "<name>.onnx"
    // and loads (see model_file()), else from `model_path`. Throws
    // OrtError when the file cannot be loaded or lacks the inputs "input",
    // "state", "sr" or the two outputs the detector reads.
    explicit SileroVAD(const std::string& model_path, double threshold = 0.5);
    ~SileroVAD();
    SileroVAD(const SileroVAD&) = delete;
    SileroVAD& operator=(const SileroVAD&) = delete;

    // ONNX Runtime is loaded only while the detector is needed. The
    // constructor loads it (and so checks that the model loads); unload()
    // lets the session, the runtime's environment and the library go, with
    // the heap they used, when no recording holds the detector.
    //
    // A recording holds it from acquire() to release(). acquire() loads it
    // again, on a worker, when it is not loaded (ready() tells when it is;
    // `on_failure` hears a load that fails, on that worker); release() lets
    // it go `idle` after the last holder, so dictations in a row load it
    // once.
    void acquire(std::function<void(const std::string&)> on_failure = {});
    void release(std::chrono::milliseconds idle = std::chrono::seconds(60));
    void unload();
    bool ready() const { return _ready.load(); }

    // The file the session was made from (UTF-8): the model's ONNX Runtime
    // form beside the given file when there is one that loads, else the
    // given file.
    const std::string& model_file() const { return _model_file; }

    // Clears the recurrent state to zeros.
    void reset();

    // One inference step; true exactly when the probability is greater than
    // `threshold` (equal is not speech). The block is padded with zeros or cut
    // to 512 samples. Every call replaces the state. Throws OrtError.
    bool is_speech(std::span<const float> audio_chunk);

    // The same step, returning the probability.
    double get_speech_prob(std::span<const float> audio_chunk);

    // The current recurrent state, [2, 1, 128] laid out flat.
    std::span<const float> state() const { return {_state[_cur].data(), STATE_SIZE}; }

    double threshold;             // used as given, no range check
    int sample_rate = 16000;

private:
    float _infer(std::span<const float> audio_chunk);
    void _load();  // under _load_mutex
    void _release() noexcept;  // under _load_mutex (or before any other thread)
    void _reaper_loop();

    OrtSession* session = nullptr;
    std::string _model_path;
    std::string _model_file;
    std::atomic<bool> _ready{false};
    // Loading and letting go, under _load_mutex.
    std::mutex _load_mutex;
    bool _holds_runtime = false;
    int _users = 0;
    bool _loading = false;
    std::function<void(const std::string&)> _load_failure;
    bool _release_due = false;
    std::chrono::steady_clock::time_point _release_at{};
    bool _reaper_stop = false;
    std::condition_variable _reaper_cv;
    std::thread _reaper;
    OrtMemoryInfo* _mem = nullptr;
    std::vector<std::string> _output_names;      // declared order
    std::vector<const char*> _output_name_ptrs;
    // Fixed buffers reused by every run; the state is double-buffered so the
    // run reads one and writes the other.
    std::array<float, BLOCK_SAMPLES> _input{};
    std::array<std::array<float, STATE_SIZE>, 2> _state{};
    int _cur = 0;
    std::int64_t _sr = 16000;
    float _prob = 0.0f;
    OrtValue* _input_value = nullptr;
    OrtValue* _sr_value = nullptr;
    OrtValue* _state_value[2] = {nullptr, nullptr};
    OrtValue* _prob_value = nullptr;
};

}  // namespace quindra

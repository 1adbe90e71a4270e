#include "quindra_win/audio/vad.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <onnxruntime_c_api.h>

namespace quindra {

namespace {

const OrtApi& ort() {
    static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
    if (!api) throw OrtError("ONNX Runtime does not offer API version " + std::to_string(ORT_API_VERSION));
    return *api;
}

void check(OrtStatus* status) {
    if (!status) return;
    std::string message = ort().GetErrorMessage(status);
    ort().ReleaseStatus(status);
    throw OrtError(message);
}

// One environment for the process. At level FATAL ONNX Runtime keeps its own
// error lines off standard error (which is our log); its errors still reach
// us as statuses.
//
// This build of ONNX Runtime also collects usage telemetry: it keeps a device
// identifier on disk and keeps trying to upload events to its vendor's
// servers from threads of its own. Quindra talks to no server but the
// user's speech service, so telemetry is switched off: the environment
// variables (read once, when the runtime initialises) stop it completely;
// the API call covers builds that only know that.
OrtEnv* env() {
    static OrtEnv* e = [] {
        disable_runtime_telemetry();
        OrtEnv* out = nullptr;
        check(ort().CreateEnv(ORT_LOGGING_LEVEL_FATAL, "quindra", &out));
        check(ort().DisableTelemetryEvents(out));
        return out;
    }();
    return e;
}

struct OptionsHolder {
    OrtSessionOptions* p = nullptr;
    ~OptionsHolder() { if (p) ort().ReleaseSessionOptions(p); }
};

}  // namespace

void disable_runtime_telemetry() {
    for (const char* name : {"ORT_DISABLE_TELEMETRY", "ORT_TELEMETRY_DISABLED"}) {
        const char* v = std::getenv(name);
        if (v && std::strcmp(v, "1") == 0) continue;  // already set: change nothing
#ifdef _WIN32
        _putenv_s(name, "1");
#else
        setenv(name, "1", 1);
#endif
    }
}

SileroVAD::SileroVAD(const std::string& model_path, double threshold_) : threshold(threshold_) {
    try {
        OptionsHolder opts;
        check(ort().CreateSessionOptions(&opts.p));
        check(ort().SetIntraOpNumThreads(opts.p, 1));
        check(ort().SetInterOpNumThreads(opts.p, 1));
        check(ort().SetSessionExecutionMode(opts.p, ORT_SEQUENTIAL));
        check(ort().SetSessionLogSeverityLevel(opts.p, ORT_LOGGING_LEVEL_FATAL));
        // A small model run one block at a time: no arena or memory
        // patterns are needed, and without them the session stays small.
        check(ort().DisableCpuMemArena(opts.p));
        check(ort().DisableMemPattern(opts.p));
        // No second, pre-packed copy of the weights: 1 MB less heap, and a
        // block is judged no slower (about 0.13-0.17 ms either way here).
        // Lower optimisation levels save less and run slower.
        check(ort().AddSessionConfigEntry(opts.p, "session.disable_prepacking", "1"));
        // The model path is UTF-8; ONNX Runtime wants the system's own path
        // characters (wide ones on Windows), which std::filesystem gives.
        const std::filesystem::path model_file(std::u8string(model_path.begin(), model_path.end()));
        // The same model in ONNX Runtime's own format, made from the ONNX
        // file at build time, is taken when it lies beside it: no protobuf
        // graph is parsed, so the session keeps about 2.5 MB less heap for
        // the life of the process (4 MB less resident), and it judges blocks
        // alike and as fast. Without it, or when this runtime cannot load
        // it, the ONNX file is used.
        std::filesystem::path ort_file = model_file;
        ort_file.replace_extension(".ort");
        std::error_code ec;
        if (model_file.extension() == ".onnx" && std::filesystem::is_regular_file(ort_file, ec)) {
            OptionsHolder ort_opts;
            OrtStatus* status = ort().CloneSessionOptions(opts.p, &ort_opts.p);
            if (!status) status = ort().AddSessionConfigEntry(ort_opts.p, "session.load_model_format", "ORT");
            if (!status) status = ort().CreateSession(env(), ort_file.c_str(), ort_opts.p, &session);
            if (status) {
                ort().ReleaseStatus(status);
                session = nullptr;
            } else {
                const std::u8string name = ort_file.u8string();
                _model_file.assign(name.begin(), name.end());
            }
        }
        if (!session) {
            check(ort().CreateSession(env(), model_file.c_str(), opts.p, &session));
            _model_file = model_path;
        }

        OrtAllocator* alloc = nullptr;
        check(ort().GetAllocatorWithDefaultOptions(&alloc));
        auto names = [&](bool inputs) {
            std::size_t n = 0;
            check(inputs ? ort().SessionGetInputCount(session, &n) : ort().SessionGetOutputCount(session, &n));
            std::vector<std::string> out;
            for (std::size_t i = 0; i < n; ++i) {
                char* name = nullptr;
                check(inputs ? ort().SessionGetInputName(session, i, alloc, &name)
                             : ort().SessionGetOutputName(session, i, alloc, &name));
                out.emplace_back(name);
                check(ort().AllocatorFree(alloc, name));
            }
            return out;
        };
        auto in_names = names(true);
        for (const char* need : {"input", "state", "sr"}) {
            if (std::find(in_names.begin(), in_names.end(), need) == in_names.end())
                throw OrtError(std::string("VAD model has no input named \"") + need + "\"");
        }
        _output_names = names(false);
        if (_output_names.size() < 2) throw OrtError("VAD model declares fewer than two outputs");
        for (auto& n : _output_names) _output_name_ptrs.push_back(n.c_str());

        check(ort().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &_mem));
        const std::int64_t input_shape[] = {1, static_cast<std::int64_t>(BLOCK_SAMPLES)};
        const std::int64_t state_shape[] = {2, 1, 128};
        const std::int64_t prob_shape[] = {1, 1};
        check(ort().CreateTensorWithDataAsOrtValue(_mem, _input.data(), sizeof(_input), input_shape, 2,
                                                   ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &_input_value));
        check(ort().CreateTensorWithDataAsOrtValue(_mem, &_sr, sizeof(_sr), nullptr, 0,
                                                   ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &_sr_value));
        for (int i = 0; i < 2; ++i)
            check(ort().CreateTensorWithDataAsOrtValue(_mem, _state[i].data(), sizeof(_state[i]), state_shape, 3,
                                                       ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &_state_value[i]));
        check(ort().CreateTensorWithDataAsOrtValue(_mem, &_prob, sizeof(_prob), prob_shape, 2,
                                                   ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &_prob_value));
    } catch (...) {
        _release();
        throw;
    }
    reset();
}

SileroVAD::~SileroVAD() { _release(); }

void SileroVAD::_release() noexcept {
    OrtValue** values[] = {&_input_value, &_sr_value, &_state_value[0], &_state_value[1], &_prob_value};
    for (OrtValue** v : values) {
        if (*v) ort().ReleaseValue(*v);
        *v = nullptr;
    }
    if (_mem) ort().ReleaseMemoryInfo(_mem);
    _mem = nullptr;
    if (session) ort().ReleaseSession(session);
    session = nullptr;
}

void SileroVAD::reset() {
    _cur = 0;
    _state[0].fill(0.0f);
}

float SileroVAD::_infer(std::span<const float> chunk) {
    const std::size_t n = std::min(chunk.size(), BLOCK_SAMPLES);
    std::copy_n(chunk.begin(), n, _input.begin());
    std::fill(_input.begin() + static_cast<std::ptrdiff_t>(n), _input.end(), 0.0f);

    const int next = 1 - _cur;
    const char* in_names[] = {"input", "sr", "state"};
    const OrtValue* in_values[] = {_input_value, _sr_value, _state_value[_cur]};
    // Outputs in the model's declared order: 0 the probability, 1 the next
    // state, written straight into our buffers; any further output is left
    // to ONNX Runtime and dropped.
    OrtValue* outs[8] = {_prob_value, _state_value[next]};
    std::vector<OrtValue*> extra;
    OrtValue** out_values = outs;
    if (_output_name_ptrs.size() > 8) {
        extra.assign(_output_name_ptrs.size(), nullptr);
        extra[0] = _prob_value;
        extra[1] = _state_value[next];
        out_values = extra.data();
    }
    for (std::size_t i = 2; i < _output_name_ptrs.size(); ++i) out_values[i] = nullptr;
    OrtStatus* status = ort().Run(session, nullptr, in_names, in_values, 3, _output_name_ptrs.data(),
                                  _output_name_ptrs.size(), out_values);
    for (std::size_t i = 2; i < _output_name_ptrs.size(); ++i)
        if (out_values[i]) ort().ReleaseValue(out_values[i]);
    check(status);
    _cur = next;
    return _prob;
}

bool SileroVAD::is_speech(std::span<const float> audio_chunk) {
    return static_cast<double>(_infer(audio_chunk)) > threshold;
}

double SileroVAD::get_speech_prob(std::span<const float> audio_chunk) {
    return static_cast<double>(_infer(audio_chunk));
}

}  // namespace quindra

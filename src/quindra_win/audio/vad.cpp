#include "quindra_win/audio/vad.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <onnxruntime_c_api.h>

#include "quindra_win/platform/library.h"
#include "quindra_win/platform/system.h"
#include "quindra_win/utils/workers.h"

namespace quindra {

namespace {

// ONNX Runtime, loaded while some session needs it: the library, its API
// and the one environment. The API pointer is valid from acquire_runtime()
// to the release_runtime() that matches it.
struct Runtime {
    std::mutex m;
    void* library = nullptr;
    const OrtApi* api = nullptr;
    OrtEnv* env = nullptr;
    int users = 0;
};

Runtime& runtime() {
    static auto* r = new Runtime;  // never destroyed: sessions may outlive statics
    return *r;
}

const OrtApi& ort() { return *runtime().api; }

void check(OrtStatus* status) {
    if (!status) return;
    std::string message = ort().GetErrorMessage(status);
    ort().ReleaseStatus(status);
    throw OrtError(message);
}

// At level FATAL ONNX Runtime keeps its own error lines off standard error
// (which is our log); its errors still reach us as statuses.
//
// This build of ONNX Runtime also collects usage telemetry: it keeps a device
// identifier on disk and keeps trying to upload events to its vendor's
// servers from threads of its own. Quindra talks to no server but the
// user's speech service, so telemetry is switched off: the environment
// variables (read once, when the runtime initialises) stop it completely;
// the API call covers builds that only know that.
OrtEnv* acquire_runtime() {
    Runtime& r = runtime();
    std::lock_guard lock(r.m);
    if (!r.library) {
        disable_runtime_telemetry();
        void* lib = nullptr;
        try {
            lib = platform::load_library(QUINDRA_ORT_LIBRARY);
        } catch (const platform::LibraryError& e) {
            throw OrtError(e.what());
        }
        using GetApiBase = const OrtApiBase* (*)();
        auto get_base = reinterpret_cast<GetApiBase>(platform::library_symbol(lib, "OrtGetApiBase"));
        const OrtApi* api = get_base ? get_base()->GetApi(ORT_API_VERSION) : nullptr;
        if (!api) {
            platform::unload_library(lib);
            throw OrtError("ONNX Runtime (" QUINDRA_ORT_LIBRARY ") does not offer API version " +
                           std::to_string(ORT_API_VERSION));
        }
        OrtEnv* env = nullptr;
        OrtStatus* st = api->CreateEnv(ORT_LOGGING_LEVEL_FATAL, "quindra", &env);
        if (!st) st = api->DisableTelemetryEvents(env);
        if (st) {
            std::string message = api->GetErrorMessage(st);
            api->ReleaseStatus(st);
            if (env) api->ReleaseEnv(env);
            platform::unload_library(lib);
            throw OrtError(message);
        }
        r.library = lib;
        r.api = api;
        r.env = env;
    }
    ++r.users;
    return r.env;
}

// The last user lets the environment and the library go, and the heap they
// used goes back to the system.
void release_runtime() {
    Runtime& r = runtime();
    std::lock_guard lock(r.m);
    if (r.users == 0 || --r.users > 0) return;
    r.api->ReleaseEnv(r.env);
    r.env = nullptr;
    r.api = nullptr;
    platform::unload_library(r.library);
    r.library = nullptr;
    platform::release_free_memory();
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

SileroVAD::SileroVAD(const std::string& model_path, double threshold_)
    : threshold(threshold_), _model_path(model_path) {
    std::lock_guard lock(_load_mutex);
    _load();
}

void SileroVAD::_load() {
    const std::string& model_path = _model_path;
    OrtEnv* env_ = acquire_runtime();
    _holds_runtime = true;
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
            if (!status) status = ort().CreateSession(env_, ort_file.c_str(), ort_opts.p, &session);
            if (status) {
                ort().ReleaseStatus(status);
                session = nullptr;
            } else {
                const std::u8string name = ort_file.u8string();
                _model_file.assign(name.begin(), name.end());
            }
        }
        if (!session) {
            check(ort().CreateSession(env_, model_file.c_str(), opts.p, &session));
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
    _ready.store(true);
}

SileroVAD::~SileroVAD() {
    {
        std::lock_guard lock(_load_mutex);
        _reaper_stop = true;
    }
    _reaper_cv.notify_all();
    if (_reaper.joinable()) _reaper.join();
    std::lock_guard lock(_load_mutex);
    _release();
}

void SileroVAD::_release() noexcept {
    _ready.store(false);
    if (!_holds_runtime) return;
    OrtValue** values[] = {&_input_value, &_sr_value, &_state_value[0], &_state_value[1], &_prob_value};
    for (OrtValue** v : values) {
        if (*v) ort().ReleaseValue(*v);
        *v = nullptr;
    }
    if (_mem) ort().ReleaseMemoryInfo(_mem);
    _mem = nullptr;
    if (session) ort().ReleaseSession(session);
    session = nullptr;
    _output_names.clear();
    _output_name_ptrs.clear();
    _holds_runtime = false;
    release_runtime();
}

void SileroVAD::unload() {
    std::lock_guard lock(_load_mutex);
    _release_due = false;
    if (_users == 0) _release();
}

void SileroVAD::acquire(std::function<void(const std::string&)> on_failure) {
    std::lock_guard lock(_load_mutex);
    ++_users;
    _release_due = false;
    if (_ready.load() || _loading) return;
    _loading = true;
    _load_failure = std::move(on_failure);
    try {
        run_on_worker([this] {
            std::string failure;
            {
                std::lock_guard inner(_load_mutex);
                if (!_ready.load() && _users > 0) {
                    try {
                        _load();
                    } catch (const std::exception& e) {
                        failure = e.what();
                    }
                }
                _loading = false;
            }
            if (!failure.empty() && _load_failure) _load_failure(failure);
        });
    } catch (const std::exception& e) {
        _loading = false;
        if (_load_failure) _load_failure(e.what());
    }
}

void SileroVAD::release(std::chrono::milliseconds idle) {
    {
        std::lock_guard lock(_load_mutex);
        if (_users > 0) --_users;
        if (_users > 0) return;
        _release_due = true;
        _release_at = std::chrono::steady_clock::now() + idle;
        if (!_reaper.joinable()) _reaper = std::thread([this] { _reaper_loop(); });
    }
    _reaper_cv.notify_all();
}

void SileroVAD::_reaper_loop() {
    std::unique_lock lock(_load_mutex);
    while (!_reaper_stop) {
        if (!_release_due) {
            _reaper_cv.wait(lock);
            continue;
        }
        if (std::chrono::steady_clock::now() < _release_at) {
            _reaper_cv.wait_until(lock, _release_at);
            continue;
        }
        _release_due = false;
        if (_users == 0 && !_loading) _release();
    }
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
    if (!_ready.load()) throw OrtError("the speech detector is not loaded");
    return static_cast<double>(_infer(audio_chunk)) > threshold;
}

double SileroVAD::get_speech_prob(std::span<const float> audio_chunk) {
    if (!_ready.load()) throw OrtError("the speech detector is not loaded");
    return static_cast<double>(_infer(audio_chunk));
}

}  // namespace quindra

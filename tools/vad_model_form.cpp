// Build tool: writes the detector's model in ONNX Runtime's own format
// (a flat buffer the runtime maps without parsing a protobuf graph), so the
// program's session keeps less memory for its whole life.
//
//   vad_model_form MODEL.onnx OUT.ort
//
// The graph is optimised to the "extended" level only: those rewrites hold
// on any x86-64 CPU, unlike the layout changes of the highest level, which
// depend on the instruction set of the machine doing the conversion.
//
// The runtime orders a table of the written file (its kernels' type
// constraints) by a hash seeded with an address of its own, so with address
// randomisation each run writes the same model in another order. The tool
// therefore runs itself again with randomisation off and a fixed stack
// limit (which sets where the libraries are mapped), so that the same model
// and runtime give the same bytes in any folder and any run.
#include <onnxruntime_c_api.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

const OrtApi* api = nullptr;

bool ok(OrtStatus* status, const char* what) {
    if (!status) return true;
    std::fprintf(stderr, "vad_model_form: %s: %s\n", what, api->GetErrorMessage(status));
    api->ReleaseStatus(status);
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vad_model_form MODEL.onnx OUT.ort\n");
        return 2;
    }
    const int persona = personality(0xffffffff);
    if (persona != -1 && !(persona & ADDR_NO_RANDOMIZE)) {
        rlimit stack{8 << 20, 8 << 20};
        rlimit now{};
        if (getrlimit(RLIMIT_STACK, &now) == 0 && now.rlim_max != RLIM_INFINITY && now.rlim_max < stack.rlim_max)
            stack = {now.rlim_max, now.rlim_max};
        setrlimit(RLIMIT_STACK, &stack);
        if (personality(static_cast<unsigned long>(persona) | ADDR_NO_RANDOMIZE) != -1) {
            execv("/proc/self/exe", argv);
            std::fprintf(stderr, "vad_model_form: cannot run again without address randomisation\n");
            return 1;
        }
    }
    // No usage telemetry from a build step either.
    setenv("ORT_DISABLE_TELEMETRY", "1", 1);
    setenv("ORT_TELEMETRY_DISABLED", "1", 1);
    api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
    if (!api) {
        std::fprintf(stderr, "vad_model_form: ONNX Runtime does not offer API version %d\n", ORT_API_VERSION);
        return 1;
    }
    const std::string out = argv[2];
    const std::string partial = out + ".partial";
    OrtEnv* env = nullptr;
    OrtSessionOptions* opts = nullptr;
    OrtSession* session = nullptr;
    const bool done = ok(api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "vad_model_form", &env), "environment") &&
                      ok(api->CreateSessionOptions(&opts), "options") &&
                      ok(api->SetSessionGraphOptimizationLevel(opts, ORT_ENABLE_EXTENDED), "options") &&
                      ok(api->AddSessionConfigEntry(opts, "session.save_model_format", "ORT"), "options") &&
                      ok(api->SetOptimizedModelFilePath(opts, partial.c_str()), "options") &&
                      ok(api->CreateSession(env, argv[1], opts, &session), argv[1]);
    if (session) api->ReleaseSession(session);
    if (opts) api->ReleaseSessionOptions(opts);
    if (env) api->ReleaseEnv(env);
    std::error_code ec;
    if (!done || !std::filesystem::is_regular_file(partial, ec)) {
        std::filesystem::remove(partial, ec);
        if (done) std::fprintf(stderr, "vad_model_form: nothing written to %s\n", partial.c_str());
        return 1;
    }
    std::filesystem::rename(partial, out, ec);
    if (ec) {
        std::fprintf(stderr, "vad_model_form: %s: %s\n", out.c_str(), ec.message().c_str());
        return 1;
    }
    return 0;
}

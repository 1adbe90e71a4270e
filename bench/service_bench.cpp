// Our own cost per service request: one transcription of a 10 s clip and one
// cleanup against the loopback stand-in (tests/harness/fake_groq.py), over real
// TLS with a fresh connection each time, as in the program.
//
// Reported per request (means over the iterations):
//   client_ms     wall time of the call in our process
//   server_ms     the server's own handling (request read, parse, reply), from its record
//   handshake_ms  the server's wall time for the TLS handshake (shared work)
//   overhead_ms   client_ms - server_ms: connect, TLS, sending, reading the
//                 reply, building the body and parsing the answer
//
// BM_CleanupSystemBundle trusts the system's whole CA bundle (with the test
// CA added), as an installed program trusts the system's certificates: it
// shows what parsing a large bundle costs per request.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include "../tests/harness/fake_groq.h"
#include "quindra_win/api/groq_direct.h"
#include "quindra_win/audio/recorder.h"

namespace {

using quindra::testing::FakeGroq;

FakeGroq& server() {
    static FakeGroq s;
    return s;
}

std::string ten_second_wav() {
    std::vector<float> samples(10 * quindra::SAMPLE_RATE);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / quindra::SAMPLE_RATE);
    return quindra::_audio_to_wav(quindra::AudioClip(std::move(samples)));
}

template <typename Call>
void run(benchmark::State& state, const char* path, const nlohmann::json& reply, Call&& call,
         bool system_bundle = false) {
    FakeGroq& s = server();
    s.reset();
    s.set_default(reply);
    double client = 0, handled = 0, handshake = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        quindra::ServiceOptions o = s.options();
        if (system_bundle) o.ca_bundle = quindra::testing::system_bundle_with_test_ca();
        quindra::ServiceResult r = call(o);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(secs);
        benchmark::DoNotOptimize(r);
        auto recs = s.requests();
        s.reset();
        s.set_default(reply);
        if (recs.size() != 1 || recs[0]["path"] != path || !r.error.value_or("").empty()) {
            state.SkipWithError("unexpected request or reply");
            return;
        }
        client += secs * 1000.0;
        handled += recs[0]["handling_ms"].get<double>();
        handshake += recs[0]["handshake_ms"].get<double>();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["client_ms"] = client / n;
    state.counters["server_ms"] = handled / n;
    state.counters["handshake_ms"] = handshake / n;
    state.counters["overhead_ms"] = (client - handled) / n;
}

void BM_Transcribe10s(benchmark::State& state) {
    static const std::string wav = ten_second_wav();
    run(state, FakeGroq::TRANSCRIPTIONS, {{"transcript", "a ten second clip"}},
        [](const quindra::ServiceOptions& o) {
            return quindra::transcribe_with_groq(wav, "gsk_bench", "whisper-large-v3", std::nullopt, o);
        });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wav.size()));
}

void BM_Cleanup(benchmark::State& state) {
    run(state, FakeGroq::CHAT, {{"chat", "So I think it's fine, we should go."}},
        [](const quindra::ServiceOptions& o) {
            return quindra::cleanup_with_groq("so um I think it's like, fine you know we should go",
                                              "gsk_bench", "general", o);
        });
}

void BM_CleanupSystemBundle(benchmark::State& state) {
    run(
        state, FakeGroq::CHAT, {{"chat", "So I think it's fine, we should go."}},
        [](const quindra::ServiceOptions& o) {
            return quindra::cleanup_with_groq("so um I think it's like, fine you know we should go",
                                              "gsk_bench", "general", o);
        },
        true);
}

BENCHMARK(BM_Transcribe10s)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_Cleanup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(BM_CleanupSystemBundle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();

// The service client over real TLS against the loopback stand-in of
// tests/harness/fake_groq.py, with certificate and host checks on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <random>
#include <thread>

#include "../harness/fake_groq.h"
#include "../harness/service_texts.h"
#include "quindra_win/api/groq_direct.h"
#include "quindra_win/audio/recorder.h"
#include "quindra_win/config.h"

namespace quindra {
namespace {

using testing::FakeGroq;
using testing::EXPECTED_CLEANUP_TEXT;
using testing::EXPECTED_PRESET_TEXTS;
using json = nlohmann::ordered_json;
using Kind = ServiceError::Kind;
using namespace std::string_literals;

// The test calls send this key as their bearer token. The fixture searches error texts for it, so
// it has to be a string that would not turn up in a message by chance.
const std::string KEY = "gsk_TEST_secret_0123456789";

// Collects six bits per character in `val`; `bits` starts at -8 and reaches 0 or more once a whole
// byte is waiting. For "TQ==", T is 19 and Q is 16, so `val` is 19 * 64 + 16 = 1232 and `bits` is
// 4; 1232 >> 4 gives 77, the letter M.
std::string base64_decode(const std::string& in) {
    static const std::string chars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int val = 0, bits = -8;
    for (char c : in) {
        auto p = chars.find(c);
        // Padding is not in the alphabet, so the first '=' ends the decoding. So would a line
        // break, which means the input must be one unbroken run.
        if (p == std::string::npos) break;
        val = (val << 6) + static_cast<int>(p);
        bits += 6;
        if (bits >= 0) {
            out += static_cast<char>((val >> bits) & 0xFF);
            bits -= 8;
        }
    }
    return out;
}

// Bytes that look like a WAV file and contain what a careless multipart
// writer would mangle: NULs, CR LF, dashes.
std::string fake_wav(size_t n) {
    // The s suffix takes the length from the literal, so the NULs stay in; building from a plain
    // char pointer would stop after "RIFF". These 20 bytes are also the least the function
    // returns, whatever `n` is.
    std::string s = "RIFF\0\0\0\0WAVE\r\n--\r\n\r\n"s;
    // The fixed seed gives the same bytes on each run, so a failure that depends on the content
    // can be repeated.
    std::mt19937 rng(7);
    while (s.size() < n) s += static_cast<char>(rng() & 0xFF);
    return s;
}

// Compares names without regard to case, as HTTP does, and returns the first match. The "<absent>"
// marker lets a test check that a header was not sent with the same EXPECT_EQ it uses for values.
std::string header(const json& rec, const std::string& name) {
    for (const auto& h : rec["headers"]) {
        std::string k = h[0];
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return h[1];
    }
    return "<absent>";
}

// Builds an expected result with the other fields left at their defaults, so that a test can
// compare it as a whole with what a call returned.
ServiceResult with_text(std::optional<std::string> t) { ServiceResult r; r.text = t; return r; }
// The result expected for an HTTP error status: such replies come back as a value with both fields
// set, whereas transport faults and unreadable replies raise ServiceError.
ServiceResult failed(std::string e, int s) { ServiceResult r; r.error = e; r.status = s; return r; }

// One server serves the whole suite. A test gives it replies with `queue` (used up one by one) or
// `set_default` (used for any number of requests), then calls the client, then reads what arrived
// with `requests`. The reply has to be in place before the call, as the calls block until they
// have their result.
class GroqService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A proxy set in the developer's environment could otherwise change how the requests
        // travel. The proxy test at the end sets such variables itself and removes them again.
        for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                              "ALL_PROXY"})
            unsetenv(v);
        server = new FakeGroq();
        // The default options come from the configuration.
        Config c;
        c.GROQ_API_URL = server->base_url();
        c.CA_BUNDLE = server->ca_bundle();
        set_config(c);
    }
    static void TearDownTestSuite() { delete server; }
    // Drops the replies and records of the test before, so that request counts start from zero and
    // an unused reply cannot answer the wrong call.
    void SetUp() override { server->reset(); }

    static FakeGroq* server;
    // The long default keeps the stall time-out out of the way; tests about stalls pass a shorter
    // one.
    ServiceOptions opts(std::chrono::milliseconds stall = std::chrono::seconds(30)) {
        return server->options(stall);
    }
    // Runs `fn`, which must raise; returns the error after checking the key is not in it.
    template <typename F>
    ServiceError raised(F&& fn) {
        // Only ServiceError is caught. An exception of another type passes through to the test
        // framework and fails the test there.
        try {
            fn();
        } catch (const ServiceError& e) {
            EXPECT_EQ(std::string(e.what()).find(KEY), std::string::npos) << e.what();
            return e;
        }
        // ADD_FAILURE records the failure and goes on, since the fatal macros can only be used in
        // functions returning void. The Request kind returned after it is one that no test here
        // expects, so the caller's check of the kind fails as well.
        ADD_FAILURE() << "nothing raised";
        return ServiceError(Kind::Request, "");
    }
};
FakeGroq* GroqService::server = nullptr;

TEST_F(GroqService, TranscriptionSendsTheExactForm) {
    const std::string wav = fake_wav(50000);
    // The reply is queued ahead of the call, and the call's return value is compared with the
    // transcript given here.
    server->queue({{"path", FakeGroq::TRANSCRIPTIONS}, {"transcript", "hello world"}});
    EXPECT_EQ(transcribe_with_groq(wav, KEY, "whisper-large-v3", std::nullopt, opts()),
              with_text("hello world"));

    json reqs = server->requests();
    ASSERT_EQ(reqs.size(), 1u);
    const json& r = reqs[0];
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/openai/v1/audio/transcriptions");
    EXPECT_EQ(header(r, "Authorization"), "Bearer " + KEY);
    // With an Expect: 100-continue header a client holds the body back until the server agrees or
    // a wait runs out, which would delay each upload.
    EXPECT_EQ(header(r, "Expect"), "<absent>");
    // `rfind` with position 0 can only match at the start, so this is a prefix test; the boundary
    // after it is left open.
    EXPECT_EQ(std::string(r["content_type"]).rfind("multipart/form-data; boundary=", 0), 0u);
    const json& form = r["form"];
    ASSERT_EQ(form.size(), 3u) << form.dump();
    std::map<std::string, json> parts;
    for (const auto& p : form) parts[p["name"]] = p;
    // Parts with the same name would overwrite each other in the map. Three parts in the form and
    // three keys here together show that no name came twice.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts["model"]["text"], "whisper-large-v3");
    EXPECT_EQ(parts["response_format"]["text"], "json");
    for (const char* field : {"model", "response_format"}) {
        // A file name on a plain field would make a form parser take it for an upload.
        EXPECT_TRUE(parts[field]["filename"].is_null());
        EXPECT_TRUE(parts[field]["content_type"].is_null()) << field;
    }
    EXPECT_EQ(parts["file"]["filename"], "audio.wav");
    EXPECT_EQ(parts["file"]["content_type"], "audio/wav");
    EXPECT_EQ(parts["file"]["size"], wav.size());
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing 50000 bytes of binary
    // data twice, as EXPECT_EQ would.
    EXPECT_TRUE(base64_decode(parts["file"]["data_b64"]) == wav);
}

// A recording goes out as it is written from its blocks: a minute of 32 ms
// blocks arrives as the very bytes of its WAV file; a body whose producer
// gives less than it promised fails the request instead of sending a
// truncated file.
TEST_F(GroqService, StreamedBodyArrivesWholeAndAShortOneIsRefused) {
    std::vector<AudioClip::Block> blocks;
    // 1875 blocks of 512 samples make 960000 samples; at 32 ms a block that is 60 s, or 16000
    // samples a second.
    for (int b = 0; b < 1875; ++b) {
        std::vector<float> block(512);
        // The sine runs on across the blocks, as its argument counts samples from the start of the
        // clip. Blocks that were lost or swapped would therefore change the bytes, which equal
        // blocks would not show.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.5f * std::sin(0.002f * float(b * 512 + i));
        blocks.push_back(std::make_shared<const std::vector<float>>(std::move(block)));
    }
    const AudioClip clip(blocks);
    const WavStream wav(clip);
    // The body is a total size plus a function that copies up to `n` bytes from offset `at` and
    // returns how many it gave. The lambda holds `wav` by reference, so `wav` has to outlive the
    // request.
    const UploadBody body{wav.size(), [&wav](std::size_t at, char* out, std::size_t n) { return wav.read(at, out, n); }};
    server->queue({{"path", FakeGroq::TRANSCRIPTIONS}, {"transcript", "a whole minute"}});
    EXPECT_EQ(transcribe_with_groq(body, KEY, "whisper-large-v3", std::nullopt, opts()), with_text("a whole minute"));
    json reqs = server->requests();
    ASSERT_EQ(reqs.size(), 1u);
    for (const json& part : reqs[0]["form"])
        if (part["name"] == "file") EXPECT_TRUE(base64_decode(part["data_b64"]) == _audio_to_wav(clip));

    const UploadBody short_body{100000, [](std::size_t at, char* out, std::size_t n) {
                                    // Promises 100000 bytes but ends at 60000. Asked for 16384
                                    // bytes at offset 59000, it gives 1000; at 60000 it gives 0.
                                    // The comparison comes first because 60000 - at is unsigned
                                    // and would wrap round to a huge count for larger offsets.
                                    n = at >= 60000 ? 0 : std::min<std::size_t>(n, 60000 - at);
                                    std::fill(out, out + n, 'x');
                                    return n;
                                }};
    server->queue({{"path", FakeGroq::TRANSCRIPTIONS}, {"transcript", "never"}});
    auto e = raised([&] { transcribe_with_groq(short_body, KEY, "whisper-large-v3", std::nullopt, opts()); });
    EXPECT_EQ(e.kind(), Kind::Network) << e.what();
    reqs = server->requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The length covers the other form parts and the boundaries too, so it is above the 100000
    // promised for the file alone. It goes out before the shortage can be noticed.
    EXPECT_GT(std::stoul(header(reqs[1], "Content-Length")), 100000u);  // the promised size
    // The 1000 bytes on top of the 60000 leave room for the form's own text around the file.
    // Padding the body up to the promised size would break this limit.
    EXPECT_LT(reqs[1]["body_size"].get<std::size_t>(), 60000u + 1000u) << "the connection ended where the producer did";
}

TEST_F(GroqService, TranscriptionLanguagePartOnlyWhenGiven) {
    // One default answers all three calls; a queued reply would serve only the first.
    server->set_default({{"transcript", "x"}});
    transcribe_with_groq("RIFF", KEY, "whisper-large-v3", std::string("fr"), opts());
    transcribe_with_groq("RIFF", KEY, "whisper-large-v3", std::string(""), opts());
    transcribe_with_groq("RIFF", KEY, "whisper-large-v3", std::nullopt, opts());
    json reqs = server->requests();
    ASSERT_EQ(reqs.size(), 3u);
    // Puts the part names in one string in the order they were sent, with the value added for the
    // language. One comparison thus covers presence, order and value: the file comes last, after
    // the small fields.
    auto names = [](const json& r) {
        std::string s;
        for (const auto& p : r["form"]) s += std::string(p["name"]) + (p["name"] == "language" ? "=" + std::string(p["text"]) : "") + " ";
        return s;
    };
    EXPECT_EQ(names(reqs[0]), "model response_format language=fr file ");
    EXPECT_EQ(names(reqs[1]), "model response_format file ");
    EXPECT_EQ(names(reqs[2]), "model response_format file ");
}

TEST_F(GroqService, VocabularyTravelsAsPromptAndCleanupLine) {
    server->set_default({{"path", FakeGroq::TRANSCRIPTIONS}, {"transcript", "x"}});
    transcribe_with_groq("RIFF", KEY, "whisper-large-v3", std::nullopt, opts(), {"Cyrille", "n8n", "Kubernetes"});
    transcribe_with_groq("RIFF", KEY, "whisper-large-v3", std::nullopt, opts(), {});
    json reqs = server->requests();
    ASSERT_EQ(reqs.size(), 2u);
    // Only parts whose text is a string are kept, since converting a JSON null to std::string
    // throws.
    std::map<std::string, std::string> with;
    for (const auto& p : reqs[0]["form"])
        if (p["text"].is_string()) with[p["name"]] = p["text"];
    EXPECT_EQ(with["prompt"], "Glossary: Cyrille, n8n, Kubernetes.");
    for (const auto& p : reqs[1]["form"]) EXPECT_NE(p["name"], "prompt");  // none without words

    // Clears the two transcriptions from the record, so that the chat requests are again found at
    // index 0 and 1.
    server->reset();
    server->set_default({{"chat", "Fine."}});
    cleanup_with_groq("so it is fine", KEY, "general", opts(), {"Cyrille", "n8n"});
    cleanup_with_groq("so it is fine", KEY, "general", opts(), {});
    reqs = server->requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["json"]["messages"][0]["content"],
              EXPECTED_CLEANUP_TEXT + "\n- Keep these names and terms spelled exactly as written here: Cyrille, n8n");
    // Without words the instruction must be exactly the usual text, with no leftover line about
    // names.
    EXPECT_EQ(reqs[1]["json"]["messages"][0]["content"], EXPECTED_CLEANUP_TEXT);
}

TEST_F(GroqService, KeyCheckAsksForTheModels) {
    // Only a 401 or 403 says something about the key. A server fault or a lost connection leaves
    // it unchecked, so that an outage does not make a good key look bad. The detail is the
    // service's own message when the body has one, otherwise the HTTP status.
    struct Case {
        const char* what;
        json reply;
        KeyCheck::Verdict want;
        std::string detail;  // a part of it
    };
    const Case cases[] = {
        {"accepted", {{"body", R"({"object": "list", "data": []})"}}, KeyCheck::Verdict::accepted, ""},
        {"refused", {{"status", 401}, {"body", R"({"error": {"message": "Invalid API Key"}})"}},
         KeyCheck::Verdict::refused, "Invalid API Key"},
        {"forbidden, no document", {{"status", 403}, {"body", "no"}}, KeyCheck::Verdict::refused, "HTTP 403"},
        {"service fault", {{"status", 503}, {"body", "busy"}}, KeyCheck::Verdict::unchecked, "HTTP 503"},
        {"dropped", {{"drop", true}}, KeyCheck::Verdict::unchecked, "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server->reset();
        server->queue(c.reply);
        KeyCheck k = check_groq_key(KEY, opts());
        EXPECT_EQ(k.verdict, c.want) << k.detail;
        EXPECT_NE(k.detail.find(c.detail), std::string::npos) << k.detail;
        EXPECT_EQ(k.detail.find(KEY), std::string::npos);
        json reqs = server->requests();
        // Holds for the dropped connection too: the check makes one attempt and does not repeat
        // it.
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0]["method"], "GET");
        EXPECT_EQ(reqs[0]["path"], "/openai/v1/models");
        EXPECT_EQ(header(reqs[0], "Authorization"), "Bearer " + KEY);
    }
    // A service that never answers gives no verdict within the check's own limit.
    server->reset();
    server->queue({{"stall", 30}});
    auto t0 = std::chrono::steady_clock::now();
    KeyCheck k = check_groq_key(KEY, opts());
    EXPECT_EQ(k.verdict, KeyCheck::Verdict::unchecked);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, KEY_CHECK_TIMEOUT + std::chrono::seconds(3));
    // The upper bound alone would also pass if the check failed at once, which gives the same
    // verdict. The lower one shows that it really waited for about its whole limit.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, KEY_CHECK_TIMEOUT - std::chrono::seconds(1));
}

TEST_F(GroqService, TranscriptionReplies) {
    // An error status is returned as a result with its body as the text. A 200 has to hold a JSON
    // object: a missing text member is accepted and gives a default result, but a text that is
    // null or a number raises.
    struct Case {
        const char* what;
        json reply;
        std::optional<ServiceResult> want;  // absent: must raise Malformed
    };
    const std::string err401 = R"({"error":{"message":"Invalid API Key","type":"invalid_request_error"}})";
    // The ill-formed reply is given as base64 because JSON text cannot carry such bytes. It comes
    // back with U+FFFD (EF BF BD) in place of the bad byte, so error texts are valid UTF-8 for
    // whoever shows them.
    const Case cases[] = {
        {"401 with JSON", {{"status", 401}, {"body", err401}}, failed(err401, 401)},
        {"500 empty: its status instead", {{"status", 500}, {"body", ""}}, failed("HTTP 500", 500)},
        {"413 text", {{"status", 413}, {"body", "too large"}}, failed("too large", 413)},
        {"302 not followed",
         {{"status", 302}, {"body", "moved"}, {"headers", {{"Location", "/openai/v1/audio/transcriptions"}}}},
         failed("moved", 302)},
        {"400 ill-formed UTF-8", {{"status", 400}, {"body_b64", "b2sg/w=="}}, failed("ok \xEF\xBF\xBD", 400)},
        {"empty text", {{"body", R"({"text": ""})"}}, with_text("")},
        {"no text member", {{"body", R"({"language": "en"})"}}, ServiceResult{}},
        {"non-ASCII text", {{"body", R"({"text": "Gr\u00fc\u00dfe \u65e5\u672c"})"}}, with_text("Grüße 日本")},
        {"not JSON", {{"body", "<html>oops</html>"}}, std::nullopt},
        {"empty 200", {{"body", ""}}, std::nullopt},
        {"JSON array", {{"body", "[1, 2]"}}, std::nullopt},
        {"JSON string", {{"body", "\"text\""}}, std::nullopt},
        {"text is a number", {{"body", R"({"text": 5})"}}, std::nullopt},
        {"text is null", {{"body", R"({"text": null})"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Needed for each case, as the count after it expects exactly one request.
        server->reset();
        server->queue(c.reply);
        if (c.want) {
            EXPECT_EQ(transcribe_with_groq("RIFF", KEY, "whisper-large-v3", std::nullopt, opts()), *c.want);
        } else {
            auto e = raised([&] { transcribe_with_groq("RIFF", KEY, "whisper-large-v3", std::nullopt, opts()); });
            EXPECT_EQ(e.kind(), Kind::Malformed) << e.what();
        }
        EXPECT_EQ(server->requests().size(), 1u);  // one request, no redirect followed, no retry
    }
}

TEST_F(GroqService, ChatRequestsSendExactBodies) {
    // `user` is the text expected in the request and `answer` the raw reply, while `want` is what
    // the caller gets after any tidying. `call` is a function so that it can run after its reply
    // has been queued.
    struct Case {
        const char* what;
        std::function<ServiceResult()> call;
        const char* model;
        std::string system;
        std::string user;
        double temperature;
        int max_tokens;
        std::string answer;
        ServiceResult want;
    };
    // Each operation fills its own field: cleanup `text`, translation `translated_text`, actions
    // and presets `result`. An answer stored in the wrong one makes the comparison fail.
    ServiceResult translated, action, preset, long_translated;
    long_translated.translated_text = "Hecho.";
    std::string long_text;
    // The sentence has 47 characters with its closing space; 96 * 47 = 4512, and one less after
    // the last space is removed.
    for (int i = 0; i < 96; ++i) long_text += "this is the next sentence of a long dictation. ";
    long_text.pop_back();  // 4511 characters, as the filler removal leaves them
    // 4511 / 3 is 1503 in whole numbers, so this is 2 * 1504 = 3008. That is above both the 500
    // expected for short cleanups and the 2000 for short translations, so a fixed limit would fail
    // the long cases.
    const int long_tokens = 2 * (4511 / 3 + 1);
    translated.translated_text = "Hola, \u00bfqu\u00e9 tal?\n";
    action.result = "  shorter \n";
    preset.result = "\"More detail.\"";
    // Cleanup works on both sides of the call: fillers such as "um" and "you know" are gone before
    // the text is sent, and the answer loses its outer spaces and quotes. The other operations
    // send the text as given, outer spaces included, and return the answer untouched, down to a
    // final line break.
    const Case cases[] = {
        {"cleanup", [&] { return cleanup_with_groq("So um I think you know it's, like, fine", KEY, "code", opts()); },
         "llama-3.1-8b-instant", EXPECTED_CLEANUP_TEXT, "So I think it's, fine", 0.1, 500,
         "  \"So I think it's, fine.\"\n", with_text("So I think it's, fine.")},
        {"cleanup of fillers only", [&] { return cleanup_with_groq("um um um", KEY, "general", opts()); },
         "llama-3.1-8b-instant", EXPECTED_CLEANUP_TEXT, "", 0.1, 500, "'", with_text("")},
        {"translate", [&] { return translate_with_groq("  hi, how are you?  ", "Spanish", KEY, opts()); },
         "llama-3.3-70b-versatile", testing::expected_translation_text("Spanish"), "  hi, how are you?  ", 0.3, 2000,
         "Hola, \u00bfqu\u00e9 tal?\n", translated},
        // Five minutes of dictation (about 4500 characters): the answer may be as long.
        {"cleanup of a long dictation", [&] { return cleanup_with_groq(long_text, KEY, "general", opts()); },
         "llama-3.1-8b-instant", EXPECTED_CLEANUP_TEXT, long_text, 0.1, long_tokens, "Done.", with_text("Done.")},
        {"translation of a long dictation", [&] { return translate_with_groq(long_text, "Spanish", KEY, opts()); },
         "llama-3.3-70b-versatile", testing::expected_translation_text("Spanish"), long_text, 0.3, long_tokens, "Hecho.",
         long_translated},
        {"action", [&] { return ai_action_with_groq("a long text", "make it shorter", KEY, opts()); },
         "llama-3.1-8b-instant", testing::expected_action_text("make it shorter"), "a long text", 0.5, 2000,
         "  shorter \n", action},
    };
    // The fixed cases are copied to a vector so that the presets can be added. Each added call
    // keeps its own copy of the preset name, because it runs only after the loop that built it has
    // ended.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Every preset, each with its own instruction.
    for (const auto& [name, text] : EXPECTED_PRESET_TEXTS)
        all.push_back({name.c_str(), [&, name = name] { return ai_preset_with_groq("Detail", name, KEY, opts()); },
                       "llama-3.1-8b-instant", text, "Detail", 0.5, 2000, "\"More detail.\"", preset});
    for (const auto& c : all) {
        SCOPED_TRACE(c.what);
        server->reset();
        server->queue({{"path", FakeGroq::CHAT}, {"chat", c.answer}});
        EXPECT_EQ(c.call(), c.want);
        json reqs = server->requests();
        ASSERT_EQ(reqs.size(), 1u);
        const json& r = reqs[0];
        EXPECT_EQ(r["method"], "POST");
        EXPECT_EQ(r["path"], "/openai/v1/chat/completions");
        EXPECT_EQ(header(r, "Authorization"), "Bearer " + KEY);
        EXPECT_EQ(header(r, "Content-Type"), "application/json");
        // Compares byte for byte with the client's own `_chat_body`, which would not notice a
        // mistake made inside that function. The checks on the parsed members below do not rely on
        // it.
        EXPECT_EQ(r["body_text"], _chat_body(c.model, c.system, c.user, c.temperature, c.max_tokens));
        // Member order and values as the server parsed them.
        const json& body = r["json"];
        // `json` here is the ordered variant, which keeps members as they came; the default type
        // would sort them by name and hide a changed order.
        std::string order;
        for (auto it = body.begin(); it != body.end(); ++it) order += it.key() + " ";
        EXPECT_EQ(order, "model messages temperature max_tokens ");
        EXPECT_EQ(body["model"], c.model);
        EXPECT_EQ(body["messages"],
                  json::parse(json::array({{{"role", "system"}, {"content", c.system}},
                                           {{"role", "user"}, {"content", c.user}}}).dump()));
        // Allows only a rounding step or so. A 0.1 that had passed through a float, and so become
        // 0.100000001, would fail.
        EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), c.temperature);
        // Checked apart from the value, because the JSON library treats 500.0 and 500 as equal.
        EXPECT_TRUE(body["max_tokens"].is_number_integer());
        EXPECT_EQ(body["max_tokens"], c.max_tokens);
    }
}

TEST_F(GroqService, ChatReplies) {
    // A chat reply counts only if the content of the first choice's message is a string. The
    // replies with status 200 here each break that chain at a different place, and must raise
    // rather than crash or give an empty answer.
    struct Case { const char* what; json reply; std::optional<ServiceResult> want; };
    const Case cases[] = {
        {"429", {{"status", 429}, {"body", R"({"error":"rate"})"}}, failed(R"({"error":"rate"})", 429)},
        {"503 empty: its status instead", {{"status", 503}}, failed("HTTP 503", 503)},
        {"not JSON", {{"body", "nope"}}, std::nullopt},
        {"no choices", {{"body", R"({"id": "x"})"}}, std::nullopt},
        {"empty choices", {{"body", R"({"choices": []})"}}, std::nullopt},
        {"content null", {{"body", R"({"choices": [{"message": {"content": null}}]})"}}, std::nullopt},
        {"content number", {{"body", R"({"choices": [{"message": {"content": 3}}]})"}}, std::nullopt},
        {"message missing", {{"body", R"({"choices": [{"text": "hi"}]})"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The same reply through each of the four operations.
        const std::function<ServiceResult()> ops[] = {
            [&] { return cleanup_with_groq("some text", KEY, "general", opts()); },
            [&] { return translate_with_groq("some text", "German", KEY, opts()); },
            [&] { return ai_action_with_groq("some text", "fix it", KEY, opts()); },
            [&] { return ai_preset_with_groq("some text", "grammar", KEY, opts()); },
        };
        for (const auto& op : ops) {
            // Each operation uses up one reply, so it is queued again for every one of them.
            server->queue(c.reply);
            if (c.want) {
                // An error goes into the same two fields whichever operation was called, so one
                // expected result serves all four.
                EXPECT_EQ(op(), *c.want);
            } else {
                EXPECT_EQ(raised(op).kind(), Kind::Malformed);
            }
        }
    }
}

TEST_F(GroqService, StallBeyondTheTimeoutRaises) {
    // The server would close the connection after 20 s, which would be a
    // broken connection: a Timeout proves our own stall time-out fired.
    for (const char* mode : {"stall", "stall_after_headers"}) {
        SCOPED_TRACE(mode);
        server->queue({{mode, 20}, {"transcript", "never sent"}});
        auto e = raised([&] {
            transcribe_with_groq(fake_wav(20000), KEY, "whisper-large-v3", std::nullopt,
                                 opts(std::chrono::milliseconds(700)));
        });
        EXPECT_EQ(e.kind(), Kind::Timeout) << e.what();
        // The request deadlines raise Kind::Timeout as well. The 700 ms in the message shows that
        // it was the stall limit that ended the wait.
        EXPECT_NE(std::string(e.what()).find("700 ms"), std::string::npos) << e.what();
    }
}

TEST_F(GroqService, SlowButMovingReplyIsNotAStall) {
    // 2.4 s in all, never more than 0.4 s without a byte, under a 1 s stall time-out.
    server->queue({{"chat", "slow but steady"}, {"trickle_pieces", 6}, {"trickle_interval", 0.4}});
    ServiceResult want;
    want.result = "slow but steady";
    // The whole reply takes longer than the 1 s allowed, so it can only succeed if the stall clock
    // starts again whenever bytes arrive.
    EXPECT_EQ(ai_action_with_groq("t", "c", KEY, opts(std::chrono::seconds(1))), want);
}

TEST_F(GroqService, BrokenConnectionsRaise) {
    // A transcription cut off midway must raise instead of returning the part that came. The kind
    // is Network, as the connection had been made; Connect is for those that never were.
    for (json reply : {json{{"drop", true}}, json{{"truncate", true}, {"transcript", "cut"}}}) {
        SCOPED_TRACE(reply.dump());
        server->queue(reply);
        auto e = raised([&] { transcribe_with_groq("RIFF", KEY, "whisper-large-v3", std::nullopt, opts()); });
        EXPECT_EQ(e.kind(), Kind::Network) << e.what();
    }
}

TEST_F(GroqService, CertificateChecks) {
    const ServiceOptions good = opts();
    // Both copies differ from the working options in the bundle alone, so a refusal can only come
    // from the trust check. One names a different CA, the other names no bundle at all.
    ServiceOptions other_ca = good, system_store = good;
    other_ca.ca_bundle = testing::test_ca_dir() / "other_ca.pem";
    system_store.ca_bundle.reset();
    for (const auto& o : {other_ca, system_store}) {
        auto e = raised([&] { transcribe_with_groq("RIFF", KEY, "whisper-large-v3", std::nullopt, o); });
        EXPECT_EQ(e.kind(), Kind::Connect) << e.what();
    }
    // A certificate from the trusted CA, but for another host name.
    FakeGroq wrong("wronghost");
    wrong.queue({{"transcript", "must not arrive"}});
    auto e = raised([&] {
        transcribe_with_groq("RIFF", KEY, "whisper-large-v3", std::nullopt, wrong.options());
    });
    EXPECT_EQ(e.kind(), Kind::Connect) << e.what();
    // The request and its authorization header follow the handshake. An empty record shows that
    // the key was not sent to a host whose name did not match.
    EXPECT_EQ(wrong.requests().size(), 0u);
    EXPECT_EQ(server->requests().size(), 0u);  // nothing reached the server past the handshake
}

TEST_F(GroqService, TrustedCertificatesFromLargeEmptyAndRepairedBundles) {
    namespace fs = std::filesystem;
    const fs::path dir = testing::scratch_dir("quindra_bundle_");

    // The system's bundle with the test CA at its end: found among them all,
    // and again by a second request (the bundle is loaded once).
    ServiceOptions large = opts();
    large.ca_bundle = testing::system_bundle_with_test_ca();
    for (int i = 0; i < 2; ++i) {
        server->queue({{"transcript", "through the large bundle"}});
        EXPECT_EQ(transcribe_with_groq("RIFF", KEY, "whisper-large-v3", std::nullopt, large).text,
                  "through the large bundle");
    }

    // An empty bundle trusts nothing; once it holds the CA, requests pass.
    ServiceOptions repaired = opts();
    repaired.ca_bundle = dir / "repaired.pem";
    // Opening and closing the stream creates the file with no content, so the path exists but
    // holds no certificate.
    std::ofstream(*repaired.ca_bundle, std::ios::binary).close();
    auto e = raised([&] { transcribe_with_groq("RIFF", KEY, "whisper-large-v3", std::nullopt, repaired); });
    EXPECT_EQ(e.kind(), Kind::Connect) << e.what();
    // These two came from the loop over the large bundle; the refused attempt added none.
    EXPECT_EQ(server->requests().size(), 2u);
    // The path stays the same and only the content changes. A client that remembered the first
    // load by path alone would go on refusing the server here.
    fs::copy_file(server->ca_bundle(), *repaired.ca_bundle, fs::copy_options::overwrite_existing);
    server->queue({{"transcript", "after the repair"}});
    EXPECT_EQ(transcribe_with_groq("RIFF", KEY, "whisper-large-v3", std::nullopt, repaired).text,
              "after the repair");
    fs::remove_all(dir);
}

TEST_F(GroqService, RefusedConnectionRaises) {
    // A port that was just free: bind, read it back, close.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which asks the system to choose a free one;
    // getsockname then tells which it was. The socket never listens, and after the close nothing
    // is bound there.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    ServiceOptions o = opts();
    // The port is stored in network byte order, so it has to be converted before it is printed.
    // The connection is refused before TLS begins, and the kind is still Connect, as for a failed
    // certificate check.
    o.api_base = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/openai/v1";
    auto e = raised([&] { cleanup_with_groq("some text", KEY, "general", o); });
    EXPECT_EQ(e.kind(), Kind::Connect) << e.what();
}

TEST_F(GroqService, DefaultOptionsFollowTheConfiguration) {
    // The configured address is only the host part; the version path is added to it. Both calls
    // below leave out the options and so depend on the configuration set in SetUpTestSuite.
    EXPECT_EQ(GROQ_API_BASE(), server->base_url() + "/openai/v1");
    server->queue({{"transcript", "via defaults"}});
    EXPECT_EQ(transcribe_with_groq("RIFF", KEY), with_text("via defaults"));
    server->queue({{"chat", "ok."}});
    EXPECT_EQ(cleanup_with_groq("fine text", KEY), with_text("ok."));
}

TEST_F(GroqService, ConcurrentWorkers) {
    // The 0.2 s delay makes the four requests overlap instead of following one another. A default
    // reply suits them, as the order in which the threads arrive is not fixed.
    server->set_default({{"transcript", "same"}, {"delay", 0.2}});
    std::vector<std::thread> threads;
    // The threads only count their successes, and the check is made after they are joined, when
    // the count is final. The joins also keep the locals alive that the lambdas use by reference.
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            if (transcribe_with_groq("RIFF", KEY, "whisper-large-v3", std::nullopt, opts()) ==
                with_text("same"))
                ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 4);
    EXPECT_EQ(server->requests().size(), 4u);
}

// A reply dripped a byte at a time never stalls, but the request's deadline
// still ends it: transcription and text requests alike, in bounded time.
TEST_F(GroqService, DripPastTheDeadlineTimesOut) {
    // With a stall limit of 30 s and a piece every 0.25 s the stall time-out cannot fire, which
    // leaves the deadline as the only limit that can end the request.
    ServiceOptions o = opts(std::chrono::seconds(30));
    // The two deadlines differ so that the figure in the message tells which was applied. Whole
    // seconds are written as such: 1500 ms stays "1500 ms", but 1000 ms becomes "1 s".
    o.transcription_deadline = std::chrono::milliseconds(1500);
    o.text_deadline = std::chrono::milliseconds(1000);
    const json drip = {{"trickle_pieces", 40}, {"trickle_interval", 0.25}};
    struct Case { const char* what; json reply; std::function<void()> op; const char* figure; };
    const Case cases[] = {
        {"transcription", {{"transcript", std::string(40, 'x')}},
         [&] { transcribe_with_groq("RIFF", KEY, "whisper-large-v3", std::nullopt, o); }, "1500 ms"},
        {"chat", {{"chat", std::string(40, 'y')}}, [&] { translate_with_groq("t", "German", KEY, o); }, "1 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json reply = c.reply;
        // Adds the drip settings to the case's own reply, so that both kinds of request meet the
        // same slow delivery.
        reply.update(drip);
        server->queue(reply);
        const auto t0 = std::chrono::steady_clock::now();
        auto e = raised(c.op);
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(e.kind(), Kind::Timeout) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.figure), std::string::npos) << e.what();
        EXPECT_LT(took, std::chrono::seconds(5));  // the drip alone would take 10 s
    }
    // The program's own figures.
    const ServiceOptions d = default_service_options();
    EXPECT_EQ(d.transcription_deadline, std::chrono::seconds(120));
    EXPECT_EQ(d.text_deadline, std::chrono::seconds(60));
    EXPECT_EQ(d.max_text_bytes, 1024u * 1024u);
    EXPECT_EQ(d.max_error_bytes, 64u * 1024u);
}

// The program's caps: 1 MB of transcript or answer, 64 KB of error body.
TEST_F(GroqService, OversizedRepliesAreRefused) {
    const std::string mb(1024 * 1024, 'a');
    // The comma expression queues the reply while the arguments are being evaluated, thus before
    // the call starts. Exactly 1048576 characters pass, though the JSON around them makes the body
    // longer, so the limit on the body has to leave room for that.
    EXPECT_EQ(transcribe_with_groq("RIFF", KEY, "whisper-large-v3", std::nullopt,
                                   (server->queue({{"transcript", mb}}), opts())).text->size(), mb.size());
    struct Case { const char* what; json reply; std::function<void()> op; const char* figure; };
    // One character over the cap is enough to be refused. The 8 MB of spaces contain no answer at
    // all, so the size of the raw body has to be limited too, not just that of the text found in
    // it.
    const Case cases[] = {
        {"transcript over 1 MB", {{"transcript", mb + "a"}},
         [&] { transcribe_with_groq("RIFF", KEY, "whisper-large-v3", std::nullopt, opts()); }, "1 MB"},
        {"answer over 1 MB", {{"chat", mb + "b"}}, [&] { ai_preset_with_groq("t", "grammar", KEY, opts()); }, "1 MB"},
        {"endless reply body", {{"body", std::string(8 * 1024 * 1024, ' ')}},
         [&] { cleanup_with_groq("some text", KEY, "general", opts()); }, "1 MB"},
        {"error body over 64 KB", {{"status", 500}, {"body", std::string(64 * 1024 + 1, 'e')}},
         [&] { transcribe_with_groq("RIFF", KEY, "whisper-large-v3", std::nullopt, opts()); }, "64 KB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server->queue(c.reply);
        auto e = raised(c.op);
        EXPECT_EQ(e.kind(), Kind::TooLarge) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.figure), std::string::npos) << e.what();
    }
    // Exactly 65536 bytes still come back as an ordinary error result; one more, as in the last
    // case above, raises instead of returning a shortened text.
    server->queue({{"status", 500}, {"body", std::string(64 * 1024, 'e')}});
    EXPECT_EQ(transcribe_with_groq("RIFF", KEY, "whisper-large-v3", std::nullopt, opts()).error->size(),
              64u * 1024u);
}

// A service that quotes the request back: no copy of the key survives.
TEST_F(GroqService, ErrorRepliesNeverCarryTheKey) {
    // The key appears twice, so replacing only the first copy would be caught.
    const std::string body = std::string(R"({"error": {"message": "key )") + KEY + " is invalid (" + KEY + ")\"}}";
    server->queue({{"status", 401}, {"body", body}});
    const ServiceResult r = transcribe_with_groq("RIFF", KEY, "whisper-large-v3", std::nullopt, opts());
    ASSERT_TRUE(r.error);
    // The x in the raw string's delimiter is needed because the text itself contains a closing
    // bracket followed by a quote, which would end a plain raw string.
    EXPECT_EQ(*r.error, R"x({"error": {"message": "key [API key] is invalid ([API key])"}})x");
    server->queue({{"status", 401}, {"body", body}});
    // The key check takes its detail from the service's message, a second way for the key to reach
    // the user.
    const KeyCheck k = check_groq_key(KEY, opts());
    EXPECT_EQ(k.detail.find(KEY), std::string::npos) << k.detail;
}

// With every proxy variable pointing at a listener of ours, requests to a
// loopback address still go straight to the service: the proxy sees nothing.
TEST_F(GroqService, LoopbackNeverGoesThroughAProxy) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening matters: the system then completes a connection and keeps it waiting even though
    // nobody accepts it, so an attempt by the client leaves a trace to be found later.
    ASSERT_EQ(listen(fd, 8), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    const char* vars[] = {"http_proxy", "https_proxy", "ALL_PROXY", "HTTPS_PROXY"};
    for (const char* v : vars) setenv(v, proxy.c_str(), 1);
    // An exemption list from the environment could keep loopback away from the proxy by itself,
    // and the test would pass without the client doing anything.
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    server->queue({{"transcript", "straight"}});
    ServiceResult r;
    // The exception is caught here so that the variables are removed in any case; left behind,
    // they would reach whatever runs later in this process.
    try {
        r = transcribe_with_groq(fake_wav(4000), KEY, "whisper-large-v3", std::nullopt, opts());
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    for (const char* v : vars) unsetenv(v);
    EXPECT_EQ(r, with_text("straight"));
    // Nothing ever connected to the proxy.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    // The socket no longer blocks, so accept returns at once, with -1 if no connection is waiting.
    // In blocking mode the expected outcome would hang the test.
    EXPECT_LT(accept(fd, nullptr, nullptr), 0);
    close(fd);
}

}  // namespace
}  // namespace quindra

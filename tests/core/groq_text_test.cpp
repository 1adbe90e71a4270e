// The service client's local text rules and request bodies (no network).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../harness/service_texts.h"
#include "quindra_win/api/groq_direct.h"

namespace quindra {
namespace {

// Options aimed at a port nobody listens on: any request would raise.
ServiceOptions unreachable() {
    // The short connect timeout bounds the wait in tests that do try to connect, should the port
    // not refuse at once.
    ServiceOptions o;
    o.api_base = "https://127.0.0.1:1/openai/v1";
    o.connect_timeout = std::chrono::milliseconds(500);
    return o;
}

TEST(GroqText, FillerRemoval) {
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"So um I think you know it's, like, fine", "So I think it's, fine"},
        {"she was like, you know, whatever", "she was , whatever"},
        {"Umm, I mean, we should, like , go", ", , we should, go"},
        {"I like cheese", "I like cheese"},
        {"Likely, yes", "Likely, yes"},
        {"uhh hello there", "hello there"},
        {"um um um", ""},
        {"UMM OK", "OK"},
        {"Errr, the thing", ", the thing"},
        {"dummy umbrella error", "dummy umbrella error"},
        {"YOU KNOW what", "what"},
        {"you  know", "you know"},  // two spaces: not the phrase, then collapsed
        {"I mean it", "it"},
        {"I meant it", "I meant it"},
        {"unlike, that", "unlike, that"},
        {"he said like , so", "he said so"},
        {"I like, uh, cheese", "I , cheese"},
        {"Like, totally", "totally"},
        {"tab\tum\nnew  line ", "tab new line"},
        {"um1 um_ x", "um1 um_ x"},  // digits and underscore are word characters
        // Other scripts: letters of any script are word characters.
        {"Привет um мир", "Привет мир"},
        {"Привет, like, мир", "Привет, мир"},
        {"東京 uh 大阪", "東京 大阪"},
        {"日本語um です", "日本語um です"},
        {"Ñum ok", "Ñum ok"},
        {"مرحبا uh عالم", "مرحبا عالم"},
        {"λέξη Ahh λέξη", "λέξη λέξη"},
        {"straße ummm ja", "straße ja"},
        {"\u00A0um\u3000fine\u2003", "fine"},  // Unicode spaces collapse and trim too
    };
    // The loop uses EXPECT, so one wrong case does not hide the others.
    for (const auto& c : cases) EXPECT_EQ(_remove_fillers(c.in), c.out) << "input: " << c.in;
}

// The order of the steps decides these results: outer white space first, then double quotes at the
// ends, then single quotes at the ends. Doubles around singles therefore lose both, while singles
// around doubles lose only the singles, as the step for doubles has already passed. Each end is
// stripped by itself, so an unpaired quote goes too, and a run of quotes goes whole.
TEST(GroqText, AnswerQuoteStripping) {
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"\"Hello there.\"", "Hello there."},
        {"'Hello there.'", "Hello there."},
        {"'\"Hi\"'", "\"Hi\""},      // double inside single: only the single go
        {"\"'Hi'\"", "Hi"},          // single inside double: both pairs go
        {"It is fine'", "It is fine"},
        {"  \"Hi\" \n", "Hi"},
        {"\" Hi \"", " Hi "},        // uncovered whitespace stays
        {"\"\"\"Hi\"\"", "Hi"},
        {"'\"'Hi'\"'", "\"'Hi'\""},  // each step runs once: the inner pair stays
        {"It's fine", "It's fine"},
        {"\"", ""},
        {"\u00ABHi\u00BB", "\u00ABHi\u00BB"},
        {"\n Fine. \t", "Fine."},
    };
    for (const auto& c : cases) EXPECT_EQ(_strip_answer(c.in), c.out) << "answer: " << c.in;
}

// Fewer than three code points, counted after trimming, is too short: "  a  " has five characters
// but counts as one. Fillers still count here, so "um um um" is long enough although filler
// removal would leave nothing of it.
TEST(GroqText, CleanupLengthTest) {
    EXPECT_TRUE(_cleanup_too_short(""));
    EXPECT_TRUE(_cleanup_too_short("ok"));
    EXPECT_TRUE(_cleanup_too_short("  a  "));
    EXPECT_TRUE(_cleanup_too_short("日本"));        // 2 code points, 6 bytes
    EXPECT_TRUE(_cleanup_too_short("\U0001F600\U0001F600"));  // 2 code points, 4 UTF-16 units
    EXPECT_FALSE(_cleanup_too_short("abc"));
    EXPECT_FALSE(_cleanup_too_short("日本語"));
    EXPECT_FALSE(_cleanup_too_short("um um um"));

    // Too short: the argument comes back untouched and nothing is sent.
    for (const char* t : {"ok", "  a  ", ""}) {
        // With these options a request would raise, so a plain return shows that none was made.
        ServiceResult r = cleanup_with_groq(t, "k", "general", unreachable());
        ServiceResult want;
        want.text = t;
        // Compares the whole result, so an error or status set besides the text would fail as
        // well.
        EXPECT_EQ(r, want) << t;
    }
}

// Preset names are matched exactly as given, without trimming or case folding. The answer is made
// locally in the shape of a service refusal, with status 400, so callers can treat both alike.
TEST(GroqText, UnknownPresetAnswersWithoutNetwork) {
    for (const char* name : {"Grammar", "undo", "", "grammar "}) {
        ServiceResult r = ai_preset_with_groq("text", name, "k", unreachable());
        ServiceResult want;
        want.error = std::string("Unknown preset: ") + name;
        want.status = 400;
        EXPECT_EQ(r, want) << name;
    }
    for (const auto& [name, text] : testing::EXPECTED_PRESET_TEXTS) {
        // A null prompt ends the test here, before the next line compares its text.
        ASSERT_NE(_preset_prompt(name), nullptr) << name;
        EXPECT_EQ(_preset_prompt(name), text) << name;
    }
    // A known preset does go to the network (and here finds nobody).
    EXPECT_THROW(ai_preset_with_groq("text", "expand", "k", unreachable()), ServiceError);
}

// The body is compared as a string, not as parsed JSON, so member order and spacing matter too.
// Quotes in the user's text are escaped, while "é" stays as UTF-8.
TEST(GroqText, ChatBodyMembersInOrder) {
    EXPECT_EQ(_chat_body("llama-3.1-8b-instant", "S", "U \"q\" é", 0.1, 500),
              "{\"model\":\"llama-3.1-8b-instant\",\"messages\":[{\"role\":\"system\",\"content\":\"S\"},"
              "{\"role\":\"user\",\"content\":\"U \\\"q\\\" é\"}],\"temperature\":0.1,\"max_tokens\":500}");
    // Ill-formed UTF-8 in the user's text is replaced, not thrown.
    auto body = nlohmann::json::parse(_chat_body("m", "s", "a\xff" "b", 0.5, 2000));
    // The lone byte 0xFF becomes U+FFFD, which is EF BF BD in UTF-8. The literals are split before
    // "b" because a hex escape would otherwise take that letter as another digit.
    EXPECT_EQ(body["messages"][1]["content"], "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(body["temperature"].dump(), "0.5");
}

// The expected texts are kept apart from the code under test, so a change to a prompt has to be
// made in both places.
TEST(GroqText, SystemTexts) {
    EXPECT_EQ(CLEANUP_SYSTEM_PROMPT, testing::EXPECTED_CLEANUP_TEXT);
    for (const char* language : {"Spanish", "Brazilian Portuguese"})
        EXPECT_EQ(_translation_prompt(language), testing::expected_translation_text(language));
    EXPECT_EQ(_action_prompt("make it shorter"), testing::expected_action_text("make it shorter"));
}

TEST(GroqText, ErrorTextsSpeakTheUsersLanguage) {
    // Builds a result as a failed request leaves it: the raw response body in error, and the HTTP
    // status.
    auto failed = [](std::string body, int status) {
        ServiceResult r;
        r.error = std::move(body);
        r.status = status;
        return r;
    };
    // The wait contains a dot and is followed by one that ends the sentence. From "2m59.5s. Visit"
    // the text must keep the first dot and drop the second.
    const std::string groq429 =
        R"({"error":{"message":"Rate limit reached for model `whisper-large-v3` in organization `org_01abc` )"
        R"(service tier `on_demand` on seconds of audio per hour (ASPH): Limit 7200, Used 7185, Requested 23. )"
        R"(Please try again in 2m59.5s. Visit https://console.groq.com/docs/rate-limits for more information.",)"
        R"("type":"seconds","code":"rate_limit_exceeded"}})";
    // Three times the length that is shown, so the cut at 100 characters is visible.
    const std::string long_plain(300, 'x');
    struct Case { const char* what; ServiceResult r; std::string text; std::string summary; };
    // A 401 gives a fixed text whatever the body says, and a 429 gives one only when a wait can be
    // read from it. Otherwise the text is error.message, then error itself if it is a string, then
    // the start of the raw body. The summary depends on the status alone: 400 and 404 read as
    // refused, 500 and 502 as a service error.
    const Case cases[] = {
        {"401", failed(R"({"error":{"message":"Invalid API Key","type":"invalid_request_error"}})", 401),
         "The API key was refused \u2014 choose Set Groq API Key... to enter a new one", "key refused"},
        {"401 without a document", failed("", 401),
         "The API key was refused \u2014 choose Set Groq API Key... to enter a new one", "key refused"},
        {"429 keeps the wait whole", failed(groq429, 429),
         "The service is limiting requests \u2014 try again in 2m59.5s", "rate limited"},
        {"429 in seconds", failed(R"({"error": {"message": "Slow down. Please try again in 2.5s."}})", 429),
         "The service is limiting requests \u2014 try again in 2.5s", "rate limited"},
        {"429 without a wait", failed(R"({"error": {"message": "Too many requests"}})", 429), "Too many requests",
         "rate limited"},
        {"a document's message", failed(R"({"error": {"message": "file must be one of the supported formats"}})", 400),
         "file must be one of the supported formats", "refused (HTTP 400)"},
        {"an error string", failed(R"({"error": "model not found"})", 404), "model not found", "refused (HTTP 404)"},
        {"no document: the body's first 100 characters", failed(long_plain, 502), std::string(100, 'x'),
         "service error 502"},
        {"JSON that is no error document", failed(R"({"detail": "x"})", 500), R"({"detail": "x"})", "service error 500"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(service_error_text(c.r), c.text) << c.what;
        EXPECT_EQ(service_error_summary(c.r), c.summary) << c.what;
    }
    // Failures without any HTTP response arrive as exceptions and are summed up by their kind.
    EXPECT_EQ(service_error_summary(ServiceError(ServiceError::Kind::Timeout, "t")), "timed out");
    EXPECT_EQ(service_error_summary(ServiceError(ServiceError::Kind::Connect, "c")), "no connection");
}

TEST(GroqText, KeyWithLineBreakIsRefusedBeforeSending) {
    try {
        // A line break inside the key would end the authorization header and begin a new one.
        transcribe_with_groq("RIFF", "gsk_abc\r\nX-Evil: 1", "whisper-large-v3", std::nullopt,
                             unreachable());
        FAIL() << "no exception";
    } catch (const ServiceError& e) {
        // Request rather than Connect shows that the key was refused before any connection was
        // tried, since this address would have failed with Connect.
        EXPECT_EQ(e.kind(), ServiceError::Kind::Request);
        // The message may reach a log or the screen, so it must not repeat the key.
        EXPECT_EQ(std::string(e.what()).find("gsk_abc"), std::string::npos);
    }
}

}  // namespace
}  // namespace quindra

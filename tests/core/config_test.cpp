/*
 * Checks how text becomes settings, first through the three parsers for reals, integers and the
 * service URL, then through build_config, which reads environment variables. The parsers answer
 * with an empty optional for text they refuse, while build_config throws ConfigError. The
 * environment is shared by the whole process, so a test that sets a QUINDRA_ variable unsets it
 * again before another one is tried.
 */
#include "quindra_win/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quindra {
namespace {

// Blanks at both ends are dropped, but the rest must be one decimal number. Hex floats, "inf",
// "nan" and digit separators are refused, although strtod would take the first three. A value too
// small for a double becomes 0 ("1e-400"); one too large is refused ("1e999").
TEST(ConfigGrammar, Reals) {
    struct Case { const char* text; std::optional<double> want; };
    const Case cases[] = {
        {"0.5", 0.5}, {"  0.3  ", 0.3}, {"\t-1.5e2\n", -150.0}, {"+.25", 0.25}, {"5.", 5.0},
        {"1E-3", 0.001}, {"2", 2.0}, {"1e-400", 0.0},
        {"", std::nullopt}, {"   ", std::nullopt}, {"abc", std::nullopt}, {"inf", std::nullopt},
        {"nan", std::nullopt}, {"0x1p3", std::nullopt}, {"1_0", std::nullopt}, {"1e", std::nullopt},
        {".", std::nullopt}, {"1e999", std::nullopt}, {"1,5", std::nullopt}, {"0.5 0.5", std::nullopt},
        {"--1", std::nullopt}, {"+-1", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_real(c.text);
        // Stops the test on a mismatch, so the line below never reads an empty want.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << "'" << c.text << "'";
        if (got) EXPECT_DOUBLE_EQ(*got, *c.want) << "'" << c.text << "'";
    }
}

// The whole 64-bit range counts: 9223372036854775807 is taken and the next integer is refused
// rather than wrapped or clamped. A sign needs digits after it, and "1e3" is no integer.
TEST(ConfigGrammar, Integers) {
    struct Case { const char* text; std::optional<std::int64_t> want; };
    const Case cases[] = {
        {"1500", 1500}, {" 2000 ", 2000}, {"-5", -5}, {"+7", 7}, {"9223372036854775807", INT64_MAX},
        {"", std::nullopt}, {"1.5", std::nullopt}, {"1e3", std::nullopt}, {"abc", std::nullopt},
        {"9223372036854775808", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
        {"1 2", std::nullopt}, {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_integer(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << "'" << c.text << "'";
        if (got) EXPECT_EQ(*got, *c.want) << "'" << c.text << "'";
    }
}

TEST(ConfigGrammar, ApiUrl) {
    struct Case { const char* text; const char* want; };
    const Case cases[] = {
        {"https://api.groq.com", "https://api.groq.com"},
        {"HTTPS://API.Groq.COM/", "https://api.groq.com"},
        {"https://proxy.example:8443", "https://proxy.example:8443"},
        {"https://127.0.0.1:9000", "https://127.0.0.1:9000"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://127.5.6.7", "http://127.5.6.7"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"https://[::1]:8443", "https://[::1]:8443"},
        {"https://api.groq.com/openai", nullptr}, {"https://api.groq.com//", nullptr},
        {"https://api.groq.com?x=1", nullptr}, {"https://user@api.groq.com", nullptr},
        {"https://api.groq.com#f", nullptr}, {"http://localhost:8080", nullptr},
        {"http://10.0.0.1", nullptr}, {"ftp://x.y", nullptr}, {"api.groq.com", nullptr},
        {"", nullptr}, {"https://", nullptr}, {"https://host:", nullptr},
        {"https://host:70000", nullptr}, {"https://bad_host", nullptr}, {"https://a b", nullptr},
        {"https://[2001:DB8::1]:8443", "https://[2001:db8::1]:8443"},
        {"https://[::ffff:10.0.0.1]", "https://[::ffff:10.0.0.1]"},
        {"https://[1:2:3:4:5:6:7:8]", "https://[1:2:3:4:5:6:7:8]"},
        {"https://[:]", nullptr}, {"https://[:::1]", nullptr}, {"https://[1::2::3]", nullptr},
        {"https://[12345::1]", nullptr}, {"https://[1:2:3:4:5:6:7:8:9]", nullptr},
        {"https://[1:2:3:4:5:6:7]", nullptr}, {"https://[::1%25lo]", nullptr},
        {"https://[1.2.3.4::]", nullptr}, {"https://[]", nullptr},
    };
    for (const auto& c : cases) {
        auto got = parse_api_url(c.text);
        if (c.want) {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(*got, c.want);
        } else {
            EXPECT_FALSE(got) << c.text << " -> " << got.value_or("");
        }
    }
}

// APPDATA wins while it is set; HOME is used only once APPDATA is gone, hence the unsetenv between
// the two checks.
TEST(Config, StorageFolderFollowsAppdataOrHome) {
    setenv("APPDATA", "/tmp/qa", 1);
    EXPECT_EQ(storage_dir_from_env(), fs::path("/tmp/qa/Quindra"));
    unsetenv("APPDATA");
    setenv("HOME", "/tmp/qh", 1);
    EXPECT_EQ(storage_dir_from_env(), fs::path("/tmp/qh/Quindra"));
    // The numbers below are defaults, so they hold only while no override for them is set in the
    // environment.
    Config c = build_config();
    EXPECT_EQ(c.SNIPPETS_FILE, fs::path("/tmp/qh/Quindra/snippets.json"));
    EXPECT_EQ(c.VOCABULARY_FILE, fs::path("/tmp/qh/Quindra/vocabulary.json"));
    EXPECT_EQ(c.VAD_THRESHOLD, 0.5);
    EXPECT_EQ(c.SILENCE_THRESHOLD_MS, 1500);
    EXPECT_EQ(c.GROQ_API_URL, "https://api.groq.com");
}

// A variable set to the empty string counts as set, and does not fall back to the default. The
// first variable is removed before the second is set, so the second throw can come only from the
// missing CA file.
TEST(Config, EmptyOverrideIsRefused) {
    setenv("QUINDRA_SILENCE_MS", "", 1);
    EXPECT_THROW(build_config(), ConfigError);
    unsetenv("QUINDRA_SILENCE_MS");
    setenv("QUINDRA_CA_BUNDLE", "/nonexistent/ca.pem", 1);
    EXPECT_THROW(build_config(), ConfigError);
    unsetenv("QUINDRA_CA_BUNDLE");
}

// The recording lengths: 15 minutes, 60 s for one clip, 20 s segments, each
// overridable by a whole number of seconds and nothing else.
TEST(Config, RecordingLengthOverrides) {
    Config plain = build_config();
    EXPECT_EQ(plain.RECORDING_LIMIT_SECONDS, 900);
    EXPECT_EQ(plain.SINGLE_CLIP_LIMIT_SECONDS, 60);
    EXPECT_EQ(plain.SEGMENT_SECONDS, 20);
    const struct {
        const char* value;
        int want;  // 0: refused
    } cases[] = {{"30", 30}, {" 7 ", 7}, {"86400", 86400}, {"0", 0}, {"-5", 0}, {"86401", 0}, {"2.5", 0}, {"", 0}};
    // The accepted range is 1 to 86400 seconds, both ends included; 0 and 86401 are refused.
    for (const char* name : {"QUINDRA_TEST_MAX_RECORDING_SECONDS", "QUINDRA_TEST_SINGLE_CLIP_SECONDS", "QUINDRA_TEST_SEGMENT_SECONDS"}) {
        for (const auto& c : cases) {
            setenv(name, c.value, 1);
            if (!c.want) {
                EXPECT_THROW(build_config(), ConfigError) << name << "=" << c.value;
                continue;
            }
            Config got = build_config();
            // Reads the one field that belongs to the variable under test, so a variable wired to
            // the wrong field fails here.
            const int seen = std::string(name) == "QUINDRA_TEST_MAX_RECORDING_SECONDS" ? got.RECORDING_LIMIT_SECONDS
                             : std::string(name) == "QUINDRA_TEST_SINGLE_CLIP_SECONDS" ? got.SINGLE_CLIP_LIMIT_SECONDS
                                                                                  : got.SEGMENT_SECONDS;
            EXPECT_EQ(seen, c.want) << name << "=" << c.value;
        }
        // The last case leaves an empty value behind, which would make build_config throw for each
        // of the next variable's cases.
        unsetenv(name);
    }
}

}  // namespace
}  // namespace quindra

// The stored-JSON form and the atomic, permission-safe writer.
#include "quindra_win/utils/stored_json.h"

#include "quindra_win/api/auth.h"
#include "quindra_win/preferences.h"
#include "quindra_win/snippets.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace quindra {
namespace {

using namespace store_test;
using stored_json::Json;
using stored_json::Layout;
using stored_json::ReadState;

TEST(StoreJsonDump, WrittenForms) {
    struct Case { const char* json; Layout layout; std::string want; };
    const Case cases[] = {
        {"{}", Layout::indented, "{}"},
        {"[]", Layout::indented, "[]"},
        {"{}", Layout::one_line, "{}"},
        {R"({"onboarded": true})", Layout::indented, "{\r\n  \"onboarded\": true\r\n}"},
        {R"({"b": 1, "a": [1, {"x": null}, [], {}], "c": {"d": 2.5}})", Layout::indented,
         "{\r\n  \"b\": 1,\r\n  \"a\": [\r\n    1,\r\n    {\r\n      \"x\": null\r\n    },\r\n"
         "    [],\r\n    {}\r\n  ],\r\n  \"c\": {\r\n    \"d\": 2.5\r\n  }\r\n}"},
        {R"([{"id": "1", "content": "a\nb"}])", Layout::indented,
         "[\r\n  {\r\n    \"id\": \"1\",\r\n    \"content\": \"a\\nb\"\r\n  }\r\n]"},
        {R"({"groq_key": "k", "z": "v", "n": [1, {"a": -3}]})", Layout::one_line,
         "{\"groq_key\": \"k\", \"z\": \"v\", \"n\": [1, {\"a\": -3}]}"},
        // Escapes: quote, backslash, the short control escapes, other controls, DEL stays.
        {"[\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \\u007f /\"]", Layout::one_line,
         "[\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f /\"]"},
        // Non-ASCII: lower-case escapes, surrogate pairs beyond U+FFFF, keys too.
        {"{\"caf\xC3\xA9\": \"\xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBF\"}", Layout::one_line,
         "{\"caf\\u00e9\": \"\\u20ac \\ud83d\\ude00 \\uffff\"}"},
    };
    for (const auto& c : cases) {
        Json v = Json::parse(c.json);
        EXPECT_EQ(stored_json::dump(v, c.layout), c.want) << c.json;
        // What we write reads back as the same value.
        EXPECT_EQ(Json::parse(stored_json::dump(v, c.layout)), v) << c.json;
    }
}

TEST(StoreJsonDump, BrokenTextHandedInIsWrittenAsReplacementCharacter) {
    Json v = Json::array({std::string("a\xFF" "b")});
    EXPECT_EQ(stored_json::dump(v, Layout::one_line), "[\"a\\ufffdb\"]");
}

class StoreJsonRead : public StoreDirTest {};

TEST_F(StoreJsonRead, InputFilesToResults) {
    struct Case { const char* name; std::string bytes; ReadState want; const char* value; };
    const Case cases[] = {
        {"object", R"({"a": 1})", ReadState::ok, R"({"a": 1})"},
        {"nested", R"({"a": {"b": [1, {"c": "d"}]}})", ReadState::ok, R"({"a": {"b": [1, {"c": "d"}]}})"},
        {"utf8 text", "{\"t\": \"caf\xC3\xA9 \xF0\x9F\x98\x80\"}", ReadState::ok,
         "{\"t\": \"caf\xC3\xA9 \xF0\x9F\x98\x80\"}"},
        {"hand-written escapes", R"({"t": "caf\u00E9 \uD83D\uDE00"})", ReadState::ok,
         "{\"t\": \"caf\xC3\xA9 \xF0\x9F\x98\x80\"}"},
        {"byte order mark", "\xEF\xBB\xBF{\"a\": 1}", ReadState::ok, R"({"a": 1})"},
        {"CR LF and blanks", "{\r\n  \"a\": 1\r\n}\r\n\r\n", ReadState::ok, R"({"a": 1})"},
        {"empty file", "", ReadState::unreadable, nullptr},
        {"malformed", R"({"a": 1,)", ReadState::unreadable, nullptr},
        {"trailing garbage", R"({"a": 1} x)", ReadState::unreadable, nullptr},
        {"a list", "[1, 2]", ReadState::unreadable, nullptr},
        {"a number", "42", ReadState::unreadable, nullptr},
        {"a string", "\"x\"", ReadState::unreadable, nullptr},
        {"null", "null", ReadState::unreadable, nullptr},
        {"invalid utf8 in a string", "{\"t\": \"caf\xE9\"}", ReadState::unreadable, nullptr},
        {"overlong utf8", "{\"t\": \"\xC0\xAF\"}", ReadState::unreadable, nullptr},
        {"encoded surrogate", "{\"t\": \"\xED\xA0\x80\"}", ReadState::unreadable, nullptr},
        {"lone surrogate escape", R"({"t": "\ud800"})", ReadState::unreadable, nullptr},
        {"utf16 file", std::string("\xFF\xFE{\0}\0", 6), ReadState::unreadable, nullptr},
    };
    const fs::path p = dir / "f.json";
    for (const auto& c : cases) {
        write_bytes(p, c.bytes);
        auto r = stored_json::read_file(p, Json::value_t::object);
        EXPECT_EQ(r.state, c.want) << c.name;
        if (c.want == ReadState::ok) {
            EXPECT_EQ(r.value, Json::parse(c.value)) << c.name;
        } else {
            EXPECT_TRUE(r.have_bytes) << c.name;
            EXPECT_EQ(r.bytes, c.bytes) << c.name;
            EXPECT_FALSE(r.problem.empty()) << c.name;
        }
    }
    EXPECT_EQ(stored_json::read_file(dir / "none.json", Json::value_t::object).state,
              ReadState::missing);
    // An array is what the snippet store wants.
    write_bytes(p, "[{\"a\": 1}, 2]");
    EXPECT_EQ(stored_json::read_file(p, Json::value_t::array).state, ReadState::ok);
    // A folder where the file should be cannot be read at all.
    fs::create_directories(dir / "d.json");
    auto r = stored_json::read_file(dir / "d.json", Json::value_t::object);
    EXPECT_EQ(r.state, ReadState::unreadable);
    EXPECT_FALSE(r.have_bytes);
}

TEST_F(StoreJsonRead, HugeFiles) {
    const fs::path p = dir / "big.json";
    Json big = Json::array();
    for (int i = 0; i < 50000; ++i) big.push_back({{"id", std::to_string(i)}, {"content", std::string(100, 'x')}});
    write_bytes(p, stored_json::dump(big, Layout::indented));
    auto r = stored_json::read_file(p, Json::value_t::array);
    ASSERT_EQ(r.state, ReadState::ok);
    EXPECT_EQ(r.value.size(), 50000u);
    write_bytes(p, std::string(1 << 20, '['));
    EXPECT_EQ(stored_json::read_file(p, Json::value_t::array).state, ReadState::unreadable);
}

class StoreJsonWrite : public StoreDirTest {};

TEST_F(StoreJsonWrite, CreatesFolderAndReplacesWithoutTemporaryLeftOvers) {
    const fs::path p = dir / "sub" / "x.json";
    stored_json::write_file(p, "one", {}, {});
    EXPECT_EQ(read_bytes(p), "one");
    stored_json::write_file(p, "two", stored_json::read_file(p, Json::value_t::object), {});
    EXPECT_EQ(read_bytes(p), "two");  // an unreadable prior file got its copy...
    EXPECT_EQ(read_bytes(stored_json::corrupt_copy_path(p)), "one");
    EXPECT_TRUE(other_files(p.parent_path(), {"x.json", "x.json.corrupt"}).empty());
}

TEST_F(StoreJsonWrite, OwnerOnlyFromCreationAndOnEveryRewrite) {
    const fs::path p = dir / "secret.json";
    const mode_t old = ::umask(0);  // the most permissive umask: modes come from us alone
    stored_json::write_file(p, "{}", {}, {.owner_only = true});
    EXPECT_EQ(mode_of(p), 0600u);
    ::chmod(p.c_str(), 0644);
    stored_json::write_file(p, "{}", stored_json::read_file(p, Json::value_t::object), {.owner_only = true});
    EXPECT_EQ(mode_of(p), 0600u);
    // The kept copy of an unreadable secret file is owner-only as well.
    write_bytes(p, "not json");
    ::chmod(p.c_str(), 0644);
    stored_json::write_file(p, "{}", stored_json::read_file(p, Json::value_t::object), {.owner_only = true});
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_EQ(mode_of(stored_json::corrupt_copy_path(p)), 0600u);
    // Ordinary files follow the umask.
    stored_json::write_file(dir / "plain.json", "{}", {}, {});
    EXPECT_EQ(mode_of(dir / "plain.json"), 0666u);
    ::umask(old);
}

TEST_F(StoreJsonWrite, UnreadableWithoutBytesIsMovedAside) {
    // A folder squatting on the name: it cannot be read, so it is moved aside whole.
    const fs::path p = dir / "x.json";
    fs::create_directories(p);
    write_bytes(p / "inner", "keep me");
    stored_json::write_file(p, "new", stored_json::read_file(p, Json::value_t::object), {.tag = "[T]"});
    EXPECT_EQ(read_bytes(p), "new");
    EXPECT_EQ(read_bytes(stored_json::corrupt_copy_path(p) / "inner"), "keep me");
}

TEST_F(StoreJsonWrite, FailureThrowsAndLeavesTheOldFile) {
    // A regular file where the folder should be: no folder can be made below it.
    write_bytes(root / "blocker", "x");
    EXPECT_THROW(stored_json::write_file(root / "blocker" / "Quindra" / "x.json", "y", {}, {}),
                 std::runtime_error);
    // A corrupt copy that cannot be made stops the write: nothing is replaced.
    const fs::path p = dir / "x.json";
    write_bytes(p, "garbage");
    fs::create_directories(stored_json::corrupt_copy_path(p) / "busy");  // a non-empty folder blocks the copy
    EXPECT_THROW(stored_json::write_file(p, "{}", stored_json::read_file(p, Json::value_t::object), {}),
                 std::runtime_error);
    EXPECT_EQ(read_bytes(p), "garbage");
    EXPECT_TRUE(other_files(dir, {"x.json", "x.json.corrupt"}).empty());
}

// Every store replaces its file by renaming a finished temporary file over
// it, never by writing into the old file: a second hard link to the old file
// still holds the old bytes afterwards (an in-place write would change them
// too, and a crash in the middle would leave a half-written file).
TEST_F(StoreJsonWrite, StoresReplaceTheirFilesWholeNeverInPlace) {
    struct Case {
        const char* what;
        fs::path file;
        std::string old_bytes;
        std::function<void()> change;
    };
    const std::string old_snippets =
        "[\r\n  {\r\n    \"id\": \"5f0c2a4e-1111-4222-8333-444455556666\",\r\n    \"trigger_phrase\": \"sig\",\r\n"
        "    \"content\": \"" + std::string(200000, 'x') + "\"\r\n  }\r\n]";
    const Case cases[] = {
        {"preferences", prefs(), "{\r\n  \"onboarded\": true\r\n}", [] { set_hotkey("f8"); }},
        {"snippets", snippets(), old_snippets, [] { save_snippet("addr", "1 Main Street"); }},
        {"credentials", creds(), "{\"groq_key\": \"gsk_old\"}",
         [] { _write_fallback(stored_json::Json{{"groq_key", "gsk_new"}}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_bytes(c.file, c.old_bytes);
        const fs::path link = root / (std::string(c.what) + ".old");
        fs::create_hard_link(c.file, link);
        c.change();
        EXPECT_NE(read_bytes(c.file), c.old_bytes) << "the change was not written";
        EXPECT_EQ(read_bytes(link), c.old_bytes) << "the old file was written into";
        EXPECT_EQ(fs::hard_link_count(c.file), 1u);
    }
}

}  // namespace
}  // namespace quindra

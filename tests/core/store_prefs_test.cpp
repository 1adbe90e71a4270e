// The preferences store: queries over hand-made files, the exact bytes of
// every change, the kept copy of an unreadable file, failures and the lock.
#include "quindra_win/preferences.h"

#include <gtest/gtest.h>

#include <thread>

#include "store_fixture.h"

namespace quindra {
namespace {

using namespace store_test;
using testing::HasSubstr;

// Runs the preferences store against a real folder and checks both what its calls return and which
// bytes end up on disk. A typical test lays hand-made bytes at prefs(), makes a change or a query
// through the store's functions, then reads the same path back. The file is the state the calls
// share, so a test that needs a clean start removes it first. The setters are not checked through
// a return value: their failures are seen as "[Prefs]" lines on stdout, which is why several tests
// capture it around a call.
class StorePrefs : public StoreDirTest {};

TEST_F(StorePrefs, NoFileGivesDefaultsAndCreatesNothing) {
    EXPECT_TRUE(is_first_launch());
    EXPECT_EQ(get_hotkey(), "ctrl_r");
    // Checked after both queries, so it proves that neither of them made the folder as a side
    // effect.
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(StorePrefs, QueriesOverFiles) {
    struct Case { std::string bytes; bool first; const char* hotkey; };
    // The "onboarded" rows go by truthiness, not by type: null, 0, 0.0, "", [] and {} still count
    // as a first launch, while 1, "yes" and [0] count as onboarded.
    const Case cases[] = {
        {R"({"onboarded": true, "hotkey": "f8"})", false, "f8"},
        {R"({"hotkey": "F6"})", true, "F6"},  // returned as stored
        {R"({"hotkey": 6})", true, "ctrl_r"},
        {R"({"hotkey": null, "onboarded": false})", true, "ctrl_r"},
        {R"({"onboarded": null})", true, "ctrl_r"},
        {R"({"onboarded": 0})", true, "ctrl_r"},
        {R"({"onboarded": 0.0})", true, "ctrl_r"},
        {R"({"onboarded": ""})", true, "ctrl_r"},
        {R"({"onboarded": []})", true, "ctrl_r"},
        {R"({"onboarded": {}})", true, "ctrl_r"},
        {R"({"onboarded": 1})", false, "ctrl_r"},
        {R"({"onboarded": "yes"})", false, "ctrl_r"},
        {R"({"onboarded": [0]})", false, "ctrl_r"},
        // Not one of the choices: the default (start-up tells the user).
        {"{\"hotkey\": \"f\xC3\xA9\"}", true, "ctrl_r"},
        {R"({"hotkey": "\u00e9"})", true, "ctrl_r"},
        {"not json", true, "ctrl_r"},
        {R"(["hotkey", "f8"])", true, "ctrl_r"},
        {"7", true, "ctrl_r"},
        {"{\"hotkey\": \"f8\xFF\"}", true, "ctrl_r"},  // invalid UTF-8
        {"", true, "ctrl_r"},
    };
    for (const auto& c : cases) {
        write_bytes(prefs(), c.bytes);
        EXPECT_EQ(is_first_launch(), c.first) << c.bytes;
        EXPECT_EQ(get_hotkey(), c.hotkey) << c.bytes;
        // Refused exactly when a stored value is there but was not taken.
        const bool stored = c.bytes.find("\"hotkey\"") != std::string::npos && c.bytes[0] == '{' &&
                            c.bytes.find('\xFF') == std::string::npos;
        // {"hotkey": 6} starts with '{' and has the key but yields the default, so a refusal must
        // be reported, and a null value counts the same way. {"hotkey": "F6"} is taken, so there
        // is none. ["hotkey", "f8"] contains the text but is not an object, so nothing was stored
        // to refuse.
        EXPECT_EQ(refused_stored_hotkey().has_value(), stored && std::string(c.hotkey) == "ctrl_r") << c.bytes;
        EXPECT_EQ(read_bytes(prefs()), c.bytes) << "a query never writes";
    }
}

TEST_F(StorePrefs, ChangesWriteExactBytes) {
    // A null before means that no file exists when op runs.
    struct Case { const char* before; std::function<void()> op; std::string after; };
    const Case cases[] = {
        {nullptr, [] { mark_onboarded(); }, "{\r\n  \"onboarded\": true\r\n}"},
        {nullptr, [] { set_hotkey("f6"); }, "{\r\n  \"hotkey\": \"f6\"\r\n}"},
        // The known key keeps its place; unknown keys stay with their values.
        {R"({"hotkey": "f8", "theme": "dark"})", [] { set_hotkey("alt_r"); },
         "{\r\n  \"hotkey\": \"alt_r\",\r\n  \"theme\": \"dark\"\r\n}"},
        {R"({"hotkey": "f8", "theme": "dark"})", [] { mark_onboarded(); },
         "{\r\n  \"hotkey\": \"f8\",\r\n  \"theme\": \"dark\",\r\n  \"onboarded\": true\r\n}"},
        {R"({"onboarded": false, "x": 1})", [] { mark_onboarded(); },
         "{\r\n  \"onboarded\": true,\r\n  \"x\": 1\r\n}"},
        // Hand-edited nesting and non-ASCII are rewritten into the stored form.
        {"{\"w\":{\"a\":[1,{\"b\":\"caf\xC3\xA9\"}],\"e\":[]},\"hotkey\":\"f1\"}", [] { set_hotkey("f2"); },
         "{\r\n  \"w\": {\r\n    \"a\": [\r\n      1,\r\n      {\r\n        \"b\": \"caf\\u00e9\"\r\n"
         "      }\r\n    ],\r\n    \"e\": []\r\n  },\r\n  \"hotkey\": \"f2\"\r\n}"},
        {nullptr, [] { set_hotkey("\xF0\x9F\x98\x80\"\\"); },
         "{\r\n  \"hotkey\": \"\\ud83d\\ude00\\\"\\\\\"\r\n}"},
    };
    for (const auto& c : cases) {
        // Clears the previous row's result, which a row without a before would otherwise build on.
        // On a missing path fs::remove just returns false, so the first round passes too.
        fs::remove(prefs());
        if (c.before) write_bytes(prefs(), c.before);
        c.op();
        EXPECT_EQ(read_bytes(prefs()), c.after) << (c.before ? c.before : "(no file)");
        // Writes go through a temporary file in the same folder, and none may be left behind.
        EXPECT_TRUE(other_files(dir, {"preferences.json"}).empty());
    }
    // Continues from the last row's file, which has a hotkey and no "onboarded", so
    // is_first_launch() stays true until mark_onboarded() runs.
    set_hotkey("F6");
    EXPECT_EQ(get_hotkey(), "F6");
    EXPECT_TRUE(is_first_launch());
    mark_onboarded();
    EXPECT_FALSE(is_first_launch());
}

TEST_F(StorePrefs, UnreadableFileIsKeptBeforeAChange) {
    const std::string bad = "{\"hotkey\": \"f8\", \"theme\": ";  // cut short by a crash or an editor
    write_bytes(prefs(), bad);
    testing::internal::CaptureStdout();
    // Nothing is salvaged from the broken text: the new file starts from an empty object, so
    // neither "f8" nor "theme" comes back.
    set_hotkey("alt_r");
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_bytes(prefs()), "{\r\n  \"hotkey\": \"alt_r\"\r\n}");
    EXPECT_EQ(read_bytes(dir / "preferences.json.corrupt"), bad);
    EXPECT_THAT(log, HasSubstr("[Prefs] Kept unreadable preferences.json as preferences.json.corrupt"));
    // One copy per file: a later unreadable file replaces the older copy.
    write_bytes(prefs(), "[1]");
    // "[1]" is valid JSON, but its top level is not an object, so it counts as unreadable too.
    testing::internal::CaptureStdout();
    mark_onboarded();
    // The text is dropped, but the call is needed to end this capture, since gtest allows one
    // stdout capture at a time.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_bytes(dir / "preferences.json.corrupt"), "[1]");
    EXPECT_TRUE(other_files(dir, {"preferences.json", "preferences.json.corrupt"}).empty());
    // A readable file is simply replaced.
    testing::internal::CaptureStdout();
    set_hotkey("f6");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(read_bytes(dir / "preferences.json.corrupt"), "[1]");
}

TEST_F(StorePrefs, WriteFailureInReadOnlyFolderIsLogged) {
    write_bytes(prefs(), R"({"hotkey": "f8"})");
    ::chmod(dir.c_str(), 0555);
    // Root is not bound by permission bits, so the 0555 folder would not stop a privileged
    // process. The lambda also checks that both queries still answer from the old file.
    ChildResult r = run_unprivileged([] {
        set_hotkey("alt_r");
        mark_onboarded();
        return get_hotkey() == "f8" && is_first_launch();
    });
    EXPECT_TRUE(r.ok) << r.out;
    // The refused path is the temporary file, so the failure comes before preferences.json is
    // touched. The end of its name is left open.
    EXPECT_THAT(r.out, HasSubstr("[Prefs] Failed to save preferences: cannot create " + dir.string() +
                                 "/preferences.json.tmp-"));
    EXPECT_THAT(r.out, HasSubstr("Permission denied"));
    EXPECT_EQ(read_bytes(prefs()), R"({"hotkey": "f8"})");
    ::chmod(dir.c_str(), 0755);
    EXPECT_TRUE(other_files(dir, {"preferences.json"}).empty());
}

TEST_F(StorePrefs, FolderThatCannotBeCreatedIsLogged) {
    // A plain file stands where a parent folder is needed, so creating the folder fails even for
    // root.
    write_bytes(root / "file", "x");
    use_storage(root / "file" / "Quindra");
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(set_hotkey("alt_r"));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log, "[Prefs] Failed to save preferences: cannot create folder " +
                       (root / "file" / "Quindra").string() + ": Not a directory\n");
    EXPECT_EQ(get_hotkey(), "ctrl_r");
}

TEST_F(StorePrefs, ConcurrentChangesKeepEachOthersKeys) {
    // Both setters read, change and rewrite one file. Without a lock around the whole sequence,
    // the later writer could put back a file lacking the other's key; repeated rounds give that
    // more chances to show.
    for (int round = 0; round < 20; ++round) {
        fs::remove(prefs());
        std::thread a([] { set_hotkey("f6"); });
        std::thread b([] { mark_onboarded(); });
        // The reader's results are ignored, because either the default or "f6" is right depending
        // on timing.
        std::thread c([] { for (int i = 0; i < 5; ++i) (void)get_hotkey(); });
        a.join();
        b.join();
        c.join();
        EXPECT_EQ(get_hotkey(), "f6");
        EXPECT_FALSE(is_first_launch());
    }
}

}  // namespace
}  // namespace quindra

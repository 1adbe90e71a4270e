// The snippet store: loads over hand-made files, the exact bytes of adds and
// deletes, records and elements carried through, ids, failures.
#include "quindra_win/snippets.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "store_fixture.h"

namespace quindra {
namespace {

using namespace store_test;
using testing::HasSubstr;

// Exercises the snippet store through load_snippets, save_snippet and delete_snippet, comparing
// the loaded records and the exact bytes left in the file. Ids are made by the store, so expected
// bytes are assembled after the call, from the id that save_snippet returned and the text built by
// record(). Failures are observed as "[Snippets]" lines on captured stdout or in a child's output.
// The last test needs no folder and looks at the id generator alone.
const std::regex kUuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The written form of one record with the keys in creation order.
std::string record(const std::string& id, const std::string& trigger, const std::string& content,
                   bool last = true) {
    // The arguments are pasted in as they are, so callers pass text already escaped for JSON: a
    // line break in the content is given as "\\n". Pass last = false for a record with another
    // after it, which adds the comma; the line end between records is left to the caller.
    return "  {\r\n    \"id\": \"" + id + "\",\r\n    \"trigger_phrase\": \"" + trigger +
           "\",\r\n    \"content\": \"" + content + "\"\r\n  }" + (last ? "" : ",");
}

class StoreSnippets : public StoreDirTest {};

TEST_F(StoreSnippets, NoFileLoadsEmptyAndCreatesNothing) {
    EXPECT_TRUE(load_snippets().empty());
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(StoreSnippets, LoadsOverFiles) {
    // Each inner list of want is one record as id, trigger phrase and content.
    struct Case { std::string bytes; std::vector<std::vector<std::string>> want; };
    // A file whose top level is not an array loads as no records, just like broken text. Inside an
    // array, damage is judged per element and per field: {"id": 7, "trigger_phrase": "t2"} loses
    // only its id.
    const Case cases[] = {
        {"[]", {}},
        {R"([{"id": "a", "trigger_phrase": "t", "content": "c"}])", {{"a", "t", "c"}}},
        // Missing and non-text fields read as empty; non-objects are left out.
        {R"([{"content": "only"}, 5, "x", null, [1], {"id": 7, "trigger_phrase": "t2"}])",
         {{"", "", "only"}, {"", "t2", ""}}},
        {"[{\"id\": \"b\", \"trigger_phrase\": \"caf\xC3\xA9\", \"content\": \"l1\\nl2 \\u00e9 \\ud83d\\ude00\"}]",
         {{"b", "caf\xC3\xA9", "l1\nl2 \xC3\xA9 \xF0\x9F\x98\x80"}}},
        {R"({"id": "a"})", {}},
        {"nope", {}},
        {"42", {}},
        {"[{\"content\": \"\xC3\x28\"}]", {}},  // invalid UTF-8
        {"", {}},
    };
    for (const auto& c : cases) {
        write_bytes(snippets(), c.bytes);
        std::vector<std::vector<std::string>> got;
        // Flattened into plain strings so that one comparison covers the count, the order and the
        // fields.
        for (const auto& s : load_snippets()) got.push_back({s.id, s.trigger_phrase, s.content});
        EXPECT_EQ(got, c.want) << c.bytes;
        // Loading leaves even a damaged file as it was.
        EXPECT_EQ(read_bytes(snippets()), c.bytes);
    }
}

TEST_F(StoreSnippets, AddsAndDeletesWriteExactBytes) {
    Snippet a = save_snippet("my email", "me@example.com\nSecond line");
    // regex_match must cover the whole string. The third group has to start with 4 (the version)
    // and the fourth with 8, 9, a or b (the variant).
    EXPECT_TRUE(std::regex_match(a.id, kUuid4)) << a.id;
    EXPECT_EQ(a.trigger_phrase, "my email");
    EXPECT_EQ(a.content, "me@example.com\nSecond line");
    EXPECT_EQ(read_bytes(snippets()),
              "[\r\n" + record(a.id, "my email", "me@example.com\\nSecond line") + "\r\n]");

    // Same trigger again: both kept, older first; é and quotes escaped.
    Snippet b = save_snippet("my email", "caf\xC3\xA9 \"q\" \\");
    // Deletion goes by id, so two records with the same trigger phrase need different ids to be
    // removed one at a time.
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(read_bytes(snippets()),
              "[\r\n" + record(a.id, "my email", "me@example.com\\nSecond line", false) + "\r\n" +
                  record(b.id, "my email", "caf\\u00e9 \\\"q\\\" \\\\") + "\r\n]");
    auto all = load_snippets();
    // Fatal on a mismatch, because all[1] below would otherwise read past the end.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].content, "caf\xC3\xA9 \"q\" \\");

    // An unknown id rewrites the same records.
    const std::string before = read_bytes(snippets());
    delete_snippet("00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(read_bytes(snippets()), before);

    delete_snippet(a.id);
    // The remaining record is now the last one, so the comma between the two is gone as well.
    EXPECT_EQ(read_bytes(snippets()), "[\r\n" + record(b.id, "my email", "caf\\u00e9 \\\"q\\\" \\\\") + "\r\n]");
    delete_snippet(b.id);
    // Deleting the last record leaves an empty array on one line, not a missing file.
    EXPECT_EQ(read_bytes(snippets()), "[]");
    EXPECT_TRUE(other_files(dir, {"snippets.json"}).empty());
}

TEST_F(StoreSnippets, HandEditsSurviveAddsAndDeletes) {
    // A record without "id", one with extra keys in its own order, duplicates
    // of one id, and elements that are not objects.
    write_bytes(snippets(),
                R"([{"trigger_phrase": "noid", "content": "x"}, 3, {"content": "c", "extra": [1, {}], "id": "dup"},)"
                R"( "s", {"id": "dup"}, {"id": "keep", "trigger_phrase": "k"}])");
    // The new record goes to the end, after the elements that are not objects.
    Snippet s = save_snippet("new", "n");
    // Both records with this id go, including the one that has no other field, while 3 and "s"
    // keep their places.
    delete_snippet("dup");
    EXPECT_EQ(read_bytes(snippets()),
              "[\r\n  {\r\n    \"trigger_phrase\": \"noid\",\r\n    \"content\": \"x\"\r\n  },\r\n  3,\r\n"
              "  \"s\",\r\n  {\r\n    \"id\": \"keep\",\r\n    \"trigger_phrase\": \"k\"\r\n  },\r\n" +
                  record(s.id, "new", "n") + "\r\n]");
    delete_snippet("");  // a record without an id is not one with an empty id
    // The file holds five elements, but 3 and "s" are not records and are skipped. The first
    // record loads with an empty id and still survived the delete above.
    ASSERT_EQ(load_snippets().size(), 3u);
    EXPECT_EQ(load_snippets()[0].trigger_phrase, "noid");
}

TEST_F(StoreSnippets, UnreadableFileIsKeptBeforeAnAdd) {
    // The byte E9 would open a three-byte sequence in UTF-8, and the quote after it cannot
    // continue one.
    const std::string bad = "[{\"id\": \"a\", \"trigger_phrase\": \"t\", \"content\": \"caf\xE9\"}]";  // Latin-1
    write_bytes(snippets(), bad);
    testing::internal::CaptureStdout();
    Snippet s = save_snippet("t2", "c2");
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_bytes(dir / "snippets.json.corrupt"), bad);
    // Nothing of the unreadable file is carried over; its record lives on only in the kept copy.
    EXPECT_EQ(read_bytes(snippets()), "[\r\n" + record(s.id, "t2", "c2") + "\r\n]");
    EXPECT_EQ(log, "[Snippets] Kept unreadable snippets.json as snippets.json.corrupt (not valid UTF-8)\n");
}

TEST_F(StoreSnippets, WriteFailureIsLoggedAndTheRecordStillReturned) {
    write_bytes(root / "file", "x");
    use_storage(root / "file" / "Quindra");
    testing::internal::CaptureStdout();
    Snippet s = save_snippet("t", "c");
    // The id never reached the disk, yet the delete still tries to write. That is why the same
    // failure line is expected twice, once per call.
    delete_snippet(s.id);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.trigger_phrase, "t");
    EXPECT_TRUE(std::regex_match(s.id, kUuid4));
    const std::string line = "[Snippets] Failed to save: cannot create folder " +
                             (root / "file" / "Quindra").string() + ": Not a directory\n";
    EXPECT_EQ(log, line + line);
    EXPECT_TRUE(load_snippets().empty());
}

TEST_F(StoreSnippets, ReadOnlyFolderRefusesTheWrite) {
    write_bytes(snippets(), "[]");
    ::chmod(dir.c_str(), 0555);
    // Permission bits do not hold root back, so the write is tried without privileges.
    ChildResult r = run_unprivileged([] {
        save_snippet("t", "c");
        return load_snippets().empty();
    });
    EXPECT_TRUE(r.ok) << r.out;
    EXPECT_THAT(r.out, HasSubstr("[Snippets] Failed to save: cannot create "));
    EXPECT_THAT(r.out, HasSubstr(": Permission denied\n"));
    EXPECT_EQ(read_bytes(snippets()), "[]");
}

TEST(StoreSnippetIds, RandomVersion4) {
    std::set<std::string> seen;
    // One counter per bit of the id, in the order the digits are written.
    int ones[128] = {};
    const int n = 2000;
    for (int i = 0; i < n; ++i) {
        std::string id = _new_uuid();
        // Fatal on a mismatch, because the loop below relies on exactly 32 hex digits once the
        // hyphens are dropped.
        ASSERT_TRUE(std::regex_match(id, kUuid4)) << id;
        seen.insert(id);
        std::string hex;
        for (char ch : id) if (ch != '-') hex += ch;
        for (int k = 0; k < 32; ++k) {
            int v = std::stoi(hex.substr(static_cast<size_t>(k), 1), nullptr, 16);
            // Takes the highest bit of the digit first. At k = 16 the digit a (1010) adds to
            // ones[64] and ones[66].
            for (int bit = 0; bit < 4; ++bit) ones[k * 4 + bit] += (v >> (3 - bit)) & 1;
        }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(n));
    // Every one of the 122 random bits is set about half the time.
    for (int bit = 0; bit < 128; ++bit) {
        // Digit 12 is the version, bits 48 to 51, and the top two bits of digit 16 are the
        // variant. They are the same in each id, so their counts would be 0 or n and break the
        // bounds.
        if ((bit >= 48 && bit < 52) || bit == 64 || bit == 65) continue;  // version and variant
        // With n = 2000 the count must lie between 800 and 1200. A fair bit averages 1000 with a
        // standard deviation of about 22, so a chance failure is practically ruled out.
        EXPECT_GT(ones[bit], n * 4 / 10) << bit;
        EXPECT_LT(ones[bit], n * 6 / 10) << bit;
    }
}

}  // namespace
}  // namespace quindra

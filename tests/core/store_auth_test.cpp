// The credential store through the scripted vault: found, not found,
// failing, timing out and absent; the fallback file's bytes and permissions.
#include "quindra_win/api/auth.h"

#include <gtest/gtest.h>

#include "quindra_win/platform/fake/vault_fake.h"
#include "store_fixture.h"

namespace quindra {
namespace {

using namespace store_test;
using platform::fake::FakeVault;
using testing::HasSubstr;
using testing::Not;

// Exercises saving, loading and clearing of keys across two places: the vault, tried first, and
// credentials.json, used when the vault gives no answer. A test scripts the process-wide fake
// vault through v, often seeds the file with raw bytes, calls the store's functions, then compares
// vault entries, recorded calls, exact file bytes and permission bits. The vault's script and the
// store's memory of whether a vault is usable outlive a single test, so both are reset before the
// test body runs.
const std::string kKey = "gsk_SECRET_1234567890";

class StoreAuth : public StoreDirTest {
protected:
    FakeVault& v = platform::fake::vault();
    void SetUp() override {
        StoreDirTest::SetUp();
        platform::fake::reset_vault();
        // The store remembers a vault it has given up on; without this reset, one test's time-out
        // would leave later tests on the file alone.
        _reset_vault_availability();
    }
    // Returns nullopt for an absent entry, so it stays distinct from an entry that holds an empty
    // string.
    std::optional<std::string> vault_entry(const std::string& name) {
        auto it = v.entries.find({"Quindra", name});
        if (it == v.entries.end()) return std::nullopt;
        return it->second;
    }
};

TEST_F(StoreAuth, WorkingVaultKeepsTheKeyOffDisk) {
    save_groq_key(kKey);
    EXPECT_EQ(vault_entry("groq_key"), kKey);
    // The fixture names the folder without creating it, so its absence shows that nothing was
    // written there.
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(load_groq_key(), kKey);
    EXPECT_TRUE(has_api_keys());
    save_google_key("g");
    EXPECT_EQ(load_google_key(), "g");
    EXPECT_FALSE(fs::exists(dir));
}

TEST_F(StoreAuth, FailingWriteFallsBackToOwnerOnlyFile) {
    // Only writes fail here; reads still answer, which lets the load below get "not found" and go
    // on to the file.
    v.fail_set = true;
    testing::internal::CaptureStdout();
    save_groq_key(kKey);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(read_bytes(creds()), "{\"groq_key\": \"" + kKey + "\"}");
    EXPECT_EQ(mode_of(creds()), 0600u);
    EXPECT_EQ(load_groq_key(), kKey);  // vault: not found -> file
    // A value written later to the working vault wins while it answers; the
    // file keeps its old value.
    v.fail_set = false;
    save_groq_key("newer");
    EXPECT_EQ(load_groq_key(), "newer");
    EXPECT_EQ(read_bytes(creds()), "{\"groq_key\": \"" + kKey + "\"}");
    v.fail_get = true;
    EXPECT_EQ(load_groq_key(), kKey);
}

TEST_F(StoreAuth, FileMembersKeepTheirPlaceAndUnknownOnesStay) {
    v.mode = FakeVault::Mode::failing;
    write_bytes(creds(), "{\"x\": {\"n\": [1, 2]}, \"groq_key\": \"old\", \"note\": \"caf\xC3\xA9\"}");
    save_groq_key(kKey);
    save_google_key("g\xF0\x9F\x98\x80");
    // A replaced member stays in its position and a new one goes to the end. Non-ASCII text is
    // written as UTF-16 escapes: U+1F600 less 0x10000 is 0xF600, whose upper ten bits 0x3D give
    // d83d and lower ten bits 0x200 give de00.
    EXPECT_EQ(read_bytes(creds()), "{\"x\": {\"n\": [1, 2]}, \"groq_key\": \"" + kKey +
                                       "\", \"note\": \"caf\\u00e9\", \"google_key\": \"g\\ud83d\\ude00\"}");
    EXPECT_EQ(load_google_key(), "g\xF0\x9F\x98\x80");
    EXPECT_EQ(mode_of(creds()), 0600u);
}

TEST_F(StoreAuth, LegacyEntriesAreDeletedFromBothPlaces) {
    v.entries[{"Quindra", "access_token"}] = "a";
    v.entries[{"Quindra", "groq_api_key"}] = "b";
    write_bytes(creds(), R"({"refresh_token": "r", "groq_key": "k", "access_token": "a", "z": 1})");
    ::chmod(creds().c_str(), 0644);
    clear_legacy_credentials();
    // All three names are tried in this order, even refresh_token, which the vault does not hold.
    EXPECT_EQ((std::vector<std::string>{"delete access_token", "delete refresh_token", "delete groq_api_key"}),
              v.calls);
    EXPECT_TRUE(v.entries.empty());
    EXPECT_EQ(read_bytes(creds()), R"({"groq_key": "k", "z": 1})");
    EXPECT_EQ(mode_of(creds()), 0600u);
    // Nothing left to delete: the file is not rewritten (the same inode),
    // though a mode looser than 0600 is repaired where it stands.
    ::chmod(creds().c_str(), 0640);
    struct stat before {};
    ::stat(creds().c_str(), &before);
    clear_legacy_credentials();
    struct stat after {};
    ::stat(creds().c_str(), &after);
    // A rewrite renames a new temporary file over the old one and would change the inode, so an
    // equal inode means only the mode was touched.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(mode_of(creds()), 0600u);
    fs::remove(creds());
    clear_legacy_credentials();
    EXPECT_FALSE(fs::exists(creds()));
}

TEST_F(StoreAuth, ClearAllEmptiesBothPlaces) {
    v.entries[{"Quindra", "groq_key"}] = "k";
    v.entries[{"Quindra", "refresh_token"}] = "r";
    write_bytes(creds(), R"({"google_key": "g", "groq_key": "k2", "access_token": "a", "other": "o"})");
    clear_all();
    EXPECT_TRUE(v.entries.empty());
    // Both current keys and the legacy token go, while a member the store does not know survives.
    EXPECT_EQ(read_bytes(creds()), R"({"other": "o"})");
    EXPECT_EQ(load_groq_key(), std::nullopt);
    EXPECT_FALSE(has_api_keys());
}

TEST_F(StoreAuth, UnreadableFallbackFileReadsEmptyAndIsKeptOnWrite) {
    v.mode = FakeVault::Mode::failing;
    // In order: a missing closing brace, a list, a bare number, and a byte that is not valid
    // UTF-8. Three of them contain the key, which gives the log check below something to catch.
    const std::string cases[] = {"{\"groq_key\": \"" + kKey + "\"", "[\"" + kKey + "\"]", "5",
                                 "{\"groq_key\": \"" + kKey + "\xFF\"}"};
    for (const auto& bad : cases) {
        write_bytes(creds(), bad);
        EXPECT_EQ(load_groq_key(), std::nullopt) << bad;
        clear_legacy_credentials();  // holds no legacy entry: no write
        EXPECT_EQ(read_bytes(creds()), bad);
        testing::internal::CaptureStdout();
        save_google_key("g");
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(log, "[Auth] Kept unreadable credentials.json as credentials.json.corrupt\n");
        EXPECT_THAT(log, Not(HasSubstr("gsk_")));
        // The copy has one fixed name, so each pass replaces the copy left by the pass before.
        EXPECT_EQ(read_bytes(dir / "credentials.json.corrupt"), bad);
        EXPECT_EQ(mode_of(dir / "credentials.json.corrupt"), 0600u);
        // Nothing is salvaged from the unreadable file; the new one starts from an empty object.
        EXPECT_EQ(read_bytes(creds()), R"({"google_key": "g"})");
    }
}

TEST_F(StoreAuth, EmptyVaultValueHidesTheFile) {
    v.entries[{"Quindra", "groq_key"}] = "";
    write_bytes(creds(), R"({"groq_key": "file"})");
    // An empty string still counts as found, so the file is not consulted, yet has_api_keys() does
    // not accept it as a key.
    EXPECT_EQ(load_groq_key(), "");
    EXPECT_FALSE(has_api_keys());
    v.entries.clear();
    EXPECT_EQ(load_groq_key(), "file");
    // A member that is not a string is treated as no key at all.
    write_bytes(creds(), R"({"groq_key": 12})");
    EXPECT_EQ(load_groq_key(), std::nullopt);
}

TEST_F(StoreAuth, TimeOutGivesUpTheVaultForTheProcess) {
    v.mode = FakeVault::Mode::timing_out;
    write_bytes(creds(), R"({"access_token": "a", "groq_key": "file"})");
    // The first delete times out and the other two are never sent, but the file is still cleaned
    // of access_token.
    clear_legacy_credentials();
    EXPECT_EQ(load_groq_key(), "file");
    v.mode = FakeVault::Mode::working;  // even once it would answer again
    v.entries[{"Quindra", "groq_key"}] = "vault";
    save_groq_key("k2");
    EXPECT_EQ(load_groq_key(), "k2");
    EXPECT_EQ(v.calls, std::vector<std::string>{"delete access_token"});  // waited once only
    EXPECT_EQ(read_bytes(creds()), R"({"groq_key": "k2"})");
    EXPECT_FALSE(_vault_available());
}

TEST_F(StoreAuth, FailuresOtherThanTimeOutKeepTheVault) {
    v.mode = FakeVault::Mode::failing;
    EXPECT_EQ(load_groq_key(), std::nullopt);
    v.mode = FakeVault::Mode::working;
    v.entries[{"Quindra", "groq_key"}] = "vault";
    EXPECT_EQ(load_groq_key(), "vault");
    // An ordinary failure sends just that one call to the file; the next call asks the vault
    // again.
    EXPECT_TRUE(_vault_available());
}

TEST_F(StoreAuth, NoVaultFacilityUsesTheFileAlone) {
    for (bool loadable : {false, true}) {
        platform::fake::reset_vault();
        _reset_vault_availability();
        // Each pass needs an empty folder, or the second could pass on the file written by the
        // first.
        fs::remove_all(dir);
        v.loadable = loadable;
        if (loadable) v.mode = FakeVault::Mode::no_backend;
        save_groq_key(kKey);
        EXPECT_EQ(load_groq_key(), kKey);
        clear_legacy_credentials();
        EXPECT_EQ(read_bytes(creds()), "{\"groq_key\": \"" + kKey + "\"}");
        // An unloadable facility is never called. One without a backend is called once, by the
        // save, and then dropped, so the load and the three deletes add nothing.
        EXPECT_EQ(v.calls.size(), loadable ? 1u : 0u);
    }
}

TEST_F(StoreAuth, StartUpCasesForTheKey) {
    // Key in the vault, key only in the file, no key at all.
    v.entries[{"Quindra", "groq_key"}] = kKey;
    clear_legacy_credentials();
    // groq_key is not among the legacy names, so clearing before loading leaves it intact in
    // either place.
    EXPECT_EQ(load_groq_key(), kKey);
    v.entries.clear();
    write_bytes(creds(), "{\"groq_key\": \"" + kKey + "\"}");
    clear_legacy_credentials();
    EXPECT_EQ(load_groq_key(), kKey);
    fs::remove(creds());
    clear_legacy_credentials();
    EXPECT_EQ(load_groq_key(), std::nullopt);
    EXPECT_FALSE(fs::exists(creds()));
}

TEST_F(StoreAuth, WriteFailureIsLoggedWithoutTheKey) {
    v.mode = FakeVault::Mode::failing;
    write_bytes(root / "file", "x");
    // The parent of this folder is a regular file, so creating the folder fails with "Not a
    // directory" and both places refuse the key.
    use_storage(root / "file" / "Quindra");
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(save_groq_key(kKey));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log, "[Auth] Failed to save credentials: cannot create folder " +
                       (root / "file" / "Quindra").string() + ": Not a directory\n");
    EXPECT_EQ(load_groq_key(), std::nullopt);
}

TEST_F(StoreAuth, ReadOnlyFolderRefusesTheFallbackWrite) {
    v.mode = FakeVault::Mode::failing;
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0555);
    // Root ignores permission bits, so the save runs in an unprivileged child, which inherits the
    // failing vault mode across the fork. The result comes back as a bool because a failed
    // expectation in the child would not reach this process.
    ChildResult r = run_unprivileged([] {
        save_groq_key(kKey);
        return !load_groq_key().has_value();
    });
    EXPECT_TRUE(r.ok) << r.out;
    EXPECT_THAT(r.out, HasSubstr("[Auth] Failed to save credentials: cannot create "));
    EXPECT_THAT(r.out, Not(HasSubstr(kKey)));
    EXPECT_FALSE(fs::exists(creds()));
}

}  // namespace
}  // namespace quindra

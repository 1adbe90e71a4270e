// The credential vault through QtKeychain on a real Secret Service: the
// unlocked gnome-keyring of the headless desktop, and a desktop without one
// (the test re-runs itself there), where the store falls back to its file, and
// where a Secret Service that never answers costs one time-out.
#include "quindra_win/api/auth.h"
#include "quindra_win/platform/vault.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "quindra_win/config.h"

namespace quindra {
namespace {

namespace fs = std::filesystem;
using platform::VaultStatus;
using namespace std::chrono_literals;

// Holds no quote or backslash, so the fallback test can splice it unescaped into the JSON text it
// expects in the file.
const std::string kKey = "gsk_real_vault_0123456789";

// Creates the application object on the first call and keeps it for the life of the process, since
// it is never deleted. argc is static because Qt keeps a reference to it, and to argv, for as long
// as the object lives.
void ensure_app() {
    static int argc = 1;
    static char name[] = "real_vault_keychain";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    (void)app;
}

// A file that can't be opened reads as an empty string, so a comparison with "{}" still tells a
// missing file from an emptied one.
std::string read_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The mask drops the file type and keeps the permission, set-id and sticky bits. A failed stat
// gives 0, which can't match the 0600 the tests expect.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Returns what the shell command prints on standard output and drops its exit status. A caller
// that needs the status has to print it, as the desktop test does with rc=$?.
std::string sh_out(const std::string& cmd) {
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

// Only the presence of the variable counts, not its value.
bool in_child() { return std::getenv("QUINDRA_VAULT_CHILD") != nullptr; }

// A private storage folder installed in the configuration.
class RealVault : public ::testing::Test {
protected:
    // SetUp creates root but not dir, so a test can tell from dir whether the store wrote
    // anything.
    fs::path root, dir;
    Config saved;
    void SetUp() override {
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under tests/harness/desktop";
        ensure_app();
        saved = config();
        char tmpl[] = "/tmp/quindra-vault-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        dir = root / "Quindra";
        // Starts from the current configuration, so only the storage paths change and TearDown can
        // put the rest back from saved.
        Config c = saved;
        c.STORAGE_DIR = dir;
        c.CREDENTIALS_FILE = dir / "credentials.json";
        c.PREFERENCES_FILE = dir / "preferences.json";
        c.SNIPPETS_FILE = dir / "snippets.json";
        c.VOCABULARY_FILE = dir / "vocabulary.json";
        set_config(c);
        // Tests in one process share the store's verdict on the vault, and the silent-service test
        // ends with the vault given up.
        _reset_vault_availability();
    }
    void TearDown() override {
        // With an error_code remove_all reports failure without throwing. After a skipped SetUp
        // root is still empty and there is nothing to remove.
        std::error_code ec;
        fs::remove_all(root, ec);
        set_config(saved);
    }
};

class RealVaultKeyring : public RealVault {
protected:
    // The skip returns before the base SetUp, so no folder is made and no configuration installed.
    void SetUp() override {
        if (in_child()) GTEST_SKIP() << "needs the keyring of the outer desktop";
        RealVault::SetUp();
    }
};

TEST_F(RealVaultKeyring, SeamFindsSetsAndDeletes) {
    // The process id keeps the entry apart from those of other runs using the same keyring.
    const std::string name = "seam_entry_" + std::to_string(::getpid());
    EXPECT_EQ(platform::vault_get("Quindra", name, 5s).status, VaultStatus::not_found);
    // Deleting a missing entry: Secret Service reports success, other vaults
    // not_found; either way nothing is there afterwards.
    EXPECT_NE(platform::vault_delete("Quindra", name, 5s), VaultStatus::timed_out);
    // UTF-8 sequences of two and four bytes, a space and double quotes, which must all come back
    // byte for byte.
    const std::string value = "caf\xC3\xA9 \xF0\x9F\x98\x80 \"x\"";
    EXPECT_EQ(platform::vault_set("Quindra", name, value, 5s), VaultStatus::ok);
    auto got = platform::vault_get("Quindra", name, 5s);
    EXPECT_EQ(got.status, VaultStatus::ok);
    EXPECT_EQ(got.value, value);
    // Another service is another entry.
    EXPECT_EQ(platform::vault_get("QuindraOther", name, 5s).status, VaultStatus::not_found);
    // The entry is really in the keyring, not in some file of QtKeychain's.
    EXPECT_EQ(sh_out("secret-tool lookup user " + name + " server Quindra"), value);
    // An empty value is still an entry: reading it gives ok with "", where a deleted one gives
    // not_found.
    EXPECT_EQ(platform::vault_set("Quindra", name, "", 5s), VaultStatus::ok);
    got = platform::vault_get("Quindra", name, 5s);
    EXPECT_EQ(got.status, VaultStatus::ok);
    EXPECT_EQ(got.value, "");
    EXPECT_EQ(platform::vault_delete("Quindra", name, 5s), VaultStatus::ok);
    EXPECT_EQ(platform::vault_get("Quindra", name, 5s).status, VaultStatus::not_found);
}

TEST_F(RealVaultKeyring, StoreKeepsTheKeyInTheKeyringOnly) {
    // The keyring is not part of the private folder, so a key left by an earlier run would
    // otherwise be found here.
    clear_all();
    EXPECT_EQ(load_groq_key(), std::nullopt);
    testing::internal::CaptureStdout();
    save_groq_key(kKey);
    clear_legacy_credentials();
    EXPECT_EQ(load_groq_key(), kKey);
    EXPECT_TRUE(has_api_keys());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(fs::exists(dir)) << "the working vault writes nothing to disk";
    EXPECT_TRUE(_vault_available());
    // The vault's value wins over an older one in the file.
    fs::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next load.
    std::ofstream(dir / "credentials.json") << "{\"groq_key\": \"from_file\", \"access_token\": \"t\"}";
    EXPECT_EQ(load_groq_key(), kKey);
    // Legacy entries go from both places.
    ASSERT_EQ(std::system("printf legacy | secret-tool store --label=legacy user refresh_token server Quindra type plaintext"), 0);
    // Proves that the planted entry is visible under the attributes vault_get looks up; otherwise
    // the not_found after clearing would prove nothing.
    ASSERT_EQ(platform::vault_get("Quindra", "refresh_token", 5s).value, "legacy");
    clear_legacy_credentials();
    EXPECT_EQ(platform::vault_get("Quindra", "refresh_token", 5s).status, VaultStatus::not_found);
    EXPECT_EQ(read_bytes(dir / "credentials.json"), "{\"groq_key\": \"from_file\"}");
    // The plain stream above did not ask for this mode, so it comes from the store's rewrite.
    EXPECT_EQ(mode_of(dir / "credentials.json"), 0600u);
    clear_all();
    EXPECT_EQ(platform::vault_get("Quindra", "groq_key", 5s).status, VaultStatus::not_found);
    EXPECT_EQ(read_bytes(dir / "credentials.json"), "{}");
    EXPECT_EQ(load_groq_key(), std::nullopt);
}

// Re-runs this program's child tests inside a desktop without a keyring.
TEST(RealVaultNoKeyring, RunsInADesktopWithoutSecretService) {
    // Stops the re-run program from starting another desktop in turn.
    if (in_child()) GTEST_SKIP();
    const std::string desktop = std::string(QUINDRA_HARNESS_DIR) + "/desktop";
    const std::string cmd = "env QUINDRA_VAULT_CHILD=1 " + desktop +
                            " --no-keyring --no-audio --no-tray --no-notify /proc/" +
                            std::to_string(::getpid()) + "/exe --gtest_filter='RealVaultChild*' 2>&1";
    // sh_out blocks until the command ends, so this process stays alive and its /proc/<pid>/exe
    // link stays valid for the child.
    const std::string out = sh_out(cmd + "; echo \"rc=$?\"");
    EXPECT_THAT(out, ::testing::HasSubstr("rc=0")) << out;
    // Skipped tests are not counted as passed, so this also catches a child that skipped them. The
    // number must follow the count of RealVaultChild tests.
    EXPECT_THAT(out, ::testing::HasSubstr("[  PASSED  ] 2 tests")) << out;
}

class RealVaultChild : public RealVault {
protected:
    void SetUp() override {
        if (!in_child()) GTEST_SKIP() << "runs only inside RealVaultNoKeyring's desktop";
        RealVault::SetUp();
    }
};

TEST_F(RealVaultChild, StoreFallsBackToTheFile) {
    // Asks the bus itself first, so the fallback below is known to run with no owner for the name.
    EXPECT_EQ(sh_out("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                     "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | tail -1"),
              "   boolean false\n");
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = platform::vault_get("Quindra", "groq_key", 5s);
    EXPECT_NE(r.status, VaultStatus::ok);
    EXPECT_NE(r.status, VaultStatus::timed_out);
    // Printed before the capture starts, because the captured log must be empty.
    std::printf("no Secret Service: status %d\n", static_cast<int>(r.status));

    testing::internal::CaptureStdout();
    clear_legacy_credentials();
    EXPECT_EQ(load_groq_key(), std::nullopt);
    save_groq_key(kKey);
    EXPECT_EQ(load_groq_key(), kKey);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log, "");
    // The limit is below the 5s allowed to the direct vault_get, so a single call running to its
    // time-out fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "no vault must not cost a wait";
    EXPECT_EQ(read_bytes(dir / "credentials.json"), "{\"groq_key\": \"" + kKey + "\"}");
    EXPECT_EQ(mode_of(dir / "credentials.json"), 0600u);
}

TEST_F(RealVaultChild, SilentSecretServiceCostsOneTimeOut) {
    // A name owner that never reads its messages: every call to it hangs.
    const std::string ready = (root / "squatter.ready").string();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/usr/bin/python3", "python3", "-c",
                "import dbus,sys,time\n"
                "b=dbus.SessionBus()\n"
                "b.request_name('org.freedesktop.secrets')\n"
                "open(sys.argv[1],'w').close()\n"
                "time.sleep(120)\n",
                ready.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Waits at most 200 × 25 ms = 5 s.
    for (int i = 0; i < 200 && !fs::exists(ready); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(fs::exists(ready));

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::vault_get("Quindra", "groq_key", 300ms).status, VaultStatus::timed_out);
    const auto waited = std::chrono::steady_clock::now() - t0;
    // Leaves 10 ms for a timer that fires slightly early.
    EXPECT_GE(waited, 290ms);
    EXPECT_LT(waited, 2s);

    // Through the store: the first job waits its time-out, then the vault is
    // given up and the rest goes to the file at once.
    fs::create_directories(dir);
    std::ofstream(dir / "credentials.json") << "{\"access_token\": \"a\", \"groq_key\": \"file\"}";
    t0 = std::chrono::steady_clock::now();
    clear_legacy_credentials();
    EXPECT_EQ(load_groq_key(), "file");
    const auto total = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(_vault_available());
    // The lower bound shows that the store waited for itself: the time-out of the direct call
    // above did not make it give up the vault.
    EXPECT_GE(total, _VAULT_TIMEOUT - 100ms);
    // Two full waits would take twice _VAULT_TIMEOUT, which breaks this limit whenever the
    // time-out is longer than 2 s.
    EXPECT_LT(total, _VAULT_TIMEOUT + 2s);
    // The legacy token leaves the file even though the vault never answered, and the key stays.
    EXPECT_EQ(read_bytes(dir / "credentials.json"), "{\"groq_key\": \"file\"}");
    std::printf("store with a silent vault: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(total).count()));
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace quindra

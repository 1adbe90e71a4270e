// Shared pieces of the store tests: a private storage folder installed in the
// configuration, file helpers, and a runner for code that must not have root's
// power to write anywhere.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "quindra_win/config.h"

namespace quindra::store_test {

namespace fs = std::filesystem;

inline std::string read_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
}

inline unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Names in the folder other than the given ones (left-over temporary files).
inline std::vector<std::string> other_files(const fs::path& dir, std::vector<std::string> known) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (std::find(known.begin(), known.end(), n) == known.end()) out.push_back(n);
    }
    return out;
}

// A fresh temporary root with the storage folder "Quindra" under it (not
// created), installed as the configuration's storage locations.
class StoreDirTest : public ::testing::Test {
protected:
    fs::path root, dir;
    Config saved;

    void SetUp() override {
        saved = config();
        char tmpl[] = "/tmp/quindra-store-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        ::chmod(root.c_str(), 0755);  // reachable by an unprivileged child
        use_storage(root / "Quindra");
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root, ec);
        set_config(saved);
    }
    void use_storage(const fs::path& d) {
        dir = d;
        Config c = saved;
        c.STORAGE_DIR = d;
        c.LOG_FILE = d / "Quindra.log";
        c.CREDENTIALS_FILE = d / "credentials.json";
        c.PREFERENCES_FILE = d / "preferences.json";
        c.SNIPPETS_FILE = d / "snippets.json";
        c.VOCABULARY_FILE = d / "vocabulary.json";
        set_config(c);
    }
    fs::path prefs() const { return dir / "preferences.json"; }
    fs::path snippets() const { return dir / "snippets.json"; }
    fs::path creds() const { return dir / "credentials.json"; }
};

struct ChildResult {
    bool ok = false;
    std::string out;  // everything the child wrote to standard output
};

// Runs `fn` in a child process; when we are root, the child first becomes the
// user "nobody", so a folder without write permission really refuses writes.
inline ChildResult run_unprivileged(const std::function<bool()>& fn) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    std::fflush(stdout);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        bool ok = false;
        try {
            ok = fn();
        } catch (...) {
            ::_exit(2);
        }
        std::fflush(stdout);
        ::_exit(ok ? 0 : 1);
    }
    ::close(fds[1]);
    ChildResult r;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

}  // namespace quindra::store_test

// The XDG autostart entry: $XDG_CONFIG_HOME/autostart/quindra.desktop, or
// ~/.config/autostart/ when XDG_CONFIG_HOME is unset, empty or relative.
#include "quindra_win/platform/autostart.h"
#include "quindra_win/platform/launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quindra::platform {

namespace fs = std::filesystem;

namespace {

// Throws when neither variable yields a folder. autostart_enabled turns that into false;
// autostart_location and set_autostart pass it on to their callers.
fs::path config_home() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return xdg;
    const char* home = std::getenv("HOME");
    if (!home || !*home) throw std::runtime_error("Cannot find the autostart folder: HOME is not set");
    return fs::path(home) / ".config";
}

fs::path entry_path() { return config_home() / "autostart" / "quindra.desktop"; }

// The program as installed when a "quindra" on PATH is this very program
// (the package's /usr/bin link), else the running program's own path. The
// tray program started by the `quindra` front program beside it counts as
// that front program, which is what a user starts.
std::string program_path() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("Cannot find the running program: " + ec.message());
    if (self.filename() == TRAY_PROGRAM_NAME) {
        fs::path front = self.parent_path() / "quindra";
        std::error_code e2;
        // The tray program's own path stays when no regular file named quindra lies beside it.
        if (fs::is_regular_file(front, e2)) self = front;
    }
    // Links are resolved on both sides of the comparison below, so a link on PATH matches the file
    // it points to.
    fs::path self_real = fs::weakly_canonical(self, ec);
    if (ec) self_real = self;
    if (const char* path = std::getenv("PATH")) {
        std::string dirs = path;
        size_t start = 0;
        // The last entry has no colon after it: end becomes the size and start one more, which
        // ends the loop. For "/a:/b" start runs 0, 3, 6.
        while (start <= dirs.size()) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos) end = dirs.size();
            std::string dir = dirs.substr(start, end - start);
            start = end + 1;
            // Empty and relative entries depend on the current directory, which may differ at
            // login.
            if (dir.empty() || dir[0] != '/') continue;
            fs::path candidate = fs::path(dir) / "quindra";
            std::error_code e2;
            // Returned as found on PATH, not resolved, so the entry names the link and still works
            // when the link is pointed at a new target.
            if (fs::exists(candidate, e2) && fs::weakly_canonical(candidate, e2) == self_real && !e2)
                return candidate.string();
        }
    }
    return self_real.string();
}

// One argument of an Exec line: quoted when it holds a reserved character,
// then escaped again as a desktop-file string, "%" doubled.
std::string exec_argument(const std::string& arg) {
    // Two layers of escaping, applied in the reverse of the order in which a desktop reads them. A
    // path with a space only gains quotes; a$b becomes "a\$b" after the first pass and "a\\$b"
    // after the second. One backslash in the path ends up as four.
    static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string quoted;
    if (arg.find_first_of(reserved) == std::string::npos) {
        quoted = arg;
    } else {
        quoted = "\"";
        for (char c : arg) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
        }
        quoted += "\"";
    }
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += "\\\\";
        else if (c == '%') out += "%%";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// The program path is looked up on each call, so switching autostart on again rewrites the entry
// for the program running now.
std::string entry_text() {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quindra\n"
           "Comment=Push-to-talk dictation from the notification area\n"
           "Exec=" + exec_argument(program_path()) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

[[noreturn]] void fail(const std::string& what, const fs::path& p, int err) {
    throw std::runtime_error(what + " " + p.string() + ": " + std::strerror(err));
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

}  // namespace

std::string autostart_location() { return entry_path().string(); }

// True when the entry is a regular, readable file that does not switch itself off. Other failures,
// a missing home folder among them, count as off rather than throwing.
bool autostart_enabled() {
    fs::path p;
    try {
        p = entry_path();
    } catch (const std::exception&) {
        return false;
    }
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return false;
    std::ifstream in(p);
    if (!in) return false;
    std::string line;
    bool in_entry = false;
    while (std::getline(in, line)) {
        // Trimming also takes the carriage return, so files with Windows line endings compare
        // equal below.
        line = trim(line);
        // Each group header sets this anew, so a Hidden=true in some other group, such as a
        // desktop action, has no effect.
        if (!line.empty() && line[0] == '[') in_entry = line == "[Desktop Entry]";
        if (!in_entry) continue;
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return true;
}

void set_autostart(bool on) {
    fs::path p = entry_path();
    if (!on) {
        // An entry that is already gone counts as success, so switching off twice is harmless.
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) fail("Could not remove", p, errno);
        return;
    }
    fs::path dir = p.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw std::runtime_error("Could not create " + dir.string() + ": " + ec.message());
    // Written beside the entry, then put in its place at once.
    std::string tmp = (dir / ".quindra.desktop.XXXXXX").string();
    // Replaces the X's in tmp with the name it chose, which the rename and the clean-up below rely
    // on.
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) fail("Could not write in", dir, errno);
    std::string text = entry_text();
    const char* data = text.data();
    size_t left = text.size();
    int err = 0;
    // A write may take only part of the data, so the loop moves on by what was written and repeats
    // a call interrupted by a signal.
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    // mkstemp creates the file readable by its owner alone; this gives it the usual mode of a
    // configuration file. From here on each step runs only while err is 0, so the first error is
    // the one reported.
    if (!err && ::fchmod(fd, 0644) != 0) err = errno;
    // The contents reach the disk before the rename, so a power cut should not leave an empty file
    // under the final name.
    if (!err && ::fsync(fd) != 0) err = errno;
    // Closed even after an error, so the descriptor is not leaked.
    if (::close(fd) != 0 && !err) err = errno;
    // Both names are in one folder, so the rename replaces an old entry in one step and a reader
    // sees either the old text or the new.
    if (!err && ::rename(tmp.c_str(), p.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        fail("Could not write", p, err);
    }
}

}  // namespace quindra::platform

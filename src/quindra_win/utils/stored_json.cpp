/*
 * Turns JSON values into ASCII text in two layouts, and reads and replaces the files that hold
 * them. read_file checks type, size, UTF-8, nesting and top-level kind, and its ReadResult is
 * handed back to write_file, which uses it to decide whether the old file must be kept as a copy.
 * A save goes to a temporary file first and is then moved over the real name. The file primitives
 * come in a Win32 and a POSIX set with the same signatures, so the code after them is shared.
 * Failed saves are counted in state behind a mutex.
 */
#include "quindra_win/utils/stored_json.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <aclapi.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cctype>
#include <mutex>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "quindra_win/utils/log.h"
#include "quindra_win/utils/random.h"

namespace quindra::stored_json {

namespace {

constexpr const char* NL = "\r\n";

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i,
// or returns -1 (and advances past one byte) for an invalid sequence.
long decode_utf8(std::string_view s, size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    long cp = 0;
    long min = 0;
    // C0 and C1 could start nothing but overlong forms, and F5 upward lies beyond U+10FFFF, so
    // none of them is a lead byte. Example: E2 82 AC starts with 2, becomes 0x82 and then 0x20AC.
    if (b0 >= 0xC2 && b0 <= 0xDF) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    else { ++i; return -1; }
    // A sequence cut off by the end of the text is invalid. Stepping over one byte, not the
    // claimed length, lets decoding pick up again at the next valid lead byte and keeps the
    // callers' loops moving.
    if (i + static_cast<size_t>(len) > s.size()) { ++i; return -1; }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        if ((b & 0xC0) != 0x80) { ++i; return -1; }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 gives 0, below the minimum of 0x800) and surrogate halves
    // (ED A0 80 gives 0xD800), which UTF-8 does not allow.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return -1; }
    i += static_cast<size_t>(len);
    return cp;
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size())
        if (decode_utf8(s, i) < 0) return false;
    return true;
}

// `v` must not exceed 0xFFFF: the six characters and the terminator then fit in the buffer. Larger
// code points come in as two surrogate halves.
void put_u(std::string& out, unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", v);
    out += buf;
}

void put_string(std::string& out, std::string_view s) {
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        long cp = decode_utf8(s, i);
        if (cp < 0) cp = 0xFFFD;  // never written by us; only for text handed in broken
        // `continue` inside the switch goes on with the while loop, so a character with a short
        // escape skips the range checks below.
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            default: break;
        }
        if (cp < 0x20) {
            put_u(out, static_cast<unsigned>(cp));
        } else if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            put_u(out, static_cast<unsigned>(cp));
        } else {
            // JSON escapes hold 16 bits, so this is split into a surrogate pair. Example: U+1F600
            // leaves 0xF600; the upper bits 0x3D give d83d and the lower ten bits 0x200 give de00.
            const long v = cp - 0x10000;
            put_u(out, static_cast<unsigned>(0xD800 + (v >> 10)));
            put_u(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
        }
    }
    out += '"';
}

void put_scalar(std::string& out, const Json& v) {
    if (v.is_string()) put_string(out, v.get_ref<const std::string&>());
    else out += v.dump();  // numbers, booleans, null: ASCII already
}

// `depth` is the level of the line the value starts on; that line's indentation is already written
// by the caller. Children go one level deeper and the closing bracket returns to `depth`, so in
// {"a": [1]} the key is indented by 2 spaces, the 1 by 4 and the "]" by 2.
void put_indented(std::string& out, const Json& v, int depth) {
    const auto pad = [&](int d) { out.append(static_cast<size_t>(2 * d), ' '); };
    if (v.is_object()) {
        if (v.empty()) { out += "{}"; return; }
        out += '{';
        size_t n = 0;
        for (auto it = v.begin(); it != v.end(); ++it) {
            out += NL;
            pad(depth + 1);
            put_string(out, it.key());
            out += ": ";
            put_indented(out, it.value(), depth + 1);
            // Counting entries leaves the last one without a comma, which JSON would not accept.
            if (++n < v.size()) out += ',';
        }
        out += NL;
        pad(depth);
        out += '}';
    } else if (v.is_array()) {
        if (v.empty()) { out += "[]"; return; }
        out += '[';
        size_t n = 0;
        for (const auto& e : v) {
            out += NL;
            pad(depth + 1);
            put_indented(out, e, depth + 1);
            if (++n < v.size()) out += ',';
        }
        out += NL;
        pad(depth);
        out += ']';
    } else {
        put_scalar(out, v);
    }
}

// Here the separator goes before an entry, not after it, so empty containers come out as {} and []
// without a special case.
void put_one_line(std::string& out, const Json& v) {
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            put_string(out, it.key());
            out += ": ";
            put_one_line(out, it.value());
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ", ";
            first = false;
            put_one_line(out, e);
        }
        out += ']';
    } else {
        put_scalar(out, v);
    }
}

std::string errno_text(int err) { return std::generic_category().message(err); }

// The zero padding keeps this at eight digits even for small numbers; is_temp_name counts on that
// length.
std::string random_suffix() {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(system_random_u32()));
    return buf;
}

// The name stays in the folder of `path`, so the later move is a rename within one folder. `+=`
// appends to the file name without adding a separator.
fs::path temp_name(const fs::path& path) {
    fs::path tmp = path;
    tmp += ".tmp-" + random_suffix();
    return tmp;
}

bool is_temp_name(const std::string& name) {
    const std::string mark = ".tmp-";
    // At least one character must stand before the mark. For "a.json.tmp-0123abcd", 19 characters
    // long, the mark is looked for at 19 - 8 - 5 = 6; the bare ".tmp-0123abcd" is refused.
    if (name.size() <= mark.size() + 8) return false;
    const std::size_t at = name.size() - 8 - mark.size();
    if (name.compare(at, mark.size(), mark) != 0) return false;
    for (std::size_t i = name.size() - 8; i < name.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// ---- file primitives: POSIX calls, or their Win32 counterparts -------------

#ifdef _WIN32

using SysError = DWORD;

[[noreturn]] void fail(const std::string& what, const fs::path& p, DWORD err) {
    throw std::runtime_error(what + " " + p.string() + ": " + std::system_category().message(static_cast<int>(err)));
}

// A security descriptor whose only entry gives the current user full
// access, not inherited from the folder: what mode 0600 is on POSIX.
class OwnerOnly {
public:
    // Any step that fails leaves ok_ false, so callers must ask ok() before using the result.
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        // This first call has no buffer and is expected to fail; it is made for the size it
        // reports.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        bool ok = size && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
        CloseHandle(token);
        if (!ok) return;
        // The SID lies inside user_, so it is valid as long as that buffer is not resized. Adding
        // the entry below copies it into the access list.
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
        acl_.resize(acl_size);
        auto* acl = reinterpret_cast<PACL>(acl_.data());
        // The chain stops at the first failure. The protected flag set last is what keeps the
        // folder's inheritable entries out.
        ok_ = InitializeAcl(acl, acl_size, ACL_REVISION) &&
              AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) &&
              InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) &&
              SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE) &&
              SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    }
    bool ok() const { return ok_; }
    PACL acl() { return reinterpret_cast<PACL>(acl_.data()); }
    SECURITY_ATTRIBUTES* attributes() {
        // The returned structure points at sd_, which in turn points into acl_, so the object must
        // stay alive and in place until the file has been created.
        sa_ = {sizeof sa_, &sd_, FALSE};
        return &sa_;
    }

private:
    std::vector<unsigned char> user_, acl_;
    SECURITY_DESCRIPTOR sd_{};
    SECURITY_ATTRIBUTES sa_{};
    bool ok_ = false;
};

// Writes `bytes` to a fresh temporary file beside `path` and returns its name.
fs::path write_temp(const fs::path& path, std::string_view bytes, bool owner_only) {
    // The access list is built only for files that hold secrets.
    std::optional<OwnerOnly> owner;
    if (owner_only && !owner.emplace().ok())
        fail("cannot make owner-only permissions for", path, GetLastError());
    for (int attempt = 0;; ++attempt) {
        fs::path tmp = temp_name(path);
        // Giving the access list at creation leaves no moment with wider permissions; without one
        // the file gets the folder's defaults. CREATE_NEW refuses an existing name instead of
        // overwriting it, and share mode 0 keeps others from opening the file while it is written.
        HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, owner ? owner->attributes() : nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD err = GetLastError();
            // A taken name is retried with a new suffix. Attempts 0 to 7 may go round again, so
            // the ninth collision is reported as a failure.
            if (err == ERROR_FILE_EXISTS && attempt < 8) continue;
            fail("cannot create", tmp, err);
        }
        DWORD err = 0;
        const char* p = bytes.data();
        size_t left = bytes.size();
        while (!err && left > 0) {
            // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 1 GiB;
            // 2.5 GiB takes at least three calls.
            DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left), written = 0;
            if (!WriteFile(h, p, chunk, &written, nullptr)) err = GetLastError();
            p += written;
            left -= written;
        }
        // The data must reach the disk before the file is moved over the real name; otherwise a
        // power cut could leave that name on incomplete content.
        if (!err && !FlushFileBuffers(h)) err = GetLastError();
        if (!CloseHandle(h) && !err) err = GetLastError();
        // `err` holds the first failure, saved before the clean-up, since DeleteFileW may change
        // the thread's last error.
        if (err) {
            DeleteFileW(tmp.c_str());
            fail("cannot write", tmp, err);
        }
        return tmp;
    }
}

void remove_temp(const fs::path& tmp) { DeleteFileW(tmp.c_str()); }

// Moves `from` over `to`; false with the reason in `err` on failure.
bool move_over(const fs::path& from, const fs::path& to, SysError& err) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    err = GetLastError();
    return false;
}
// The second code covers a folder on the way that does not exist.
bool is_missing(SysError err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

void restrict_to_owner(const fs::path& p) {
    OwnerOnly owner;
    if (owner.ok())
        SetNamedSecurityInfoW(const_cast<wchar_t*>(p.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              owner.acl(), nullptr);
}

void sync_folder(const fs::path&) {}  // MOVEFILE_WRITE_THROUGH already made the move durable

// The profile's access list already keeps other users out of the files.
bool read_regular(const fs::path& p, std::size_t max_bytes, std::string* bytes, std::string* problem,
                  const ReadOptions&) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    if (ec) { *problem = ec.message(); return false; }
    if (st.type() != fs::file_type::regular) { *problem = "not a regular file"; return false; }
    std::FILE* f = _wfopen(p.c_str(), L"rb");
    if (!f) { *problem = errno_text(errno); return false; }
    std::string out;
    char buf[65536];
    bool too_big = false;
    for (;;) {
        // A short count means the end of the file or an error; ferror tells them apart after the
        // loop.
        size_t n = std::fread(buf, 1, sizeof buf, f);
        out.append(buf, n);
        // The size is not looked up beforehand, so the limit is enforced while reading, and memory
        // use stays within one buffer of it.
        if (out.size() > max_bytes) { too_big = true; break; }
        if (n < sizeof buf) break;
    }
    const bool failed = std::ferror(f) != 0;
    // Saved before fclose, which may set errno itself.
    const int err = errno;
    std::fclose(f);
    if (too_big) { *problem = "larger than " + std::to_string(max_bytes / (1024 * 1024)) + " MB"; return false; }
    if (failed) { *problem = errno_text(err); return false; }
    // `bytes` may be null when the caller just wants to know whether the file can be read. It is
    // left untouched on failure.
    if (bytes) *bytes = std::move(out);
    return true;
}

bool is_link(const fs::path&) { return false; }

#else

using SysError = int;  // an errno value

[[noreturn]] void fail(const std::string& what, const fs::path& p, int err) {
    throw std::runtime_error(what + " " + p.string() + ": " + errno_text(err));
}

// Writes `bytes` to a fresh temporary file beside `path` and returns its name.
fs::path write_temp(const fs::path& path, std::string_view bytes, bool owner_only) {
    // The umask still takes bits away from these: with a umask of 022, 0666 becomes 0644.
    const mode_t mode = owner_only ? 0600 : 0666;
    for (int attempt = 0;; ++attempt) {
        fs::path tmp = temp_name(path);
        // O_EXCL makes creation fail if the name exists, even as a link, so nothing already there
        // is written to.
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 8) continue;
            fail("cannot create", tmp, errno);
        }
        int err = 0;
        // Sets exactly 0600, whatever the umask did to the mode given at creation.
        if (owner_only && ::fchmod(fd, 0600) != 0) err = errno;
        const char* p = bytes.data();
        size_t left = bytes.size();
        while (!err && left > 0) {
            // write may take fewer bytes than offered, so the loop advances by what was taken. An
            // interrupted call has written nothing and is simply repeated.
            ssize_t w = ::write(fd, p, left);
            if (w < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            p += w;
            left -= static_cast<size_t>(w);
        }
        // As the rename may reach the disk before the data does, the data is forced out first.
        if (!err && ::fsync(fd) != 0) err = errno;
        if (::close(fd) != 0 && !err) err = errno;
        if (err) {
            ::unlink(tmp.c_str());
            fail("cannot write", tmp, err);
        }
        return tmp;
    }
}

void remove_temp(const fs::path& tmp) { ::unlink(tmp.c_str()); }

bool move_over(const fs::path& from, const fs::path& to, SysError& err) {
    // rename replaces the target in one step: another process opening the name finds the old file
    // or the new one, not a mixture.
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    err = errno;
    return false;
}
bool is_missing(SysError err) { return err == ENOENT; }

void restrict_to_owner(const fs::path& p) { ::chmod(p.c_str(), 0600); }

// Makes a rename in `dir` durable; a failure here changes nothing for us.
void sync_folder(const fs::path& dir) {
    // The rename is an entry in the folder, not part of the file, so it is the folder that has to
    // be synced.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// Opened without blocking (a FIFO would wait for a writer for ever) and
// checked on the descriptor, so what is read is the file that was checked.
bool read_regular(const fs::path& p, std::size_t max_bytes, std::string* bytes, std::string* problem,
                  const ReadOptions& options) {
    int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) { *problem = errno_text(errno); return false; }
    struct stat st {};
    // For use while `fd` is open: it closes the descriptor on the way out. The reason is built
    // before the call, so close cannot disturb the errno it quotes.
    auto refuse = [&](std::string why) { *problem = std::move(why); ::close(fd); return false; };
    if (::fstat(fd, &st) != 0) return refuse(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
    // Spares reading a file that is already too big. The loop below checks again, because the file
    // may grow in the meantime.
    if (static_cast<unsigned long long>(st.st_size) > max_bytes)
        return refuse("larger than " + std::to_string(max_bytes / (1024 * 1024)) + " MB");
    if (options.owner_only) {
        // Ownership comes first, so a file of another user is refused before its mode is touched.
        if (st.st_uid != ::geteuid()) return refuse("owned by another user");
        // The mask picks the group and other bits: 0644 leaves 044 and is tightened, 0600 leaves 0
        // and passes.
        if ((st.st_mode & 077) != 0) {
            if (::fchmod(fd, 0600) != 0) return refuse("readable by others and cannot be made private: " + errno_text(errno));
            char mode[8];
            // `st` was filled before fchmod, so the log shows the old mode.
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            std::string line;
            if (!options.tag.empty()) line = std::string(options.tag) + " ";
            log_line(line + p.filename().string() + " had mode " + mode + "; made it 0600 (owner only)");
        }
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return refuse(errno_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > max_bytes)
            return refuse("larger than " + std::to_string(max_bytes / (1024 * 1024)) + " MB");
    }
    ::close(fd);
    if (bytes) *bytes = std::move(out);
    return true;
}

bool is_link(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

#endif

// Takes over `tmp`: it either becomes `path` or is removed before the exception leaves.
void commit(const fs::path& tmp, const fs::path& path) {
    SysError err = 0;
    if (!move_over(tmp, path, err)) {
        remove_temp(tmp);
        fail("cannot replace", path, err);
    }
    fs::path dir = path.parent_path();
    // A bare file name has an empty parent path, which stands for the current folder.
    sync_folder(dir.empty() ? fs::path(".") : dir);
}

// Keeps the unreadable file at `path` as its ".corrupt" copy: the file
// itself is moved aside. A link is moved as it is (copying through it would
// put what it points at, perhaps another private file, in a new file); a
// file of ours is then made owner-only.
void keep_copy(const fs::path& path, const ReadResult& prior, const WriteOptions& options) {
    const fs::path copy = corrupt_copy_path(path);
    // Has to be asked before the move, after which `path` no longer exists.
    const bool link = is_link(path);
    SysError err = 0;
    if (!move_over(path, copy, err)) {
        if (is_missing(err)) return;  // gone meanwhile: nothing left to keep
        fail("cannot keep", path, err);
    }
    // Changing the mode through a link would change the file it points at, so a link is left
    // alone.
    if (!link) restrict_to_owner(copy);
    std::string line;
    if (!options.tag.empty()) line = std::string(options.tag) + " ";
    line += "Kept unreadable " + path.filename().string() + " as " + copy.filename().string();
    // The reason may quote the file's text; never for a file that holds secrets.
    if (!options.owner_only && !prior.problem.empty()) line += " (" + prior.problem + ")";
    log_line(line);
}

}  // namespace

// Neither layout ends with a line break; a caller that wants one adds it.
std::string dump(const Json& value, Layout layout) {
    std::string out;
    if (layout == Layout::indented) put_indented(out, value, 0);
    else put_one_line(out, value);
    return out;
}

// "a.json" gives "a.json.corrupt". The name is fixed, so a later unreadable file replaces the copy
// kept before.
fs::path corrupt_copy_path(const fs::path& path) {
    fs::path p = path;
    p += ".corrupt";
    return p;
}

// Exceptions end up in `problem` like other failures, and `problem` may be null. Default
// ReadOptions are used, so the caller sets no ownership or tag options here.
bool read_regular_file(const fs::path& path, std::size_t max_bytes, std::string* bytes, std::string* problem) {
    std::string why;
    bool ok = false;
    try {
        ok = read_regular(path, max_bytes, bytes, &why, ReadOptions{});
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (!ok && problem) *problem = why;
    return ok;
}

// A plain scan that runs before parsing. "[[1]]" reaches depth 2, so it is too deep for a limit of
// 1 but not for 2. Mismatched brackets are not noticed here; the parser rejects them. The limit
// also bounds the recursion of put_indented and put_one_line for values read from files.
bool nested_deeper_than(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char ch : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (ch == '\\') escaped = true;
            else if (ch == '"') in_string = false;
            continue;
        }
        if (ch == '"') in_string = true;
        else if (ch == '[' || ch == '{') {
            if (++depth > max_depth) return true;
        } else if (ch == ']' || ch == '}') {
            --depth;
        }
    }
    return false;
}

ReadResult read_file(const fs::path& path, Json::value_t want, const ReadOptions& options) {
    ReadResult r;
    std::error_code ec;
    const auto st = fs::status(path, ec);
    // Tested before `ec`, which may be set for a missing file too; the other order would report a
    // file that does not exist yet as unreadable.
    if (st.type() == fs::file_type::not_found) return r;  // missing (also a dangling link)
    // From here the result counts as unreadable until the last check has passed, so the early
    // returns need not set the state.
    r.state = ReadState::unreadable;
    if (ec) {
        r.problem = ec.message();
        return r;
    }
    std::string bytes;
    if (!read_regular(path, MAX_STORED_BYTES, &bytes, &r.problem, options)) return r;
    // Stays true on the failures below, which hand the raw content over in `bytes`; success clears
    // it again.
    r.have_bytes = true;
    std::string_view text = bytes;
    // Just the view skips the byte order mark; the raw bytes handed back on failure still include
    // it.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (!valid_utf8(text)) {
        r.problem = "not valid UTF-8";
        // `text` points into `bytes` and must not be used after this move.
        r.bytes = std::move(bytes);
        return r;
    }
    if (nested_deeper_than(text, MAX_JSON_DEPTH)) {
        r.problem = "nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels";
        r.bytes = std::move(bytes);
        return r;
    }
    try {
        r.value = Json::parse(text);
    } catch (const std::exception& e) {
        r.problem = e.what();
        r.bytes = std::move(bytes);
        r.value = Json();
        return r;
    }
    if (r.value.type() != want) {
        // The type name is taken before the value is reset, or the message would speak of null.
        r.problem = std::string("top level is ") + r.value.type_name() + ", not " +
                    (want == Json::value_t::array ? "array" : "object");
        r.value = Json();
        r.bytes = std::move(bytes);
        return r;
    }
    r.state = ReadState::ok;
    r.have_bytes = false;
    return r;
}

// `prior` should be the result of reading this same `path`, as it decides whether the existing
// file is moved aside or replaced.
void write_file(const fs::path& path, std::string_view bytes, const ReadResult& prior,
                const WriteOptions& options) {
    fs::path dir = path.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) throw std::runtime_error("cannot create folder " + dir.string() + ": " + ec.message());
    }
    // Written before the old file is touched: if the disk is full, this throws and `path` is still
    // as it was.
    fs::path tmp = write_temp(path, bytes, options.owner_only);
    if (prior.state == ReadState::unreadable) {
        try {
            keep_copy(path, prior, options);
        } catch (...) {
            // If the old file cannot be kept, the save is given up and no temporary file stays
            // behind. commit does its own clean-up, so it stands outside this try.
            remove_temp(tmp);
            throw;
        }
    }
    commit(tmp, path);
}

namespace {
// Guards the two values below, which change together. Readers get copies, and a later successful
// save does not clear them.
std::mutex g_failure_mutex;
std::uint64_t g_failures = 0;
std::string g_last_failure;
}  // namespace

std::uint64_t save_failure_count() {
    std::lock_guard lock(g_failure_mutex);
    return g_failures;
}

std::string last_save_failure() {
    std::lock_guard lock(g_failure_mutex);
    return g_last_failure;
}

void note_save_failure(const std::string& why) {
    std::lock_guard lock(g_failure_mutex);
    ++g_failures;
    g_last_failure = why;
}

// For callers that cannot handle a failed save: the exception becomes a log line and a counted
// failure. `failure_line` is joined directly to the reason, so it must bring its own separator.
void write_file_or_log(const fs::path& path, std::string_view bytes, const ReadResult& prior,
                       const WriteOptions& options, std::string_view failure_line) noexcept {
    try {
        write_file(path, bytes, prior, options);
    } catch (const std::exception& e) {
        log_line(std::string(failure_line) + e.what());
        note_save_failure(e.what());
    } catch (...) {
        log_line(std::string(failure_line) + "unknown error");
        note_save_failure("unknown error");
    }
}

// Call this while no save is running in the folder, as a temporary file still being written
// matches too. A folder that cannot be opened gives an empty list.
std::vector<std::string> remove_leftover_temp_files(const fs::path& folder, std::vector<std::string>* failed) {
    std::vector<std::string> removed;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), last;
    for (; !ec && it != last; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_temp_name(name)) continue;
        std::error_code sec;
        // symlink_status looks at the entry itself, so a link with a matching name is skipped even
        // if it leads to a regular file.
        if (!fs::is_regular_file(it->symlink_status(sec)) || sec) continue;  // not ours to touch
        std::error_code rec;
        // remove returns false without an error when the file is already gone, hence the separate
        // "not removed" text.
        if (fs::remove(it->path(), rec) && !rec)
            removed.push_back(name);
        else if (failed)
            failed->push_back(name + ": " + (rec ? rec.message() : std::string("not removed")));
    }
    return removed;
}

}  // namespace quindra::stored_json

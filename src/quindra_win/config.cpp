/*
 * Builds the program's settings from the environment and the executable's location, and keeps one
 * shared Config behind a mutex. Text from the environment passes through strict parsers that
 * return nullopt for anything malformed; build_config() turns that into a ConfigError naming the
 * variable. config() builds the settings on first use, init_config() rebuilds them, and
 * set_config() puts a given one in their place. The accessors hand out references into the shared
 * object, so replacing it belongs before other threads read from it.
 */
#include "quindra_win/config.h"


#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "quindra_win/utils/stored_json.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace quindra {

namespace {

// A fixed ASCII set, independent of the locale; std::isspace would also be undefined for negative
// char values.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Keeps an unset variable (nullopt) apart from one set to an empty string; callers treat the two
// differently.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool valid_ipv4(std::string_view h, bool* loopback) {
    int parts = 0;
    int first = -1;
    size_t i = 0;
    // The bound includes h.size() so that empty text enters the loop and fails the digit check.
    while (i <= h.size()) {
        size_t j = i;
        while (j < h.size() && is_digit(h[j])) ++j;
        if (j == i || j - i > 3) return false;
        int v = std::atoi(std::string(h.substr(i, j - i)).c_str());
        if (v > 255) return false;
        if (parts == 0) first = v;
        ++parts;
        if (j == h.size()) break;
        if (h[j] != '.') return false;
        i = j + 1;
        // A dot must be followed by another group, so "1.2.3.4." is refused.
        if (i == h.size()) return false;
    }
    if (parts != 4) return false;
    if (loopback) *loopback = first == 127;
    return true;
}

// Labels hold 1 to 63 letters, digits or hyphens, with no hyphen at either end; the whole name has
// at most 253 characters. A trailing dot is refused.
bool valid_hostname(std::string_view h) {
    if (h.empty() || h.size() > 253) return false;
    size_t label = 0;
    char prev = '.';
    for (char c : h) {
        bool alnum = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (c == '.') {
            if (label == 0 || prev == '-') return false;
            label = 0;
        } else if (alnum || c == '-') {
            if (c == '-' && label == 0) return false;
            if (++label > 63) return false;
        } else {
            return false;
        }
        prev = c;
    }
    return prev != '-' && prev != '.';
}

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An IPv6 address as written inside the brackets of a URL: eight groups of
// one to four hex digits, one "::" standing for one or more zero groups, and
// an optional dotted IPv4 address as the last two groups. No zone index.
bool valid_ipv6_literal(std::string_view h) {
    size_t gap = h.find("::");
    // The second search starts one character on, not two, so the overlapping pair in ":::" is
    // caught as well.
    if (gap != std::string_view::npos && h.find("::", gap + 1) != std::string_view::npos) return false;
    // Counts the groups on one side of the "::". An empty part is valid with zero groups, as in
    // "::1"; `last` permits a dotted IPv4 tail, which may only end the address.
    auto count_groups = [](std::string_view part, bool last, int* groups) {
        *groups = 0;
        if (part.empty()) return true;
        size_t i = 0;
        while (true) {
            size_t j = part.find(':', i);
            std::string_view g = part.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
            if (j == std::string_view::npos && last && g.find('.') != std::string_view::npos) {
                if (!valid_ipv4(g, nullptr)) return false;
                *groups += 2;
                return true;
            }
            if (g.empty() || g.size() > 4) return false;
            for (char c : g)
                if (!is_hex(c)) return false;
            ++*groups;
            if (j == std::string_view::npos) return true;
            i = j + 1;
        }
    };
    int before = 0, after = 0;
    if (gap == std::string_view::npos) {
        if (!count_groups(h, true, &before)) return false;
        return before == 8;
    }
    if (!count_groups(h.substr(0, gap), false, &before)) return false;
    if (!count_groups(h.substr(gap + 2), true, &after)) return false;
    // The gap stands for at least one group, which leaves at most seven written ones.
    return before + after <= 7;
}

}  // namespace

// Checks the whole grammar by hand before converting, so "inf", "nan", hex forms and trailing text
// are refused. Surrounding whitespace is allowed.
std::optional<double> parse_real(std::string_view text) {
    std::string_view s = trim(text);
    size_t i = 0;
    bool neg = false;
    // The sign is taken off here and applied at the end, because from_chars does not accept a
    // leading '+'.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    size_t start = i;
    size_t int_digits = 0, frac_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    }
    // One side of the point may be empty, as in "5." or ".5", but a lone "." has no digits and is
    // refused.
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    std::string body(s.substr(start));
    if (body.front() == '.') body.insert(body.begin(), '0');
    double v = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    if (r.ptr != body.data() + body.size()) return std::nullopt;
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars reports both overflow and underflow; only an underflow
        // (a tiny magnitude) is still a finite number.
        size_t e = body.find_first_of("eE");
        std::string_view mant = std::string_view(body).substr(0, e);
        long long exp10 = 0;
        if (e != std::string::npos) exp10 = std::atoll(body.c_str() + e + 1);
        size_t dot = mant.find('.');
        std::string digits(mant.substr(0, dot));
        // Counts the integer digits after leading zeros; added to the exponent, this tells large
        // from tiny. "1e400" gives 1 + 400 = 401 and is refused, while "1e-400" gives 1 - 400 =
        // -399 and becomes 0.
        long long lead = static_cast<long long>(digits.find_first_not_of('0') == std::string::npos
                                                    ? 0
                                                    : digits.size() - digits.find_first_not_of('0'));
        if (lead + exp10 > 0) return std::nullopt;  // overflow
        v = 0.0;
    } else if (r.ec != std::errc()) {
        return std::nullopt;
    }
    if (!std::isfinite(v)) return std::nullopt;
    return neg ? -v : v;
}

// Accepts optional surrounding whitespace, one sign and decimal digits; a value beyond 64 bits
// gives nullopt rather than a clamped number.
std::optional<std::int64_t> parse_integer(std::string_view text) {
    std::string_view s = trim(text);
    if (s.empty()) return std::nullopt;
    std::string body(s);
    size_t i = 0;
    // A '+' is erased because from_chars refuses it; a '-' stays so that the most negative value
    // can be parsed. For "+-5" the erase leaves "-5" with i at 0, and the digit check then rejects
    // the '-'.
    if (body[0] == '+') body.erase(0, 1);
    else if (body[0] == '-') i = 1;
    if (i >= body.size()) return std::nullopt;
    for (size_t k = i; k < body.size(); ++k)
        if (!is_digit(body[k])) return std::nullopt;
    std::int64_t v = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), v);
    if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
    return v;
}

std::optional<std::string> parse_api_url(std::string_view text) {
    std::string_view s = text;
    size_t sep = s.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    std::string scheme = ascii_lower(s.substr(0, sep));
    if (scheme != "https" && scheme != "http") return std::nullopt;
    std::string_view rest = s.substr(sep + 3);
    // Only one closing slash is dropped; a second one is caught by the check below, like any other
    // path.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // Anything beyond scheme, host and port is refused.
    if (rest.empty() || rest.find_first_of("/?#@\\ \t\r\n") != std::string_view::npos)
        return std::nullopt;
    std::string_view host = rest, port;
    bool bracketed = false;
    // Brackets keep the colons of an IPv6 address apart from the one before the port. After the
    // ']' there may be nothing or ":port".
    if (rest.front() == '[') {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
            if (port.empty()) return std::nullopt;
        }
        bracketed = true;
        if (!valid_ipv6_literal(host)) return std::nullopt;
    } else {
        size_t colon = rest.find(':');
        if (colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            if (port.empty()) return std::nullopt;
        }
    }
    if (!port.empty()) {
        // At most five digits also keeps the atoi() below within int.
        if (port.size() > 5) return std::nullopt;
        for (char c : port)
            if (!is_digit(c)) return std::nullopt;
        int p = std::atoi(std::string(port).c_str());
        if (p < 1 || p > 65535) return std::nullopt;
    }
    std::string lhost = ascii_lower(host);
    bool loopback = false;
    bool ipv4 = !bracketed && valid_ipv4(lhost, &loopback);
    // Plain http is limited to literal loopback addresses: 127.x.x.x or the two listed spellings
    // of the IPv6 one. A name such as "localhost" is not resolved here and is refused.
    if (scheme == "http") {
        bool v6_loop = bracketed && (lhost == "::1" || lhost == "0:0:0:0:0:0:0:1");
        if (!(ipv4 && loopback) && !v6_loop) return std::nullopt;
    } else if (!bracketed && !ipv4 && !valid_hostname(lhost)) {
        return std::nullopt;
    }
    // The brackets were stripped for validation and have to go back, or a port could not be told
    // from the address.
    std::string out = scheme + "://" + (bracketed ? "[" + lhost + "]" : lhost);
    if (!port.empty()) {
        out += ':';
        out += port;
    }
    return out;
}

// Falls from the environment to the user's home, and finally to a relative path; nothing is
// created here.
fs::path storage_dir_from_env() {
    // An empty APPDATA is as good as none (it would put the folder in the
    // current directory).
    if (auto appdata = env("APPDATA"); appdata && !appdata->empty()) return fs::path(*appdata) / "Quindra";
#ifdef _WIN32
    if (auto profile = env("USERPROFILE")) return fs::path(*profile) / "Quindra";
    return fs::path("Quindra");
#else
    if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home) / "Quindra";
    // With HOME unset or empty, the user database supplies the home folder.
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir) / "Quindra";
    return fs::path("Quindra");
#endif
}

fs::path program_dir() {
#ifdef _WIN32
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    return fs::path(std::wstring(buf, n)).parent_path();
#else
    std::error_code ec;
    // The error_code overload reports failure without throwing, so the current directory can stand
    // in.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path();
    return exe.parent_path();
#endif
}

fs::path _get_base_dir() { return program_dir() / "quindra_win"; }

// Reads the environment afresh at each call and changes no shared state, so a ConfigError leaves
// the current settings as they were.
Config build_config() {
    Config c;
    c.APP_DIR = _get_base_dir();
    c.RESOURCES_DIR = c.APP_DIR / "resources";
    c.VAD_MODEL_PATH = c.RESOURCES_DIR / "silero_vad.onnx";
    c.ASSETS_DIR = c.RESOURCES_DIR / "assets";
    c.STORAGE_DIR = storage_dir_from_env();
    c.LOG_FILE = c.STORAGE_DIR / "Quindra.log";
    c.CREDENTIALS_FILE = c.STORAGE_DIR / "credentials.json";
    c.PREFERENCES_FILE = c.STORAGE_DIR / "preferences.json";
    c.SNIPPETS_FILE = c.STORAGE_DIR / "snippets.json";
    c.VOCABULARY_FILE = c.STORAGE_DIR / "vocabulary.json";

    // The default applies only to an unset variable; one set to an empty string reaches the parser
    // and is an error.
    std::string thr = env("QUINDRA_VAD_THRESHOLD").value_or("0.5");
    auto t = parse_real(thr);
    if (!t) throw ConfigError("QUINDRA_VAD_THRESHOLD is not a valid real number: '" + thr + "'");
    c.VAD_THRESHOLD = *t;

    std::string sil = env("QUINDRA_SILENCE_MS").value_or("1500");
    auto m = parse_integer(sil);
    if (!m) throw ConfigError("QUINDRA_SILENCE_MS is not a valid integer: '" + sil + "'");
    // The recorder counts the pause in samples: the value must fit once made one.
    constexpr std::int64_t max_ms = std::numeric_limits<std::int64_t>::max() / SAMPLE_RATE;
    // Dividing the 64-bit maximum by the rate means that milliseconds times SAMPLE_RATE cannot
    // overflow. Negative values within the same bound are accepted.
    if (*m > max_ms || *m < -max_ms)
        throw ConfigError("QUINDRA_SILENCE_MS is out of range: '" + sil + "'");
    c.SILENCE_THRESHOLD_MS = *m;

    // Test knob: one deadline for every service request instead of the
    // program's own (120 s for a transcription, 60 s for a text request).
    if (auto d = env("QUINDRA_TEST_REQUEST_DEADLINE_MS")) {
        // Accepts 1 ms up to 86,400,000 ms, which is 24 hours; an unset variable leaves the
        // field's default.
        auto ms = parse_integer(*d);
        if (!ms || *ms <= 0 || *ms > 86'400'000)
            throw ConfigError("QUINDRA_TEST_REQUEST_DEADLINE_MS is not a valid time in milliseconds: '" + *d + "'");
        c.REQUEST_DEADLINE_MS = *ms;
    }

    // Recording lengths, overridable so tests need not speak for minutes.
    auto seconds = [&](const char* name, int fallback) {
        // An unset variable keeps the fallback, while a bad value throws instead of being quietly
        // replaced.
        auto text = env(name);
        if (!text) return fallback;
        auto v = parse_integer(*text);
        if (!v || *v < 1 || *v > 24 * 3600)
            throw ConfigError(std::string(name) + " is not a whole number of seconds from 1 to 86400: '" + *text + "'");
        // The range check above makes this narrowing lossless.
        return static_cast<int>(*v);
    };
    c.RECORDING_LIMIT_SECONDS = seconds("QUINDRA_TEST_MAX_RECORDING_SECONDS", c.RECORDING_LIMIT_SECONDS);
    c.SINGLE_CLIP_LIMIT_SECONDS = seconds("QUINDRA_TEST_SINGLE_CLIP_SECONDS", c.SINGLE_CLIP_LIMIT_SECONDS);
    c.SEGMENT_SECONDS = seconds("QUINDRA_TEST_SEGMENT_SECONDS", c.SEGMENT_SECONDS);

    if (auto url = env("QUINDRA_API_URL")) {
        auto u = parse_api_url(*url);
        if (!u)
            throw ConfigError("QUINDRA_API_URL must be https://host[:port] (or http:// for a loopback "
                              "address): '" + *url + "'");
        // Stores the normalised address, not the text as given.
        c.GROQ_API_URL = *u;
    }
    if (auto ca = env("QUINDRA_CA_BUNDLE")) {
        // Only a regular file of a sane size, opened without blocking (a FIFO
        // would hang the start for ever, /dev/zero never end).
        std::string problem;
        // Only the outcome of the read matters here, as the setting keeps the path and not the
        // contents. An empty value is refused before any read, so `problem` stays empty and the
        // message has no bracketed reason.
        if (ca->empty() || !stored_json::read_regular_file(*ca, stored_json::MAX_STORED_BYTES, nullptr, &problem))
            throw ConfigError("QUINDRA_CA_BUNDLE cannot be read: '" + *ca + "'" +
                              (problem.empty() ? "" : " (" + problem + ")"));
        c.CA_BUNDLE = fs::path(*ca);
    }
    return c;
}

namespace {
// Guards g_config, which is empty until the first config(), init_config() or set_config().
std::mutex g_config_mutex;
std::optional<Config> g_config;
}  // namespace

// The lock is held through the build, so concurrent first calls build only once. If the build
// throws, g_config stays empty and the next call tries again. The returned reference outlives the
// lock.
const Config& config() {
    std::lock_guard lock(g_config_mutex);
    if (!g_config) g_config = build_config();
    return *g_config;
}

const Config& init_config() {
    // Built before the lock is taken: a ConfigError leaves the former settings in force, and other
    // callers don't wait for the file read.
    Config c = build_config();
    std::lock_guard lock(g_config_mutex);
    g_config = std::move(c);
    return *g_config;
}

// Replaces the settings without reading the environment or checking the values. References handed
// out earlier by config() see the new contents once a Config is already stored.
void set_config(const Config& cfg) {
    std::lock_guard lock(g_config_mutex);
    g_config = cfg;
}

}  // namespace quindra

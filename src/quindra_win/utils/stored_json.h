// Reading and writing the small JSON files kept in the storage folder.
//
// Reads never throw: a file is missing, read, or unreadable (an I/O error, bytes
// that are not UTF-8, text that is not JSON, or the wrong top-level type).
// Writes are atomic (temporary file in the same folder, flushed, renamed over
// the old one) and never silently replace an unreadable file: that one is kept
// beside it as "<name>.corrupt" first.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quindra::stored_json {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

enum class Layout {
    indented,  // two spaces per level, one member per line
    one_line,  // everything on one line, ", " and ": " as separators
};

// The byte-exact written form: pure ASCII (lower-case \u escapes, surrogate
// pairs beyond U+FFFF), the JSON escapes for quotes, backslashes and control
// characters, CR LF line ends, no line end after the last bracket, members in
// their stored order. Empty containers are "{}" and "[]".
std::string dump(const Json& value, Layout layout);

enum class ReadState { missing, ok, unreadable };

struct ReadResult {
    ReadState state = ReadState::missing;
    Json value;              // valid when state == ok
    std::string problem;     // why the file could not be used (unreadable only)
    bool have_bytes = false; // the raw bytes were read (unreadable only)
    std::string bytes;       // those raw bytes
};

// Stored files larger than this are refused as damaged.
constexpr std::size_t MAX_STORED_BYTES = 16 * 1024 * 1024;
// JSON nested deeper than this is refused as damaged (deep nesting would
// exhaust the stack when the value is copied or written).
constexpr int MAX_JSON_DEPTH = 64;

// Reads a regular file of at most `max_bytes` into `bytes` (when not null).
// The file is opened without blocking and checked on the opened descriptor,
// so a FIFO, a device or a folder is refused at once. False with `problem`
// set otherwise. Never throws.
bool read_regular_file(const fs::path& path, std::size_t max_bytes, std::string* bytes, std::string* problem);

// True when `text` nests arrays and objects deeper than `max_depth`.
bool nested_deeper_than(std::string_view text, int max_depth);

struct ReadOptions {
    // The file holds secrets: one owned by another user is refused; one that
    // others may read or write is made 0600, with a log line.
    bool owner_only = false;
    std::string_view tag;  // log tag for that line, e.g. "[Auth]"
};

// Reads `path` and parses it. `want` is the top-level type the caller needs
// (object or array); any other type reads as unreadable, as does anything
// that is not a regular file, a file larger than MAX_STORED_BYTES and JSON
// nested deeper than MAX_JSON_DEPTH. A leading UTF-8 byte order mark is
// accepted. Never throws.
ReadResult read_file(const fs::path& path, Json::value_t want, const ReadOptions& options = {});

struct WriteOptions {
    bool owner_only = false;  // mode 0600 from the moment of creation
    std::string_view tag;     // log tag for the note about a kept copy, e.g. "[Prefs]"
};

// The path of the copy kept of an unreadable file: "<path>.corrupt".
fs::path corrupt_copy_path(const fs::path& path);

// Saves that failed, process-wide: write_file_or_log notes each failure
// here (what and why) besides the log, so the operation that asked for the
// save can tell the user. A caller reads the count before its save and
// compares after it.
std::uint64_t save_failure_count();
std::string last_save_failure();
void note_save_failure(const std::string& why);

// Removes what a save cut short (the process killed between writing its
// temporary file and renaming it) left in `folder`: regular files named
// NAME.tmp-XXXXXXXX (eight hex digits). Call only while no save can run.
// Returns the names removed; names it could not remove go to `failed`.
std::vector<std::string> remove_leftover_temp_files(const fs::path& folder,
                                                    std::vector<std::string>* failed = nullptr);

// Creates the file's folder (and missing parents), then replaces `path` with
// `bytes` atomically. When `prior` says the existing file was unreadable, that
// file is first moved aside as "<path>.corrupt" (replacing an older copy; a
// link is moved itself, never copied through; a regular file is made 0600)
// and a log line says so; if it cannot be kept, the file is left alone and the write
// fails. Throws std::runtime_error with a readable message on failure; leaves
// no temporary file behind.
void write_file(const fs::path& path, std::string_view bytes, const ReadResult& prior,
                const WriteOptions& options);

// write_file for the stores, whose writes never throw: a failure is logged as
// `failure_line` followed by its reason.
void write_file_or_log(const fs::path& path, std::string_view bytes, const ReadResult& prior,
                       const WriteOptions& options, std::string_view failure_line) noexcept;

// The value read, or `fallback` when the file was missing or unreadable.
inline Json value_or(const ReadResult& r, Json fallback) {
    return r.state == ReadState::ok ? r.value : std::move(fallback);
}

}  // namespace quindra::stored_json

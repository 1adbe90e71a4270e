// The program's log: plain lines on standard output, which start-up redirects
// (with standard error) into Quindra.log.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quindra {

// Writes one line (a line feed is added) to standard output at once, in the
// form of log_text: one entry stays one line and replays nothing when the log
// is shown in a terminal. Thread-safe; never throws.
void log_line(std::string_view line);

// A line longer than this is cut, with its length noted.
constexpr std::size_t LOG_VALUE_MAX = 1024;

// What log_line writes for `text`: control characters escaped ("\n", "\r",
// "\t", "\x1b", C1 controls as "\u009b"), and text beyond LOG_VALUE_MAX
// bytes cut with "… [N bytes in all, cut]".
std::string log_text(std::string_view text);

// Writes a failure as one line, "[Error] {where}: {message}". Never throws.
void log_exception(std::string_view where, std::exception_ptr error);

// A failure's message in plain words: what() of an exception, or a short
// note naming the type of anything else.
std::string exception_message(std::exception_ptr error);

// Lets go of the standard error the program was started with once start-up
// is over (so a pipe it was is not held open for the program's life); later
// terminal lines are dropped.
void close_terminal();

// A failure that stops start-up: "ERROR: {message}" in the log, the message
// as one plain line on the terminal, exit status 1.
[[noreturn]] void fatal_startup_error(std::string_view message);

// Redirects standard output and standard error into `file` (truncated): the
// file gets UTF-8 with "?" for invalid bytes and CR LF line ends, each chunk
// written through as soon as it arrives. Returns false with `error` set when
// the file cannot be opened; nothing is redirected then.
bool start_log_redirect(const std::filesystem::path& file, std::string* error);

// Writes one line to the standard error the program was started with (the
// terminal, when it was started from one), past the log redirection; before
// it, to standard error. Never throws.
void terminal_line(std::string_view line);

// Drains everything written so far into the log file and ends the process
// with `status` at once, without running static destructors.
[[noreturn]] void flush_log_and_exit(int status);

// Turns raw bytes into what the log file holds: invalid UTF-8 becomes "?",
// LF becomes CR LF (an existing CR LF stays one). `carry` keeps an
// incomplete trailing sequence between calls.
std::string log_encode(std::string_view bytes, std::string* carry, bool* last_was_cr);

}  // namespace quindra

// Process-wide facilities that differ between the systems Quindra runs on.
#pragma once

#include <filesystem>
#include <functional>

#include <optional>
#include <string>

namespace quindra::platform {

// Why the desktop cannot be reached, checked before the toolkit starts (the
// toolkit would abort instead), or nullopt when it can be.
std::optional<std::string> desktop_unreachable();

// Picks the toolkit's own platform where the desktop offers more than one,
// before the toolkit starts: on Linux, X11 (xcb) whenever an X display is
// there and QT_QPA_PLATFORM does not say otherwise, so the overlay stays a
// window that never takes the focus.
void choose_toolkit_platform();

// Keeps the audio libraries' own diagnostics off standard error (which is
// the log), before the audio system is first initialised. Call on the main
// thread before other threads run: it may change the environment.
void quiet_audio_libraries();

// Gives memory freed during start-up back to the system.
void release_free_memory();

// Sets the heap up for a long, mostly idle life with bursts of work (a
// dictation, the speech detector loaded and let go): blocks of 64 KB and
// more come from the system and go straight back to it when freed, so a
// burst leaves no holes that small long-lived blocks keep resident. Call
// once at start-up, before other threads run.
void keep_heap_small();

// Makes the curl handle `curl` (a CURL*) trust the PEM bundle `file` and the
// hashed folder `dir` (either may be empty) through a certificate store that
// is parsed once and shared by all handles. Returns false when this system's
// TLS has no such store or it cannot be loaded; curl then reads the bundle
// itself, as it always does.
bool use_shared_ca_store(void* curl, const std::string& file, const std::string& dir);

// Makes a fault that nothing handles end the process at once, with a line in
// the log (standard error) and exit status 3, instead of leaving it
// half-alive behind a system error dialog. Call once at start-up, after the
// log redirection.
void end_process_on_crash();

// Calls `handler` (on a thread of its own, never in a signal handler) with
// the signal's name when the system asks the process to end: SIGTERM, SIGINT
// or SIGHUP on POSIX systems (the console's close and logoff events on
// Windows). Call once at start-up, before other threads start.
void on_termination_request(std::function<void(const char* name)> handler);

// What the process does when the desktop goes away under it (the X server
// died or the session ended): `handler` must end the process and never
// return. Set once at start-up; desktop_lost() calls it from whichever
// thread noticed (the first caller wins; later ones wait for the end).
void on_desktop_lost(void (*handler)());
[[noreturn]] void desktop_lost();

// Keeps the process's memory (which holds the API key and the user's text)
// out of core dumps and away from other processes of the same user: no core
// file, no ptrace attach. Call once at start-up.
void keep_memory_private();

// Makes the storage folder `dir` reachable by its owner alone (0700), when
// it is ours; the system's own access rules otherwise (the Windows profile
// already keeps other users out). A failure is told in `problem`.
bool make_folder_private(const std::filesystem::path& dir, std::string* problem);
// Names the process for the desktop's grouping of its windows and
// notifications: on Windows the AppUserModelID, which Quindra's Start-menu
// shortcut carries too, so its notifications are shown under its name and
// icon; elsewhere the toolkit's desktop file name does this and nothing is
// done. Call on the main thread before the first window. Never throws.
void set_application_id(const std::string& id);

// Whether a message of the toolkit only reports a shortcoming of the system
// underneath rather than anything about Quindra (Wine's unimplemented DPI
// calls and icon conversion, for one), so it stays out of the user's log.
bool is_system_noise(const std::string& toolkit_message);

// What this desktop session lets Quindra do, looked at once at start-up (on
// Wayland: which of the compositor's pieces were found). `log_line` goes to
// the log when not empty; `warning`, when not empty, is the plain words to
// tell the user once (log, toast and terminal): what works, what does not,
// and the desktop's fix where there is one.
struct SessionReport {
    std::string log_line;
    std::string warning;
};
SessionReport desktop_session_report();

}  // namespace quindra::platform

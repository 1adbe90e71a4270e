// The program's command line: no argument starts Quindra; the options show
// the usage or the version, or control the Quindra that already runs.
#pragma once

#include <string>
#include <vector>

namespace quindra {

struct CommandLine {
    enum class Action {
        Start,    // no argument: start, or hand over to the running instance
        Help,     // --help: the usage on standard output, status 0
        Version,  // --version: "Quindra {version}" on standard output, status 0
        Hotkey,   // --hotkey press|release|toggle [--command]
        Quit,     // --quit
        Invalid,  // anything else: `error` and the usage on standard error, status 2
    } action = Action::Start;
    enum class Hotkey { Press, Release, Toggle } hotkey = Hotkey::Press;
    bool command = false;  // --command: a voice command rather than a dictation
    std::string error;     // for Invalid: one line saying what is wrong
};

// Reads the arguments after the program name. Never throws.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The usage text, ending in a line feed.
std::string usage_text();

// "Quindra 0.1.0".
std::string version_line();

// The one-line request a control option sends to the running instance
// ("hotkey press", "hotkey toggle command", "quit"), and back: false for a
// line that is no such request.
std::string control_request(const CommandLine& cl);
bool parse_control_request(const std::string& line, CommandLine& out);

}  // namespace quindra

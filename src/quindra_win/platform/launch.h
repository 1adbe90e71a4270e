// Where the program is split in two (Linux): the small `quindra` front
// program answers the command line's options itself and hands a start to the
// tray program beside it, so that a control command run at every key press
// loads none of the toolkit's, audio's or model's libraries.
#pragma once

#include <string>

namespace quindra::platform {

// The file name of the tray program beside the front program.
inline constexpr const char* TRAY_PROGRAM_NAME = "quindra-tray";

// Replaces this process with the program `name` in this program's own
// folder, with the same arguments and environment (the process id stays).
// Returns only when that fails, with `error` saying why.
void run_program_beside(const char* name, char** argv, std::string& error);

}  // namespace quindra::platform

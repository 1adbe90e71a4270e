// The command line's options that need no desktop: the usage, the version,
// a usage complaint, and the control commands sent to the running Quindra.
// Nothing here loads the toolkit, the model or the audio system or writes to
// the storage folder, so the small `quindra` front program runs them too.
#pragma once

#include <optional>

#include "quindra_win/command_line.h"

namespace quindra {

// Carries out `cl` and returns the exit status, or nullopt for a start
// (Action::Start), which is the whole program's work.
std::optional<int> run_option(const CommandLine& cl);

}  // namespace quindra

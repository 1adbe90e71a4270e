// The `quindra` front program (Linux): the command line's options are
// answered here, with nothing but the C++ runtime loaded; a start becomes the
// tray program beside it (quindra-tray, the whole program), in this process.
#include <cstdio>
#include <string>
#include <vector>

#include "quindra_win/command_line.h"
#include "quindra_win/control_client.h"
#include "quindra_win/platform/launch.h"

int main(int argc, char** argv) {
    using namespace quindra;
    const CommandLine cl = parse_command_line(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    if (auto status = run_option(cl)) return *status;
    std::string error;
    platform::run_program_beside(platform::TRAY_PROGRAM_NAME, argv, error);
    std::fprintf(stderr, "Quindra: %s\n", error.c_str());
    return 1;
}

// The front program's hand-over to the tray program: execv(2) on the file
// beside /proc/self/exe.
#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "quindra_win/platform/launch.h"

namespace quindra::platform {

void run_program_beside(const char* name, char** argv, std::string& error) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        error = std::string("cannot find the running program: ") + std::strerror(errno);
        return;
    }
    std::string path(self, static_cast<size_t>(n));
    path = path.substr(0, path.rfind('/') + 1) + name;
    execv(path.c_str(), argv);
    error = "cannot start " + path + ": " + std::strerror(errno);
}

}  // namespace quindra::platform

// Scratch folders for tests and benchmarks: made under the temporary folder
// (tests/harness/desktop points TMPDIR at a folder of its own) and removed
// with everything in them when the program ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace quindra::testing {

inline std::filesystem::path scratch_dir(const std::string& prefix) {
    static struct Made {
        std::mutex mutex;
        std::vector<std::filesystem::path> dirs;
        ~Made() {
            for (const auto& d : dirs) {
                std::error_code ec;
                // A test may have left a folder without write permission.
                for (auto it = std::filesystem::recursive_directory_iterator(d, ec);
                     !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
                    if (it->is_directory(ec))
                        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                                     std::filesystem::perm_options::add, ec);
                std::filesystem::remove_all(d, ec);
            }
        }
    } made;
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a scratch folder " + tmpl);
    std::lock_guard lock(made.mutex);
    made.dirs.emplace_back(tmpl);
    return made.dirs.back();
}

}  // namespace quindra::testing

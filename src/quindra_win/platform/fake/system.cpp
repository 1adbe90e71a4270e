// Process-wide facilities for unit tests: nothing to check or quieten, and
// curl reads CA bundles itself.
#include "quindra_win/platform/system.h"
#include <cstdlib>

namespace quindra::platform {

std::optional<std::string> desktop_unreachable() { return std::nullopt; }
void choose_toolkit_platform() {}
void quiet_audio_libraries() {}
void release_free_memory() {}
void keep_heap_small() {}
bool use_shared_ca_store(void*, const std::string&, const std::string&) { return false; }

bool is_system_noise(const std::string&) { return false; }
void set_application_id(const std::string&) {}

SessionReport desktop_session_report() { return {}; }

void end_process_on_crash() {}

void on_termination_request(std::function<void(const char*)>) {}

void keep_memory_private() {}

bool make_folder_private(const std::filesystem::path&, std::string*) { return true; }

}  // namespace quindra::platform

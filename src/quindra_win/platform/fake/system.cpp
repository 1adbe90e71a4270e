// Process-wide facilities for unit tests: nothing to check or quieten, and
// curl reads CA bundles itself.
#include "quindra_win/platform/system.h"
#include <cstdlib>
#include <thread>
#include <chrono>
#include <atomic>

namespace quindra::platform {

std::optional<std::string> desktop_unreachable() { return std::nullopt; }
void choose_toolkit_platform() {}
void quiet_audio_libraries() {}
void release_free_memory() {}
bool use_shared_ca_store(void*, const std::string&, const std::string&) { return false; }

bool is_system_noise(const std::string&) { return false; }
void set_application_id(const std::string&) {}

SessionReport desktop_session_report() { return {}; }

void end_process_on_crash() {}

void on_termination_request(std::function<void(const char*)>) {}

namespace {
std::atomic<void (*)()> g_desktop_lost{nullptr};
std::atomic<bool> g_desktop_lost_once{false};
}  // namespace

void on_desktop_lost(void (*handler)()) { g_desktop_lost = handler; }

void desktop_lost() {
    if (!g_desktop_lost_once.exchange(true)) {
        if (auto h = g_desktop_lost.load()) h();
        std::_Exit(0);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // the first caller ends the process
}

void keep_memory_private() {}

bool make_folder_private(const std::filesystem::path&, std::string*) { return true; }

}  // namespace quindra::platform

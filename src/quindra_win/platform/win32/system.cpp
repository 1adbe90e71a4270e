// Process-wide facilities on Windows.
#include "quindra_win/platform/system.h"

#include <malloc.h>

namespace quindra::platform {

// The desktop is always there for a program started in a user's session.
std::optional<std::string> desktop_unreachable() { return std::nullopt; }

// PortAudio's Windows host APIs (MME, WASAPI, WDM-KS) print nothing.
void quiet_audio_libraries() {}

// The C runtime's heap hands its free blocks back.
void release_free_memory() { _heapmin(); }

// curl's Schannel reads a bundle into a store of its own for each handle
// (a handful of certificates here) and uses the system's store otherwise.
bool use_shared_ca_store(void*, const std::string&, const std::string&) { return false; }

}  // namespace quindra::platform

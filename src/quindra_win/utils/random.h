// Random numbers from the system's own random source.
#pragma once

#include <cstdint>

namespace quindra {

// 32 random bits from the system's random source; any thread. One source
// serves the whole process, behind a lock: a thread_local one would be
// destroyed when its thread ends, which MinGW-w64's emulated TLS gets wrong.
std::uint32_t system_random_u32();

}  // namespace quindra

#include "quindra_win/utils/random.h"

#include <mutex>
#include <random>

namespace quindra {

std::uint32_t system_random_u32() {
    static std::mutex m;
    static std::random_device* rd = new std::random_device;  // never destroyed: any thread may still draw
    std::lock_guard lock(m);
    return static_cast<std::uint32_t>((*rd)());
}

}  // namespace quindra

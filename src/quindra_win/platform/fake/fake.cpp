/*
 * Holds the one shared fake state, built on first use.
 */
#include "quindra_win/platform/fake/fake.h"

namespace quindra::platform::fake {
State& state() {
    static State s;
    return s;
}
}  // namespace quindra::platform::fake

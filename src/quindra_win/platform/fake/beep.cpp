/*
 * Counts each beep in the shared fake state, playing no sound.
 */
#include <atomic>

#include "quindra_win/platform/beep.h"
#include "quindra_win/platform/fake/fake.h"

namespace quindra::platform {
void beep() { fake::state().beeps++; }
}  // namespace quindra::platform

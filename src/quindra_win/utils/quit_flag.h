// Set once the user has chosen Quit. From then on no dialog flow may go on
// to save anything: Quit closes every open dialog, and the flow waiting on
// it must not take that for an answer.
#pragma once

#include <atomic>

namespace quindra {

inline std::atomic<bool>& _quit_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}
inline void request_quit() { _quit_flag().store(true); }
inline bool quit_requested() { return _quit_flag().load(); }

}  // namespace quindra

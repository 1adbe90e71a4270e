#pragma once

namespace quindra {
// The whole start-up sequence and main loop; returns only through
// flush_log_and_exit once the log is redirected.
int run_main(int argc, char** argv);
}  // namespace quindra

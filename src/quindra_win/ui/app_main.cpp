#include "quindra_win/app_main.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "quindra_win/config.h"
#include "quindra_win/utils/log.h"

namespace quindra {

int run_main(int, char**) {
    namespace fs = std::filesystem;
    fs::path storage = storage_dir_from_env();
    std::error_code ec;
    fs::create_directories(storage, ec);
    if (ec) {
        std::fprintf(stderr, "Quindra: cannot create storage folder %s: %s\n", storage.c_str(),
                     ec.message().c_str());
        return 1;
    }
    std::string err;
    if (!start_log_redirect(storage / "Quindra.log", &err)) {
        std::fprintf(stderr, "Quindra: %s\n", err.c_str());
        return 1;
    }
    try {
        init_config();
    } catch (const ConfigError& e) {
        log_line(std::string("ERROR: ") + e.what());
        flush_log_and_exit(1);
    }
    const Config& cfg = config();
    if (!fs::exists(cfg.VAD_MODEL_PATH)) {
        log_line("ERROR: VAD model not found at " + cfg.VAD_MODEL_PATH.string());
        flush_log_and_exit(1);
    }
    log_line("Loading VAD model...");
    flush_log_and_exit(0);
}

}  // namespace quindra

#include "quindra_win/ui/startup.h"

#include "quindra_win/audio/vad.h"
#include "quindra_win/utils/log.h"

namespace quindra {

StartupParts load_detector_and_key(const Config& cfg) {
    StartupParts parts;
    parts.vad = new SileroVAD(cfg.VAD_MODEL_PATH.string(), cfg.VAD_THRESHOLD);
    log_line("No Groq API key found -- user will be prompted to set one");
    return parts;
}

void build_first_listener(StartupParts& parts) { parts.hotkey_text = "ctrl_r"; }

void start_hotkey_listener(const StartupParts& parts) {
    log_line("Starting hotkey listener: " + parts.hotkey_text);
}

void at_exit_handoff() {}

}  // namespace quindra

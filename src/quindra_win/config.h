// Fixed configuration: storage and resource locations, audio constants, the
// two tuning overrides and the service address. Built once at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quindra {

namespace fs = std::filesystem;

constexpr int SAMPLE_RATE = 16000;
constexpr bool DEFAULT_CLEANUP = true;
constexpr const char* DEFAULT_GROQ_API_URL = "https://api.groq.com";

// Raised when an environment override does not parse; the message quotes it.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Config {
    fs::path APP_DIR;          // <program folder>/quindra_win
    fs::path RESOURCES_DIR;    // APP_DIR/resources
    fs::path VAD_MODEL_PATH;   // RESOURCES_DIR/silero_vad.onnx
    fs::path ASSETS_DIR;       // RESOURCES_DIR/assets
    fs::path STORAGE_DIR;      // $APPDATA/Quindra or ~/Quindra
    fs::path LOG_FILE;         // STORAGE_DIR/Quindra.log
    fs::path CREDENTIALS_FILE; // STORAGE_DIR/credentials.json
    fs::path PREFERENCES_FILE; // STORAGE_DIR/preferences.json
    fs::path SNIPPETS_FILE;    // STORAGE_DIR/snippets.json
    fs::path VOCABULARY_FILE;  // STORAGE_DIR/vocabulary.json
    double VAD_THRESHOLD = 0.5;
    std::int64_t SILENCE_THRESHOLD_MS = 1500;
    // A dictation may last this long (QUINDRA_TEST_MAX_RECORDING_SECONDS); a voice
    // command or friendly-mode recording, one clip, this long
    // (QUINDRA_TEST_SINGLE_CLIP_SECONDS); a dictation is cut into segments at the
    // first pause once a segment holds this much (QUINDRA_TEST_SEGMENT_SECONDS).
    int RECORDING_LIMIT_SECONDS = 15 * 60;
    int SINGLE_CLIP_LIMIT_SECONDS = 60;
    int SEGMENT_SECONDS = 20;
    std::string GROQ_API_URL = DEFAULT_GROQ_API_URL;  // scheme, host, optional port
    std::optional<fs::path> CA_BUNDLE;                 // PEM file trusted instead of the system's
    std::optional<std::int64_t> REQUEST_DEADLINE_MS;   // test knob: every request's deadline
};

// The per-user storage folder: "Quindra" under $APPDATA, or under the home
// folder when APPDATA is not set. Does not create it.
fs::path storage_dir_from_env();

// The folder that holds the running program (and its shipped data).
fs::path program_dir();

// APP_DIR: the "quindra_win" folder beside the program.
fs::path _get_base_dir();

// Strict number grammar shared by every override, independent of locale.
// A real: \s*[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?\s* and finite.
std::optional<double> parse_real(std::string_view text);
// An integer: \s*[+-]?\d+\s* within the range of int64.
std::optional<std::int64_t> parse_integer(std::string_view text);

// Checks and normalises a service base address: https://host[:port] (one
// trailing slash dropped), or http:// for a literal loopback address only.
// Returns nullopt for anything else.
std::optional<std::string> parse_api_url(std::string_view text);

// Builds the whole configuration from the environment; throws ConfigError.
Config build_config();

// The process-wide configuration. init_config() builds it (start-up);
// set_config() installs one (tests). config() builds it on first use.
const Config& config();
const Config& init_config();
void set_config(const Config& cfg);

}  // namespace quindra

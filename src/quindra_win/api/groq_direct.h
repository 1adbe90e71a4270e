// Client of the Groq API: one speech-to-text request and four chat requests.
//
// Every operation opens its own connection (a fresh libcurl handle), sends one
// request and closes it again before returning. A reply with status 200 is the
// only success; any other status comes back as {error = reply body, status},
// with every copy of the API key in the body replaced by "[API key]" and an
// empty body given as "HTTP <status>". Requests to a loopback address never go
// through a proxy.
// Failures to connect, time-outs, broken connections and malformed replies are
// thrown as ServiceError. Nothing here writes to the log, and the API key never
// appears in a message of ours.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quindra {

// What an operation returns. A failure carries exactly `error` and `status`;
// a success carries only its operation's field.
struct ServiceResult {
    std::optional<std::string> text;             // transcription, cleanup
    std::optional<std::string> translated_text;  // translation
    std::optional<std::string> result;           // action, preset
    std::optional<std::string> error;            // reply body of a non-200 reply
    std::optional<int> status;                   // its HTTP status (400: unknown preset)

    bool operator==(const ServiceResult&) const = default;
};

// A failure raised to the calling worker. what() is a sentence fit for a toast.
class ServiceError : public std::runtime_error {
public:
    enum class Kind {
        Connect,    // could not resolve, connect or complete the TLS handshake
        Timeout,    // connect time-out, no byte moved for the stall time-out, or
                    // the request's whole deadline passed
        Network,    // connection broken while sending or receiving
        Malformed,  // a status-200 reply we cannot read
        Request,    // the request itself cannot be sent (bad key characters)
        TooLarge,   // the reply, or the text in it, is larger than the cap
    };
    ServiceError(Kind kind, const std::string& message)
        : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Where and how requests go. The defaults come from the configuration:
// GROQ_API_BASE, the configured CA bundle (system store when absent),
// 30-second connect and stall time-outs, and a deadline for the whole request
// (120 s for a transcription, 60 s for a text request), so a service that
// drips its reply a byte at a time still ends in bounded time. Tests pass
// their own.
struct ServiceOptions {
    std::string api_base;                          // e.g. "https://api.groq.com/openai/v1"
    std::optional<std::filesystem::path> ca_bundle;
    std::chrono::milliseconds connect_timeout{30000};
    std::chrono::milliseconds stall_timeout{30000};  // no byte sent or received for this long
    std::chrono::milliseconds transcription_deadline{120000};  // the whole request, start to end
    std::chrono::milliseconds text_deadline{60000};
    // Caps: a transcript or a model's answer longer than max_text_bytes, or an
    // error body longer than max_error_bytes, fails the request (TooLarge).
    std::size_t max_text_bytes = 1024 * 1024;
    std::size_t max_error_bytes = 64 * 1024;
};

// GROQ_API_URL + "/openai/v1", fixed on first use.
const std::string& GROQ_API_BASE();
// The options every caller gets unless it passes its own.
ServiceOptions default_service_options();

// A request body made as it goes out: `size` bytes in all, of which
// `read(offset, out, n)` writes up to `n` from `offset` on into `out` and
// returns how many. It may be asked for any part again (a resent request).
struct UploadBody {
    std::size_t size = 0;
    std::function<std::size_t(std::size_t offset, char* out, std::size_t n)> read;
};

// `audio`: the WAV file, read as it is sent. `vocabulary`: the user's words;
// when there are any, the request carries a "prompt" part naming them
// (transcription_prompt), else none.
ServiceResult transcribe_with_groq(const UploadBody& audio, const std::string& api_key,
                                   const std::string& model = "whisper-large-v3",
                                   const std::optional<std::string>& language = std::nullopt,
                                   const ServiceOptions& options = default_service_options(),
                                   const std::vector<std::string>& vocabulary = {});
// The same with the whole file in memory.
ServiceResult transcribe_with_groq(const std::string& audio_data, const std::string& api_key,
                                   const std::string& model = "whisper-large-v3",
                                   const std::optional<std::string>& language = std::nullopt,
                                   const ServiceOptions& options = default_service_options(),
                                   const std::vector<std::string>& vocabulary = {});

// `context` is one of "general", "code", "email", "slack"; the request does
// not depend on it. `vocabulary`: words to keep spelled as given; when there
// are any, the instruction ends with a line naming them.
ServiceResult cleanup_with_groq(const std::string& text, const std::string& api_key,
                                const std::string& context = "general",
                                const ServiceOptions& options = default_service_options(),
                                const std::vector<std::string>& vocabulary = {});

ServiceResult translate_with_groq(const std::string& text, const std::string& target_language,
                                  const std::string& api_key,
                                  const ServiceOptions& options = default_service_options());

ServiceResult ai_action_with_groq(const std::string& text, const std::string& command,
                                  const std::string& api_key,
                                  const ServiceOptions& options = default_service_options());

ServiceResult ai_preset_with_groq(const std::string& text, const std::string& preset,
                                  const std::string& api_key,
                                  const ServiceOptions& options = default_service_options());

// ---- the key check -------------------------------------------------------------

// What the service says of a key, asked with GET /models.
struct KeyCheck {
    enum class Verdict {
        accepted,   // status 200
        refused,    // status 401 or 403: the key is not valid
        unchecked,  // no verdict: no connection, a time-out, or another status
    };
    Verdict verdict = Verdict::unchecked;
    std::string detail;  // refused: the service's message; unchecked: why there is no verdict
};

// The whole check is bounded by this, connecting included.
inline constexpr std::chrono::milliseconds KEY_CHECK_TIMEOUT{10000};

// Asks the service whether `api_key` is valid. Never throws.
KeyCheck check_groq_key(const std::string& api_key, ServiceOptions options = default_service_options());

// ---- what the user is told of a refused request ------------------------------

// The message of the service's error document ({"error": {"message": ...}}
// or {"error": "..."}), or nullopt when the body is no such document.
std::optional<std::string> service_error_message(const std::string& body);

// The text a toast shows for a result that carries `error`:
//   401        "The API key was refused — choose Set Groq API Key... to enter a new one"
//   429        the service's wait ("... — try again in 2.5s") whole
//   a document its message
//   otherwise  the first 100 characters of the reply body
std::string service_error_text(const ServiceResult& r);

// A few words naming the failure, for Recent: "key refused", "rate limited",
// "service error 503", ...
std::string service_error_summary(const ServiceResult& r);
std::string service_error_summary(const ServiceError& e);

// ---- the text rules and request bodies, exposed for tests --------------------

extern const char* const CLEANUP_SYSTEM_PROMPT;
// CLEANUP_SYSTEM_PROMPT, and a line naming the words when there are any.
std::string _cleanup_system_text(const std::vector<std::string>& vocabulary);
// The system text of a preset, or nullptr for an unknown name (exact match).
const char* _preset_prompt(std::string_view preset);
std::string _translation_prompt(const std::string& target_language);
std::string _action_prompt(const std::string& command);

// The "max_tokens" of a cleanup or translation request: `floor` (500 and
// 2000), raised for a long text (a dictation of many minutes) to twice its
// estimated tokens, at most MAX_REPLY_TOKENS, so the answer is never cut.
inline constexpr int MAX_REPLY_TOKENS = 8192;
int _reply_token_limit(const std::string& text, int floor);

// Cleanup's local steps: true when the text is too short to send.
bool _cleanup_too_short(const std::string& text);
// Removes the five filler patterns in order, then collapses whitespace and trims.
std::string _remove_fillers(const std::string& text);
// Trims the model's answer, then strips outer '"' and then outer '\''.
std::string _strip_answer(const std::string& answer);

// The chat request body: {"model", "messages": [system, user], "temperature", "max_tokens"}.
std::string _chat_body(const std::string& model, const std::string& system_text,
                       const std::string& user_text, double temperature, int max_tokens);

}  // namespace quindra

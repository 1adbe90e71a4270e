/*
 * Sends dictated audio and text to a Groq-style HTTP API and turns the replies into results or
 * short messages for the user. The transcription, cleanup, translation, action, preset and
 * key-check operations go through post(), which loads libcurl, sets up a fresh handle and runs the
 * transfer with a Transfer record shared by its callbacks. The text operations reach it through
 * chat(), which builds the JSON and digs out the answer. Failures take two routes: a non-200 reply
 * is returned as a ServiceResult with error and status, while a broken transfer, unreadable reply
 * or oversized reply is thrown as ServiceError.
 */
#include "quindra_win/api/groq_direct.h"
#include "quindra_win/api/curl_library.h"

#include <curl/curl.h>

#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <memory>
#include <mutex>
#include <variant>
#include <nlohmann/json.hpp>

#include "quindra_win/config.h"
#include "quindra_win/platform/system.h"
#include "quindra_win/utils/text_rules.h"
#include "quindra_win/utils/trace.h"
#include "quindra_win/vocabulary.h"

namespace quindra {

// A macro rather than a constant, because the prompts join it to the string literals beside it at
// compile time.
#define EM_DASH "\xE2\x80\x94"

// _cleanup_system_text may add a vocabulary line after this text, so the last rule ends without a
// line break and the join supplies one.
const char* const CLEANUP_SYSTEM_PROMPT =
    "You are a transcription cleanup tool. Fix ONLY punctuation and capitalization.\n"
    "\n"
    "STRICT RULES:\n"
    "- Keep EVERY word the user said " EM_DASH " do NOT remove, shorten, summarize, or rephrase\n"
    "- Do NOT cut off or truncate sentences " EM_DASH " output the COMPLETE text\n"
    "- Do NOT answer questions or respond to the content\n"
    "- Do NOT add words, commentary, or sign-offs\n"
    "- The input is dictated speech " EM_DASH " preserve the speaker's exact wording\n"
    "- Only add periods, commas, question marks, capitalization\n"
    "- Output ONLY the corrected text, nothing else";

namespace {

// Cleanup, translation, actions and presets each have a constant of their own, so one can move to
// another model without touching the rest.
constexpr const char* CLEANUP_MODEL = "llama-3.1-8b-instant";
constexpr const char* TRANSLATE_MODEL = "llama-3.3-70b-versatile";
constexpr const char* ACTION_MODEL = "llama-3.1-8b-instant";
constexpr const char* PRESET_MODEL = "llama-3.1-8b-instant";

struct Preset {
    const char* name;
    const char* prompt;
};
// _preset_prompt searches this table by name and hands out the prompt pointer itself, which stays
// valid because string literals live as long as the program.
constexpr Preset PRESETS[] = {
    {"grammar",
     "Fix the grammar and spelling in the following text. Keep the original tone and meaning. "
     "Return only the corrected text."},
    {"professional",
     "Rewrite the following text in a professional tone suitable for business communication. "
     "Return only the rewritten text."},
    {"casual", "Rewrite the following text in a casual, friendly tone. Return only the rewritten text."},
    {"summarize",
     "Summarize the following text concisely while keeping the key points. Return only the summary."},
    {"expand",
     "Expand on the following text with more detail and explanation. Return only the expanded text."},
    {"respond", "Draft a thoughtful response to the following message. Return only the response."},
};

// ---- UTF-8 -------------------------------------------------------------------

// Replaces every ill-formed UTF-8 sequence with U+FFFD, so reply bodies are
// always valid text.
std::string valid_utf8(const std::string& in) {
    // Works through the input one sequence at a time: the lead byte fixes the length, the
    // following bytes are checked, and then either the whole sequence is copied or one U+FFFD is
    // written. Replacements are three bytes long, so the output can outgrow the reserved size; the
    // string then simply reallocates.
    std::string out;
    out.reserve(in.size());
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    size_t n = in.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        size_t len = 0;
        // Limits for the second byte only; later bytes always use 80 to BF. The narrowed cases
        // below shut out overlong forms (after E0 and F0), UTF-16 surrogates (after ED) and values
        // above U+10FFFF (after F4).
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) len = 3, lo = 0xA0;
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
        else if (c == 0xED) len = 3, hi = 0x9F;
        else if (c == 0xF0) len = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) len = 4, hi = 0x8F;
        // Counts the bytes that are right so far, the lead included. It stays 0 for a byte that
        // cannot start a sequence, such as a stray 80 or C0.
        size_t ok = len ? 1 : 0;
        if (len > 1) {
            while (ok < len && i + ok < n) {
                unsigned char b = s[i + ok];
                unsigned char l = ok == 1 ? lo : 0x80, h = ok == 1 ? hi : 0xBF;
                if (b < l || b > h) break;
                ++ok;
            }
        }
        if (len && ok == len) {
            out.append(in, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Skips only the bytes that fitted, so the byte that broke the sequence is looked at
            // afresh. For E2 82 41, ok stops at 2: one U+FFFD is written, i moves by 2, and the 41
            // comes out as "A". With ok at 0 it still moves by 1, or the loop would never end.
            i += ok ? ok : 1;  // a truncated sequence counts as one error
        }
    }
    return out;
}

// ---- HTTP ------------------------------------------------------------------

void global_init() { load_curl(); }

// One deleter serves the three curl types; the pointer type picks the matching free function. It
// lets post() throw from any point without leaking the handle, the form or the header list.
struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(curl_mime* m) const { curl_mime_free(m); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Handle = std::unique_ptr<CURL, CurlDeleter>;
using Mime = std::unique_ptr<curl_mime, CurlDeleter>;
using Headers = std::unique_ptr<curl_slist, CurlDeleter>;

// State of one request, shared between post() and the curl callbacks. The callbacks can only tell
// curl to stop, so they record the reason in the flags here, and post() reads those afterwards to
// choose the error it throws.
struct Transfer {
    CURL* handle = nullptr;
    std::string body;
    // Time of the last sign of life in either direction: on_header and on_body set it for incoming
    // data, on_progress for outgoing data.
    std::chrono::steady_clock::time_point last_move;
    std::chrono::steady_clock::time_point deadline;
    // Upload count seen at the previous progress call; a different value means that bytes went out
    // since then.
    curl_off_t last_up = 0;
    std::chrono::milliseconds stall{30000};
    std::size_t max_success_body = 0;  // a status-200 body (JSON around the text)
    std::size_t max_error_body = 0;    // any other status
    bool stalled = false;
    bool past_deadline = false;
    bool too_large = false;
    bool too_large_success = false;  // the refused body was a status-200 one
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t bytes = size * n;
    // The status line comes before the body, so the status is known here and picks the limit: a
    // success may hold a long text, whereas an error body has a limit of its own.
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    const size_t cap = status == 200 ? t->max_success_body : t->max_error_body;
    // Checked before appending, so body never grows beyond the cap. With a cap of 100 and 90 bytes
    // held, a block of 20 is refused whole. Returning a count other than the one offered is how a
    // curl write callback ends a transfer.
    if (t->body.size() + bytes > cap) {
        t->too_large = true;
        t->too_large_success = status == 200;
        return 0;  // ends the transfer (CURLE_WRITE_ERROR)
    }
    t->body.append(data, bytes);
    t->last_move = std::chrono::steady_clock::now();
    // Data that keeps trickling in resets the stall clock each time, so only the deadline can end
    // such a reply.
    if (t->last_move >= t->deadline) {
        t->past_deadline = true;
        return 0;
    }
    return bytes;
}

size_t on_header(char*, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Header lines count as movement too, so a service that has begun to answer is not taken for a
    // stalled one.
    t->last_move = std::chrono::steady_clock::now();
    if (t->last_move >= t->deadline) {
        t->past_deadline = true;
        return 0;
    }
    return size * n;
}

// Aborts the transfer once no byte has gone out or come in for the stall
// time, or once the request's deadline has passed (curl calls this at least
// once a second, even while nothing moves).
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    auto now = std::chrono::steady_clock::now();
    // The deadline is tested first, so a request that has both stalled and run out of time is
    // reported as past its deadline.
    if (now >= t->deadline) {
        t->past_deadline = true;
        return 1;
    }
    // Only the upload counter needs comparing, since incoming bytes already update last_move in
    // on_header and on_body. Any change restarts the stall clock.
    if (ulnow != t->last_up) {
        t->last_up = ulnow;
        t->last_move = now;
        return 0;
    }
    if (now - t->last_move >= t->stall) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

// Whole seconds are shown as seconds and anything else stays exact: 30000 gives "30 s", 1500 gives
// "1500 ms".
std::string seconds_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
    return std::to_string(ms.count()) + " ms";
}

// Uses the largest unit that divides evenly, so the figure is never rounded: 2097152 gives "2 MB",
// 65536 gives "64 KB", 1536 gives "1536 bytes".
std::string size_text(std::size_t bytes) {
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MB";
    if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KB";
    return std::to_string(bytes) + " bytes";
}

[[noreturn]] void throw_too_large(const ServiceOptions& options, std::size_t cap) {
    throw ServiceError(ServiceError::Kind::TooLarge,
                       "The service at " + options.api_base + " sent a reply larger than " + size_text(cap) +
                           " (refused)");
}

// Loopback addresses never go through a proxy: a proxy there would see the
// key and the audio in clear. The user's own no_proxy list still holds.
std::string no_proxy_list() {
    std::string list;
    // post() sets CURLOPT_NOPROXY, which makes curl ignore these variables, so they have to be
    // read and merged here. The lower-case name wins, and an empty value counts as not set.
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        const char* v = std::getenv(name);
        if (v && *v) {
            list = v;
            break;
        }
    }
    if (list == "*") return list;
    if (!list.empty()) list += ",";
    return list + "localhost,127.0.0.0/8,::1";
}

// The body of a file part, made by its producer as libcurl reads it.
struct UploadSource {
    // Borrowed, not owned: the body and this record must both outlive the transfer, which holds
    // because transcribe_with_groq keeps them until post() returns.
    const UploadBody* body;
    std::size_t at;
};

size_t read_upload(char* buffer, size_t size, size_t n, void* user) {
    auto* src = static_cast<UploadSource*>(user);
    const std::size_t room = size * n;
    const std::size_t left = src->body->size - src->at;
    // Asks for no more than the buffer holds or the body has left: at 96 of 100 bytes with room
    // for 64, want is 4. At the end want is 0, the producer is not called, and the returned 0
    // tells curl that the part is complete.
    const std::size_t want = std::min(room, left);
    // Marks the moment the first body bytes are asked for; it fires again if curl rewinds to the
    // start and resends.
    if (src->at == 0 && want > 0) trace_mark("upload_body");
    const std::size_t k = want ? src->body->read(src->at, buffer, want) : 0;
    if (k != want) return CURL_READFUNC_ABORT;  // the producer ran short: never send a truncated file
    src->at += k;
    return k;
}

// libcurl rewinds the part when it has to send the body again.
int seek_upload(void* user, curl_off_t offset, int origin) {
    auto* src = static_cast<UploadSource*>(user);
    curl_off_t base = 0;
    if (origin == SEEK_CUR) base = static_cast<curl_off_t>(src->at);
    else if (origin == SEEK_END) base = static_cast<curl_off_t>(src->body->size);
    // The target is checked before it is stored, so a refused seek leaves the position alone.
    // Landing exactly on the size is allowed and makes the next read report the end. This range
    // also keeps the subtraction in read_upload from wrapping below zero.
    const curl_off_t to = base + offset;
    if (to < 0 || to > static_cast<curl_off_t>(src->body->size)) return CURL_SEEKFUNC_FAIL;
    src->at = static_cast<std::size_t>(to);
    return CURL_SEEKFUNC_OK;
}

struct HttpReply {
    long status = 0;
    std::string body;
};

// ---- trusted certificates -------------------------------------------------
//
// Where the system's TLS allows it, each bundle is parsed once into a store
// shared by all handles (platform::use_shared_ca_store); otherwise curl reads
// it for each handle. Verification of the peer and its host name is the same.

// Points the handle at the trusted certificates: `bundle` when given, else
// curl's own default bundle and folder.
void set_trusted_certificates(CURL* c, const std::optional<std::filesystem::path>& bundle) {
    std::string file, dir;  // a PEM bundle and a hashed certificate folder, either may be empty
    if (bundle) {
        file = bundle->string();
    } else {
        // Asks the loaded libcurl for the default paths it was built with. Either field may be
        // null, and assigning a null pointer to a std::string is undefined, hence the checks.
        const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
        if (v && v->cainfo) file = v->cainfo;
        if (v && v->capath) dir = v->capath;
    }
    if (platform::use_shared_ca_store(c, file, dir)) {
        // Clearing both paths stops curl from loading its default certificates on top of the
        // shared store, which would bring back the parsing cost for each handle.
        curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);  // nothing for curl to parse
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
        return;
    }
    // Without the shared store curl loads the certificates itself, so no TLS context callback may
    // stay on the handle. When no bundle was given, the built-in paths are left as they are.
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, nullptr);
    if (bundle) {
        curl_easy_setopt(c, CURLOPT_CAINFO, file.c_str());  // copied by curl
        // Drops the default folder, so the given bundle alone decides which authorities are
        // accepted.
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
}

// Sends one POST to options.api_base + path on a handle of its own.
// `prepare` adds the body to the handle (and may add headers).
template <typename Prepare>
HttpReply post(const ServiceOptions& options, std::chrono::milliseconds deadline, const std::string& path,
               const std::string& api_key, Prepare&& prepare) {
    // The key is pasted into a header line, where a line break would end the header and let the
    // rest be read as another one. The explicit length 3 is needed to get the NUL into the search
    // set; a NUL would cut the header short at c_str(). This runs before libcurl is loaded, so
    // such a key costs no work.
    if (api_key.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw ServiceError(ServiceError::Kind::Request,
                           "The API key contains a line break; enter the key again");
    // Has to come before the first curl call, because the curl functions go through the library
    // that this loads. Its ServiceError passes straight on to the caller.
    global_init();
    Handle h(curl_easy_init());
    if (!h) throw ServiceError(ServiceError::Kind::Request, "Could not create an HTTP client");
    CURL* c = h.get();
    const std::string url = options.api_base + path;
    // Starts out empty, so that after a failure an empty buffer means curl wrote no detail and the
    // generic text for the code is used instead.
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer t;
    t.handle = c;
    t.stall = options.stall_timeout;
    // Room for the JSON around the text: escapes make it up to six times longer.
    t.max_success_body = 6 * options.max_text_bytes + 64 * 1024;
    t.max_error_body = options.max_error_bytes;

    std::string auth = "Authorization: Bearer " + api_key;
    curl_slist* list = curl_slist_append(nullptr, auth.c_str());
    // Never wait for a "100 Continue" before sending the body.
    list = curl_slist_append(list, "Expect:");
    Headers headers(list);

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // A redirect is not followed: it comes back as an ordinary non-200 reply, and neither the key
    // nor the body goes on to another address.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    const std::string no_proxy = no_proxy_list();
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    set_trusted_certificates(c, options.ca_bundle);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Quindra");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    // Progress reporting is off by default in curl, and on_progress would then never be called,
    // leaving a silent connection with no stall or deadline check.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

    // Declared here rather than inside `prepare`, because curl reads the form during the transfer
    // and it must still exist then.
    Mime mime;
    prepare(c, headers, mime);
    // Set after `prepare`, which may append to the list and put a new pointer into headers. Curl
    // keeps this pointer without copying the list, so headers must live until the transfer is
    // over.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    // Both clocks start only now, so loading libcurl and building the request do not use up the
    // caller's time.
    t.last_move = std::chrono::steady_clock::now();
    t.deadline = t.last_move + deadline;
    CURLcode rc = curl_easy_perform(c);
    // The flags are tested before rc, because curl reports these stops merely as a write error or
    // an aborted callback. The message names the limit on the text, not the larger allowance for
    // the JSON around it.
    if (t.too_large) throw_too_large(options, t.too_large_success ? options.max_text_bytes : options.max_error_bytes);
    if (t.past_deadline)
        throw ServiceError(ServiceError::Kind::Timeout, "The service at " + options.api_base +
                                                            " did not answer within " + seconds_text(deadline) +
                                                            " (timed out)");
    if (rc != CURLE_OK) {
        std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
        const std::string where = options.api_base;
        switch (rc) {
            // Two callbacks lead here: on_progress after a stall, and read_upload when its
            // producer ran short. The second leaves stalled false, breaks out of the switch and is
            // reported as a Network error.
            case CURLE_ABORTED_BY_CALLBACK:
                if (t.stalled)
                    throw ServiceError(ServiceError::Kind::Timeout,
                                       "The service at " + where + " sent or took no data for " +
                                           seconds_text(options.stall_timeout) + " (timed out)");
                break;
            // Comes from curl's own timers: the connect timeout, or the total timeout that
            // check_groq_key adds.
            case CURLE_OPERATION_TIMEDOUT:
                throw ServiceError(ServiceError::Kind::Timeout,
                                   "Connecting to " + where + " timed out: " + detail);
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_COULDNT_CONNECT:
                throw ServiceError(ServiceError::Kind::Connect,
                                   "Could not connect to " + where + ": " + detail);
            // Certificate and handshake failures count as Connect, like an unreachable host,
            // because no HTTP exchange took place.
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_ISSUER_ERROR:
            case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            case CURLE_UNSUPPORTED_PROTOCOL:
                throw ServiceError(ServiceError::Kind::Connect,
                                   "Secure connection to " + where + " failed: " + detail);
            default:
                break;
        }
        throw ServiceError(ServiceError::Kind::Network,
                           "Connection to " + where + " failed: " + detail);
    }
    HttpReply reply;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(t.body);
    return reply;
}

// The failed result of a non-200 reply: its body as text, without the key
// (a service may quote the request back) and never empty.
// `text` with every copy of the key replaced by "[API key]".
std::string without_key(std::string text, const std::string& api_key) {
    // Very short keys are left alone, since they would match ordinary text; an empty key would
    // match at every position and never finish. The step of 9 is the length of "[API key]", so the
    // search resumes behind the replacement instead of inside it.
    if (api_key.size() >= 4)
        for (size_t at = 0; (at = text.find(api_key, at)) != std::string::npos; at += 9)
            text.replace(at, api_key.size(), "[API key]");
    return text;
}

ServiceResult error_result(const HttpReply& r, const std::string& api_key) {
    ServiceResult out;
    std::string text = without_key(valid_utf8(r.body), api_key);
    // all_of is true for an empty range, so an empty body counts as blank too, and a bare 503 is
    // reported as "HTTP 503".
    bool blank = std::all_of(text.begin(), text.end(), [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; });
    out.error = blank ? "HTTP " + std::to_string(r.status) : text;
    out.status = static_cast<int>(r.status);
    return out;
}

// Refuses a transcript or an answer above the cap.
const std::string& capped(const std::string& text, const ServiceOptions& options) {
    // post() limits only the raw JSON, which is allowed to be several times larger, so the decoded
    // text needs a check of its own. The returned reference is the argument itself; callers copy
    // it before the parsed document goes away.
    if (text.size() > options.max_text_bytes) throw_too_large(options, options.max_text_bytes);
    return text;
}

// Turns the JSON library's exception into a ServiceError and makes sure that the caller holds an
// object, so that find() on it is meaningful.
nlohmann::json parse_object(const std::string& body) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception&) {
        throw ServiceError(ServiceError::Kind::Malformed, "The service's reply is not valid JSON");
    }
    if (!doc.is_object())
        throw ServiceError(ServiceError::Kind::Malformed, "The service's reply is not a JSON object");
    return doc;
}

// Sends one chat request; returns the answer, or the error result.
std::variant<std::string, ServiceResult> chat(const std::string& model, const std::string& system_text,
                                              const std::string& user_text, double temperature,
                                              int max_tokens, const std::string& api_key,
                                              const ServiceOptions& options) {
    // Lives until post() returns, which matters because CURLOPT_POSTFIELDS keeps only the pointer
    // and curl reads these bytes while sending.
    const std::string body = _chat_body(model, system_text, user_text, temperature, max_tokens);
    HttpReply r = post(options, options.text_deadline, "/chat/completions", api_key,
                       [&](CURL* c, Headers& headers, Mime&) {
                           // Appending takes the list by its raw pointer and returns its head, so
                           // ownership is released first and taken back with the result. Without
                           // this header curl would label the body as form data.
                           headers.reset(curl_slist_append(headers.release(),
                                                           "Content-Type: application/json"));
                           curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
                           curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                                            static_cast<curl_off_t>(body.size()));
                       });
    if (r.status != 200) return error_result(r, api_key);
    nlohmann::json doc = parse_object(r.body);
    auto choices = doc.find("choices");
    // Type and presence are checked at each level on the way down, so a reply of another shape
    // ends at the Malformed error below rather than in an exception from the JSON library.
    if (choices != doc.end() && choices->is_array() && !choices->empty()) {
        const auto& first = (*choices)[0];
        if (first.is_object()) {
            auto message = first.find("message");
            if (message != first.end() && message->is_object()) {
                auto content = message->find("content");
                if (content != message->end() && content->is_string())
                    return capped(content->get_ref<const std::string&>(), options);
            }
        }
    }
    throw ServiceError(ServiceError::Kind::Malformed,
                       "The service's reply has no text at choices[0].message.content");
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// ---- configuration -----------------------------------------------------------

const std::string& GROQ_API_BASE() {
    // Built from the configuration on the first call and kept, so later calls return the same
    // string by reference.
    static const std::string base = config().GROQ_API_URL + "/openai/v1";
    return base;
}

ServiceOptions default_service_options() {
    ServiceOptions o;
    o.api_base = GROQ_API_BASE();
    o.ca_bundle = config().CA_BUNDLE;
    // One configured value replaces both deadlines; without it the defaults of ServiceOptions
    // stay.
    if (auto ms = config().REQUEST_DEADLINE_MS)
        o.transcription_deadline = o.text_deadline = std::chrono::milliseconds(*ms);
    return o;
}

// ---- text rules --------------------------------------------------------------

const char* _preset_prompt(std::string_view preset) {
    // Names must match exactly, including case. ai_preset_with_groq turns the null result into a
    // 400.
    for (const auto& p : PRESETS)
        if (preset == p.name) return p.prompt;
    return nullptr;
}

std::string _cleanup_system_text(const std::vector<std::string>& vocabulary) {
    std::string line = cleanup_vocabulary_line(vocabulary);
    // With no vocabulary line the prompt goes out unchanged, without a trailing line break.
    if (line.empty()) return CLEANUP_SYSTEM_PROMPT;
    return std::string(CLEANUP_SYSTEM_PROMPT) + "\n" + line;
}

std::string _translation_prompt(const std::string& target_language) {
    return "You are a translation engine. Translate the user's text into " + target_language +
           ". Output ONLY the translation " EM_DASH
           " even if the text is a question, command, or greeting, translate it rather than "
           "answering or responding to it. Do not add quotes, notes, explanations, or the original "
           "text. Preserve the meaning, tone, and formatting of the original.";
}

std::string _action_prompt(const std::string& command) {
    return "You are a helpful assistant. The user has selected some text and wants you to: " +
           command + ". Apply the requested transformation and return only the result.";
}

bool _cleanup_too_short(const std::string& text) {
    // Counts code points after trimming, not bytes or UTF-16 units: " ok " has 2 and is too short,
    // "yes" has 3 and is sent, and an emoji outside the basic plane counts as 1.
    return qs(text).trimmed().toUcs4().size() < 3;
}

std::string _remove_fillers(const std::string& text) {
    constexpr auto opts =
        QRegularExpression::UseUnicodePropertiesOption | QRegularExpression::CaseInsensitiveOption;
    static const QRegularExpression patterns[] = {
        QRegularExpression(QStringLiteral("\\b(um+|uh+|er+|ah+)\\b"), opts),
        QRegularExpression(QStringLiteral("\\b(you know)\\b"), opts),
        QRegularExpression(QStringLiteral("\\b(I mean)\\b"), opts),
        QRegularExpression(QStringLiteral("\\blike\\s*,"), opts),
        QRegularExpression(QStringLiteral(",?\\s*\\blike\\b\\s*,"), opts),
    };
    static const QRegularExpression spaces(QStringLiteral("\\s+"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    QString s = qs(text);
    for (const auto& re : patterns) s.replace(re, QString());
    // Comes after the removals, because each one leaves the spaces that stood on both sides of it.
    // The pattern matches line breaks as well, so the result is a single line.
    s.replace(spaces, QStringLiteral(" "));
    return s.trimmed().toStdString();
}

std::string _strip_answer(const std::string& answer) {
    QString s = qs(answer).trimmed();
    // Double quotes are stripped first, then single ones, one pass each. An answer of "'Hi.'"
    // loses both layers, but with the single quotes outermost the inner double quotes stay. An
    // answer of nothing but quotes ends as an empty string, since b and e meet.
    for (QChar q : {QChar('"'), QChar('\'')}) {
        qsizetype b = 0, e = s.size();
        while (b < e && s[b] == q) ++b;
        while (e > b && s[e - 1] == q) --e;
        s = s.mid(b, e - b);
    }
    return s.toStdString();
}

std::string _chat_body(const std::string& model, const std::string& system_text,
                       const std::string& user_text, double temperature, int max_tokens) {
    nlohmann::ordered_json body;
    body["model"] = model;
    body["messages"] = nlohmann::ordered_json::array({
        nlohmann::ordered_json{{"role", "system"}, {"content", system_text}},
        nlohmann::ordered_json{{"role", "user"}, {"content", user_text}},
    });
    body["temperature"] = temperature;
    body["max_tokens"] = max_tokens;
    // Compact output with keys in the order they were added. The replace handler writes U+FFFD for
    // ill-formed UTF-8 in the text, where the default handler would throw.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- operations ----------------------------------------------------------------

ServiceResult transcribe_with_groq(const std::string& audio_data, const std::string& api_key,
                                   const std::string& model, const std::optional<std::string>& language,
                                   const ServiceOptions& options, const std::vector<std::string>& vocabulary) {
    // Wraps the string as a producer without copying it; the reference is good because the call
    // below finishes before this function returns. The count is cut to what remains: at offset 90
    // of 100 bytes, a request for 32 yields 10.
    const UploadBody body{audio_data.size(), [&audio_data](std::size_t offset, char* out, std::size_t n) {
                              n = std::min(n, audio_data.size() - std::min(offset, audio_data.size()));
                              std::memcpy(out, audio_data.data() + offset, n);
                              return n;
                          }};
    return transcribe_with_groq(body, api_key, model, language, options, vocabulary);
}

ServiceResult transcribe_with_groq(const UploadBody& audio, const std::string& api_key,
                                   const std::string& model, const std::optional<std::string>& language,
                                   const ServiceOptions& options, const std::vector<std::string>& vocabulary) {
    const std::string prompt = transcription_prompt(vocabulary);
    // Holds the read position that read_upload and seek_upload share. It sits on this stack frame,
    // so it outlives the whole transfer.
    UploadSource upload{&audio, 0};
    HttpReply r = post(options, options.transcription_deadline, "/audio/transcriptions", api_key,
                       [&](CURL* c, Headers&, Mime& mime) {
                           // The form is handed to the Mime owned by post(), so it survives the
                           // end of this lambda.
                           mime.reset(curl_mime_init(c));
                           auto field = [&](const char* name, const std::string& value) {
                               curl_mimepart* part = curl_mime_addpart(mime.get());
                               curl_mime_name(part, name);
                               // Curl copies the value, so the temporary strings passed to field()
                               // may go away at once. The explicit size avoids relying on a
                               // terminator.
                               curl_mime_data(part, value.data(), value.size());
                               return part;
                           };
                           field("model", model);
                           field("response_format", "json");
                           if (language && !language->empty()) field("language", *language);
                           if (!prompt.empty()) field("prompt", prompt);
                           // The WAV is made by the caller as it goes out,
                           // never copied into the form.
                           curl_mimepart* file = curl_mime_addpart(mime.get());
                           curl_mime_name(file, "file");
                           // Stating the size up front lets curl announce the length of the
                           // request. The null argument is the free callback: nothing needs
                           // freeing, as `upload` belongs to this function.
                           curl_mime_data_cb(file, static_cast<curl_off_t>(audio.size), read_upload,
                                             seek_upload, nullptr, &upload);
                           // The file name is what makes the service see this part as an uploaded
                           // file rather than a plain field.
                           curl_mime_filename(file, "audio.wav");
                           curl_mime_type(file, "audio/wav");
                           curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
                       });
    if (r.status != 200) return error_result(r, api_key);
    nlohmann::json doc = parse_object(r.body);
    ServiceResult out;
    auto it = doc.find("text");
    // A reply with no "text" at all is accepted and leaves out.text unset; only one of the wrong
    // type throws.
    if (it != doc.end()) {
        if (!it->is_string())
            throw ServiceError(ServiceError::Kind::Malformed,
                               "The service's transcription reply has a \"text\" that is not a string");
        out.text = capped(it->get_ref<const std::string&>(), options);
    }
    return out;
}

int _reply_token_limit(const std::string& text, int floor) {
    // A token is three or more bytes of text in the languages the service
    // writes; twice the text's own count leaves room for a longer answer
    // (a translation into a wordier language), within what the models give.
    const std::size_t tokens = text.size() / 3 + 1;
    // 3000 bytes give 1001 tokens and a wish for 2002, while 90 bytes give 31 and 62, which a
    // floor of 500 lifts to 500. Applying the maximum before the cast keeps a huge input from
    // overflowing int.
    const std::size_t want = std::min<std::size_t>(2 * tokens, MAX_REPLY_TOKENS);
    return std::max(floor, static_cast<int>(want));
}

ServiceResult cleanup_with_groq(const std::string& text, const std::string& api_key,
                                const std::string& context, const ServiceOptions& options,
                                const std::vector<std::string>& vocabulary) {
    (void)context;  // the same request serves every context
    // Returns the original text as a success without contacting the service.
    if (_cleanup_too_short(text)) {
        ServiceResult out;
        out.text = text;
        return out;
    }
    const std::string sent = _remove_fillers(text);
    // The limit is taken from the text actually sent, with the fillers gone. The low temperature
    // keeps the model close to the given wording.
    auto answer = chat(CLEANUP_MODEL, _cleanup_system_text(vocabulary), sent, 0.1, _reply_token_limit(sent, 500),
                       api_key, options);
    if (auto* err = std::get_if<ServiceResult>(&answer)) return *err;
    ServiceResult out;
    out.text = _strip_answer(std::get<std::string>(answer));
    return out;
}

ServiceResult translate_with_groq(const std::string& text, const std::string& target_language,
                                  const std::string& api_key, const ServiceOptions& options) {
    auto answer = chat(TRANSLATE_MODEL, _translation_prompt(target_language), text, 0.3,
                       _reply_token_limit(text, 2000), api_key,
                       options);
    if (auto* err = std::get_if<ServiceResult>(&answer)) return *err;
    ServiceResult out;
    // Taken as it came, without _strip_answer, since quotation marks may belong to the translated
    // text.
    out.translated_text = std::get<std::string>(std::move(answer));
    return out;
}

ServiceResult ai_action_with_groq(const std::string& text, const std::string& command,
                                  const std::string& api_key, const ServiceOptions& options) {
    // The allowance is fixed at 2000 tokens because the length of the input says little about the
    // length of the result a command asks for.
    auto answer = chat(ACTION_MODEL, _action_prompt(command), text, 0.5, 2000, api_key, options);
    if (auto* err = std::get_if<ServiceResult>(&answer)) return *err;
    ServiceResult out;
    out.result = std::get<std::string>(std::move(answer));
    return out;
}

ServiceResult ai_preset_with_groq(const std::string& text, const std::string& preset,
                                  const std::string& api_key, const ServiceOptions& options) {
    const char* prompt = _preset_prompt(preset);
    // Answered locally in the form of a service refusal, so callers handle an unknown name like
    // any other failed request and nothing is sent.
    if (!prompt) {
        ServiceResult out;
        out.error = "Unknown preset: " + preset;
        out.status = 400;
        return out;
    }
    auto answer = chat(PRESET_MODEL, prompt, text, 0.5, 2000, api_key, options);
    if (auto* err = std::get_if<ServiceResult>(&answer)) return *err;
    ServiceResult out;
    out.result = std::get<std::string>(std::move(answer));
    return out;
}

// ---- the key check -------------------------------------------------------------

KeyCheck check_groq_key(const std::string& api_key, ServiceOptions options) {
    // `options` is a copy, so these tighter limits apply to this check alone. Taking the minimum
    // keeps a caller's even shorter timeout.
    options.connect_timeout = std::min(options.connect_timeout, KEY_CHECK_TIMEOUT);
    options.stall_timeout = std::min(options.stall_timeout, KEY_CHECK_TIMEOUT);
    KeyCheck out;
    try {
        HttpReply r = post(options, options.text_deadline, "/models", api_key, [](CURL* c, Headers&, Mime&) {
            // Makes this a GET without a body, although it shares post() with the sending
            // operations.
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
            // Limits the whole exchange, which the two timeouts above do not: a service that keeps
            // sending a little would satisfy both.
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(KEY_CHECK_TIMEOUT.count()));
        });
        if (r.status == 200) {
            // Only 200 accepts the key and only 401 or 403 refuses it here. Other statuses leave
            // the verdict at its default and fill in just the detail, since a 500, for example,
            // says nothing about the key.
            out.verdict = KeyCheck::Verdict::accepted;
        } else if (r.status == 401 || r.status == 403) {
            out.verdict = KeyCheck::Verdict::refused;
            // The key is removed before the message is extracted, because the detail may be
            // displayed and the service may have quoted the key.
            out.detail = service_error_message(without_key(valid_utf8(r.body), api_key))
                             .value_or("HTTP " + std::to_string(r.status));
        } else {
            out.detail = "the service answered HTTP " + std::to_string(r.status);
        }
    } catch (const ServiceError& e) {
        if (e.kind() == ServiceError::Kind::Request) {
            out.verdict = KeyCheck::Verdict::refused;  // it could never be sent
        }
        // Network trouble and timeouts also end here, with the verdict left at its default, so a
        // user who is offline is not told that the key is bad.
        out.detail = e.what();
    } catch (const std::exception& e) {
        out.detail = e.what();
    }
    return out;
}

// ---- what the user is told ---------------------------------------------------------

std::optional<std::string> service_error_message(const std::string& body) {
    // Parsing with exceptions off yields a discarded value for text that is not JSON; that is no
    // object, so plain-text bodies give nullopt. Two shapes are understood: {"error": "text"} and
    // {"error": {"message": "text"}}.
    nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    auto err = doc.find("error");
    if (err == doc.end()) return std::nullopt;
    if (err->is_string()) return err->get<std::string>();
    if (!err->is_object()) return std::nullopt;
    auto message = err->find("message");
    if (message == err->end() || !message->is_string()) return std::nullopt;
    return message->get<std::string>();
}

namespace {
// The wait a rate-limit message names ("try again in 2m59.5s"), as written.
std::optional<std::string> wait_time(const std::string& message) {
    // Accepts one or more number-and-unit pairs in a row. For "try again in 2m59.5s." it takes 2m,
    // then 59.5s, and leaves the full stop. The check after the unit stops "5 minutes" from being
    // read as "5 m".
    static const QRegularExpression re(
        QStringLiteral("try again in\\s+((?:\\d+(?:\\.\\d+)?\\s*(?:ms|h|m|s)(?![a-z])\\s*)+)"),
        QRegularExpression::CaseInsensitiveOption);
    QRegularExpressionMatch m = re.match(qs(message));
    if (!m.hasMatch()) return std::nullopt;
    // The pattern may swallow spaces after the last unit, so they are trimmed off.
    return m.captured(1).trimmed().toStdString();
}
// A document's message is cut only when it is long, at a word.
constexpr std::size_t MESSAGE_CHARS = 200;
}  // namespace

std::string service_error_text(const ServiceResult& r) {
    const std::string body = r.error.value_or("");
    const std::optional<std::string> message = service_error_message(body);
    if (r.status == 401)
        return "The API key was refused " EM_DASH " choose Set Groq API Key... to enter a new one";
    if (r.status == 429) {
        // Searches the extracted message, or the raw body when there is none, so that a plain-text
        // reply can still give the wait.
        if (auto wait = wait_time(message.value_or(body)))
            return "The service is limiting requests " EM_DASH " try again in " + *wait;
        if (message) return *message;
    }
    // Reached for the remaining statuses that carry a message. A body without one is cut to its
    // first 100 code points, which never splits a character.
    if (message) return toast_preview(*message, MESSAGE_CHARS);
    return first_code_points(body, 100);
}

std::string service_error_summary(const ServiceResult& r) {
    // A result without a status becomes 0, passes all the tests below and ends as "failed".
    const int status = r.status.value_or(0);
    // 403 is grouped with 401 here, whereas service_error_text gives its advice to enter a new key
    // for 401 alone.
    if (status == 401 || status == 403) return "key refused";
    if (status == 429) return "rate limited";
    if (status >= 500) return "service error " + std::to_string(status);
    if (status) return "refused (HTTP " + std::to_string(status) + ")";
    return "failed";
}

std::string service_error_summary(const ServiceError& e) {
    // There is no default label, so compilers that check enum switches can warn when a Kind is
    // added without a text. The return after the switch covers values outside the enum.
    switch (e.kind()) {
        case ServiceError::Kind::Timeout: return "timed out";
        case ServiceError::Kind::Connect: return "no connection";
        case ServiceError::Kind::Network: return "connection broken";
        case ServiceError::Kind::Malformed: return "unreadable reply";
        case ServiceError::Kind::Request: return "not sent";
        case ServiceError::Kind::TooLarge: return "reply too large";
    }
    return "failed";
}

}  // namespace quindra

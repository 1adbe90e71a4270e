// Recent results and failed recordings, kept in memory for the "Recent"
// submenu: a result can be copied again, a failed recording processed again
// without speaking again. Nothing here is ever written to disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quindra_win/audio/clip.h"

namespace quindra {

class DictationRun;

// What is needed to run a failed job again.
struct RetryJob {
    enum class Kind { Dictation, Command, Friendly, Preset };
    Kind kind = Kind::Dictation;
    std::shared_ptr<const AudioClip> clip;  // the recording (Command, Friendly)
    std::string selection;                  // Command and Preset
    std::string preset;                     // Preset
    // Dictation: its segments, the transcripts that came and the audio of
    // those that did not.
    std::shared_ptr<DictationRun> run;
};

struct RecentEntry {
    std::uint64_t id = 0;
    std::string text;                     // the result, or the failure's reason
    std::shared_ptr<const RetryJob> job;  // set: a failed recording to retry
    std::string summary;                  // failed: a few words for it ("rate limited")
    std::chrono::system_clock::time_point when{};  // failed: when the job first ran
    bool failed() const { return static_cast<bool>(job); }
};

class RecentList {
public:
    static constexpr std::size_t MAX_RESULTS = 10;
    static constexpr std::size_t MAX_FAILED = 5;
    using Snapshot = std::shared_ptr<const std::vector<RecentEntry>>;

    // Newest first; replaced whole on every change, so it may be kept.
    Snapshot snapshot() const;
    // A new result, in front; or, for a retry whose entry is still listed,
    // in that entry's place.
    void add_result(std::string text, std::optional<std::uint64_t> retry_of = std::nullopt);
    // A failed job, in front; or, for a retry whose entry is still listed,
    // that entry with the new reason and summary (and its first time).
    // Returns the entry's id.
    std::uint64_t add_failure(std::string reason, RetryJob job,
                              std::optional<std::uint64_t> retry_of = std::nullopt, std::string summary = {});
    void remove(std::uint64_t id);
    std::optional<RecentEntry> find(std::uint64_t id) const;
    // One retry at a time per entry: false when one already runs.
    bool begin_retry(std::uint64_t id);
    void end_retry(std::uint64_t id);

private:
    void trim(std::vector<RecentEntry>& list) const;
    mutable std::mutex mutex_;
    Snapshot list_ = std::make_shared<const std::vector<RecentEntry>>();
    std::uint64_t next_id_ = 1;
    std::set<std::uint64_t> running_;
};

// The menu label of a result: its first 40 characters, "…" when cut, line
// breaks and tabs shown as spaces, "&" escaped.
std::string recent_result_label(const std::string& text);
// "Retry: {job} {HH:MM} — {summary}", the job named ("Dictation", "Voice
// command", "Friendly dictation", "AI command") with its local time; the
// summary, or else the first 30 characters of the reason (the message of the
// service's error document when it is one), the same way as a result.
std::string recent_retry_label(const RecentEntry& entry);

}  // namespace quindra

/*
 * Keeps a short history of finished texts and failed jobs, and builds the menu labels for them.
 * Each change copies the current list, edits the copy and swaps it in under the mutex, so a
 * snapshot taken earlier stays as it was. Adding an entry also applies the caps. Retries are
 * tracked by entry id in a separate set, apart from the list itself.
 */
#include "quindra_win/ui/recent.h"

#include <algorithm>

#include <QDateTime>
#include <QString>

#include "quindra_win/api/groq_direct.h"

#include "quindra_win/ui/menu_model.h"
#include "quindra_win/utils/text_rules.h"

namespace quindra {

RecentList::Snapshot RecentList::snapshot() const {
    std::lock_guard lock(mutex_);
    return list_;
}

// Runs on the caller's private copy, with the mutex already held. Results and failures are counted
// apart: of 11 results and 2 failures only the eleventh result goes, and both failures stay.
void RecentList::trim(std::vector<RecentEntry>& list) const {
    // The oldest of each kind goes first; the list is newest first.
    std::size_t results = 0, failed = 0;
    std::vector<RecentEntry> kept;
    kept.reserve(list.size());
    for (RecentEntry& e : list) {
        std::size_t& count = e.failed() ? failed : results;
        std::size_t cap = e.failed() ? MAX_FAILED : MAX_RESULTS;
        if (count < cap) {
            ++count;
            kept.push_back(std::move(e));
        }
    }
    list = std::move(kept);
}

void RecentList::add_result(std::string text, std::optional<std::uint64_t> retry_of) {
    std::lock_guard lock(mutex_);
    std::vector<RecentEntry> list = *list_;
    // The result takes a new id even in the place of a failed entry, so the old id finds nothing
    // afterwards.
    RecentEntry fresh{next_id_++, std::move(text), nullptr};
    auto it = retry_of ? std::find_if(list.begin(), list.end(), [&](const RecentEntry& e) { return e.id == *retry_of; })
                       : list.end();
    if (it != list.end())
        *it = std::move(fresh);
    else
        list.insert(list.begin(), std::move(fresh));
    trim(list);
    list_ = std::make_shared<const std::vector<RecentEntry>>(std::move(list));
}

std::uint64_t RecentList::add_failure(std::string reason, RetryJob job, std::optional<std::uint64_t> retry_of,
                                      std::string summary) {
    std::lock_guard lock(mutex_);
    std::vector<RecentEntry> list = *list_;
    // The entry may have been trimmed or removed while its retry ran; the failure then goes in
    // front as a new one.
    auto it = retry_of ? std::find_if(list.begin(), list.end(), [&](const RecentEntry& e) { return e.id == *retry_of; })
                       : list.end();
    std::uint64_t id;
    if (it != list.end()) {
        id = it->id;
        it->text = std::move(reason);
        it->job = std::make_shared<const RetryJob>(std::move(job));
        it->summary = std::move(summary);
        // An entry made by add_result has the zero time; a time already set is kept.
        if (it->when == std::chrono::system_clock::time_point{}) it->when = std::chrono::system_clock::now();
    } else {
        id = next_id_++;
        list.insert(list.begin(), RecentEntry{id, std::move(reason), std::make_shared<const RetryJob>(std::move(job)),
                                              std::move(summary), std::chrono::system_clock::now()});
    }
    trim(list);
    list_ = std::make_shared<const std::vector<RecentEntry>>(std::move(list));
    return id;
}

void RecentList::remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::vector<RecentEntry> list = *list_;
    std::erase_if(list, [&](const RecentEntry& e) { return e.id == id; });
    list_ = std::make_shared<const std::vector<RecentEntry>>(std::move(list));
}

// Returns a copy that shares the job, so both outlast the entry's removal.
std::optional<RecentEntry> RecentList::find(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    for (const RecentEntry& e : *list_)
        if (e.id == id) return e;
    return std::nullopt;
}

// The id is not looked up in the list. Each true needs a later end_retry, or further retries of
// that id are refused.
bool RecentList::begin_retry(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    return running_.insert(id).second;
}

void RecentList::end_retry(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    running_.erase(id);
}

namespace {
std::string one_line_cut(const std::string& text, std::size_t n) {
    std::string flat = text;
    for (char& c : flat)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    // Cut before escaping, so the added escape characters do not count towards n. With n = 40, a
    // text of 41 code points keeps 40 and gains the ellipsis.
    std::string cut = first_code_points(flat, n);
    if (code_point_count(flat) > n) cut += "\u2026";
    return menu_escape(cut);
}
}  // namespace

std::string recent_result_label(const std::string& text) { return one_line_cut(text, 40); }

std::string recent_retry_label(const RecentEntry& entry) {
    const char* job = "Job";
    if (entry.job) {
        switch (entry.job->kind) {
            case RetryJob::Kind::Dictation: job = "Dictation"; break;
            case RetryJob::Kind::Command: job = "Voice command"; break;
            case RetryJob::Kind::Friendly: job = "Friendly dictation"; break;
            case RetryJob::Kind::Preset: job = "AI command"; break;
        }
    }
    const qint64 secs = std::chrono::duration_cast<std::chrono::seconds>(entry.when.time_since_epoch()).count();
    const std::string time = QDateTime::fromSecsSinceEpoch(secs).toString(QStringLiteral("HH:mm")).toStdString();
    std::string why;
    if (!entry.summary.empty()) {
        // A summary is escaped but neither cut nor flattened to one line.
        why = menu_escape(entry.summary);
    } else {
        // A reply body of the service's own error form shows its message.
        why = one_line_cut(service_error_message(entry.text).value_or(entry.text), 30);
    }
    return "Retry: " + std::string(job) + " " + time + " \u2014 " + why;
}

}  // namespace quindra

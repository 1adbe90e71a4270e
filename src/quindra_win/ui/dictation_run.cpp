/*
 * Tracks the segments of one dictation between the workers that transcribe them and the thread
 * that waits for the whole text. A segment enters through put, directly or by way of add, and
 * leaves the pending state in transcribed or failed, while close fixes how many are awaited. State
 * changes under mutex_, and the condition variable wakes wait_settled, after which complete,
 * failure and transcripts tell the outcome. reopen_failed starts another round for the segments
 * that have no text.
 */
#include "quindra_win/ui/dictation_run.h"

namespace quindra {

std::size_t DictationRun::add(AudioClip audio) {
    std::size_t index;
    {
        std::lock_guard lock(mutex_);
        index = segments_.size();
    }
    put(index, std::move(audio));
    return index;
}

void DictationRun::put(std::size_t index, AudioClip audio) {
    {
        std::lock_guard lock(mutex_);
        // Growing past a gap leaves default segments, not arrived and pending, so wait_settled
        // holds for them: put(2) on an empty run makes such placeholders of 0 and 1.
        if (index >= segments_.size()) segments_.resize(index + 1);
        Segment& s = segments_[index];
        s.audio = std::make_shared<const AudioClip>(std::move(audio));
        s.arrived = true;
        s.pending = true;
    }
    settled_.notify_all();
}

void DictationRun::close(std::size_t total) {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        total_ = total;
        // A segment counted in `total` but not yet put gets a slot here, so wait_settled still
        // waits for it.
        if (segments_.size() < total) segments_.resize(total);
    }
    settled_.notify_all();
}

std::shared_ptr<const AudioClip> DictationRun::audio(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < segments_.size() ? segments_[index].audio : nullptr;
}

void DictationRun::transcribed(std::size_t index, std::string text) {
    {
        std::lock_guard lock(mutex_);
        if (index >= segments_.size()) return;
        Segment& s = segments_[index];
        s.text = std::move(text);
        s.failure.clear();
        s.silent = false;
        // Drops only the run's own reference; a worker still holding the pointer from audio()
        // keeps the clip alive.
        s.audio.reset();
        s.pending = false;
    }
    settled_.notify_all();
}

void DictationRun::silent(std::size_t index) {
    transcribed(index, "");
    std::lock_guard lock(mutex_);
    if (index < segments_.size()) segments_[index].silent = true;
}

bool DictationRun::all_silent() const {
    std::lock_guard lock(mutex_);
    if (segments_.empty()) return false;
    for (const Segment& s : segments_)
        if (!s.silent) return false;
    return true;
}

void DictationRun::failed(std::size_t index, std::string reason) {
    {
        std::lock_guard lock(mutex_);
        if (index >= segments_.size()) return;
        segments_[index].failure = std::move(reason);
        segments_[index].pending = false;
    }
    settled_.notify_all();
}

void DictationRun::wait_settled() {
    std::unique_lock lock(mutex_);
    settled_.wait(lock, [&] {
        if (!closed_) return false;
        for (const Segment& s : segments_)
            if (!s.arrived || s.pending) return false;
        return true;
    });
}

std::size_t DictationRun::count() const {
    std::lock_guard lock(mutex_);
    return segments_.size();
}

bool DictationRun::complete() const {
    std::lock_guard lock(mutex_);
    // Tests that text is present, not that it is non-empty: a silent segment holds "" and counts
    // as done.
    for (const Segment& s : segments_)
        if (!s.text) return false;
    return true;
}

std::vector<std::string> DictationRun::transcripts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(segments_.size());
    for (const Segment& s : segments_) out.push_back(s.text.value_or(""));
    return out;
}

std::string DictationRun::failure() const {
    std::lock_guard lock(mutex_);
    for (const Segment& s : segments_)
        if (!s.text && !s.failure.empty()) return s.failure;
    return {};
}

std::vector<std::size_t> DictationRun::reopen_failed() {
    std::lock_guard lock(mutex_);
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        // Decided by the missing text, not by `failure`, whose old reason stays until the next
        // outcome replaces it.
        if (segments_[i].text) continue;
        segments_[i].pending = true;
        out.push_back(i);
    }
    return out;
}

double DictationRun::held_seconds(int sample_rate) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Segment& s : segments_)
        if (s.audio) n += s.audio->size();
    // The cast keeps the fraction: clips of 16000 and 8000 samples at 16000 Hz give 24000 / 16000
    // = 1.5.
    return static_cast<double>(n) / sample_rate;
}

}  // namespace quindra

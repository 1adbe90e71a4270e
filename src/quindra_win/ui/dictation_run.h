// One dictation on its way to text: its segments in order, each transcribed
// on a worker of its own while the recording goes on. A segment keeps its
// audio only until its transcript is in (or, when its request failed, for a
// retry from Recent). Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quindra_win/audio/clip.h"

namespace quindra {

class DictationRun {
public:
    // Appends a segment (the next in order) and returns its index.
    std::size_t add(AudioClip audio);
    // Puts segment `index` in its place (segments may arrive out of order).
    void put(std::size_t index, AudioClip audio);
    // No more segments come: the recording has ended with `total` of them.
    void close(std::size_t total);
    // The segment's audio, for its request (null once its transcript is in).
    std::shared_ptr<const AudioClip> audio(std::size_t index) const;
    // Its transcript came: its audio goes.
    void transcribed(std::size_t index, std::string text);
    // Its audio was digital silence: it was not sent, its transcript is empty.
    void silent(std::size_t index);
    // Its request failed for good (retried already): its audio stays.
    void failed(std::size_t index, std::string reason);
    // Waits until the run is closed, every segment has come, and each has
    // its transcript or has failed.
    void wait_settled();

    std::size_t count() const;
    // Every segment has its transcript.
    bool complete() const;
    // The transcripts in order (empty text for any missing).
    std::vector<std::string> transcripts() const;
    // There are segments and every one was digital silence.
    bool all_silent() const;
    // The reason of the first failed segment ("" when none failed).
    std::string failure() const;
    // For a retry: the segments without a transcript are pending again;
    // returns their indexes.
    std::vector<std::size_t> reopen_failed();
    // Seconds of audio still held (for the log and tests).
    double held_seconds(int sample_rate) const;

private:
    struct Segment {
        std::shared_ptr<const AudioClip> audio;
        std::optional<std::string> text;
        std::string failure;
        bool arrived = false;
        bool pending = true;
        bool silent = false;
    };
    mutable std::mutex mutex_;
    std::condition_variable settled_;
    std::vector<Segment> segments_;
    bool closed_ = false;
    std::size_t total_ = 0;
};

}  // namespace quindra

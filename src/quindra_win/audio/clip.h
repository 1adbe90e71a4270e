// AudioClip: a recording as the recorder made it, the blocks of 32-bit float
// samples (mono, SAMPLE_RATE) in arrival order, shared rather than joined.
// The samples are never copied on their way to the service: the clip moves
// from the recorder to the job, and the WAV is written from the blocks.
// Copying a clip copies only its list of block pointers.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace quindra {

class AudioClip {
public:
    using Block = std::shared_ptr<const std::vector<float>>;

    AudioClip() = default;
    explicit AudioClip(std::vector<Block> blocks);
    // One block holding `samples`.
    explicit AudioClip(std::vector<float> samples);
    // `n` samples of `value`, in one block.
    AudioClip(std::size_t n, float value);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const std::vector<Block>& blocks() const { return blocks_; }
    double seconds(int sample_rate) const { return static_cast<double>(size_) / sample_rate; }

    // Sample `i` (walks the blocks: for tests and checks, not for loops).
    float operator[](std::size_t i) const;
    float back() const;
    // The samples joined into one vector: a copy, for tests and benchmarks.
    std::vector<float> samples() const;

    // Every sample is exactly zero (or there are none): digital silence, what
    // a muted or wrong microphone gives. Any real microphone has a noise floor.
    bool all_zero() const;

    // The same samples (however they are split into blocks).
    bool operator==(const AudioClip& other) const;

private:
    std::vector<Block> blocks_;
    std::size_t size_ = 0;
};

}  // namespace quindra

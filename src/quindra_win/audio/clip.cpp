/*
 * Presents a list of shared sample blocks as one continuous sequence. The constructors drop null
 * and empty blocks and set size_ to the sum of the remaining lengths. Indexing, back() and
 * comparison rely on this and dereference blocks without checking them.
 */
#include "quindra_win/audio/clip.h"

#include <stdexcept>
#include <utility>

namespace quindra {

AudioClip::AudioClip(std::vector<Block> blocks) : blocks_(std::move(blocks)) {
    std::erase_if(blocks_, [](const Block& b) { return !b || b->empty(); });
    for (const Block& b : blocks_) size_ += b->size();
}

AudioClip::AudioClip(std::vector<float> samples) {
    if (samples.empty()) return;
    // Read before the move below, which leaves `samples` empty.
    size_ = samples.size();
    blocks_.push_back(std::make_shared<const std::vector<float>>(std::move(samples)));
}

AudioClip::AudioClip(std::size_t n, float value) : AudioClip(std::vector<float>(n, value)) {}

float AudioClip::operator[](std::size_t i) const {
    for (const Block& b : blocks_) {
        if (i < b->size()) return (*b)[i];
        // Makes `i` relative to the next block: with blocks of 3 and 2 samples, index 4 becomes 1
        // in the second.
        i -= b->size();
    }
    throw std::out_of_range("AudioClip sample index out of range");
}

float AudioClip::back() const {
    if (blocks_.empty()) throw std::out_of_range("AudioClip is empty");
    return blocks_.back()->back();
}

std::vector<float> AudioClip::samples() const {
    std::vector<float> out;
    out.reserve(size_);
    for (const Block& b : blocks_) out.insert(out.end(), b->begin(), b->end());
    return out;
}

bool AudioClip::all_zero() const {
    for (const Block& b : blocks_)
        for (float v : *b)
            if (v != 0.0f) return false;
    return true;
}

bool AudioClip::operator==(const AudioClip& other) const {
    if (size_ != other.size_) return false;
    // `bi` and `bo` pick the blocks, `i` and `o` the positions in them. Stepping to the next block
    // waits until another sample is needed, so neither index runs past the last block.
    std::size_t bi = 0, bo = 0, i = 0, o = 0;
    for (std::size_t k = 0; k < size_; ++k) {
        while (i == blocks_[bi]->size()) ++bi, i = 0;
        while (o == other.blocks_[bo]->size()) ++bo, o = 0;
        // Compares as floats: a NaN sample makes even identical clips unequal, while -0.0 matches
        // 0.0.
        if ((*blocks_[bi])[i++] != (*other.blocks_[bo])[o++]) return false;
    }
    return true;
}

}  // namespace quindra

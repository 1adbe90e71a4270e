// Sample-rate conversion of an input stream to the recorder's rate, for
// devices that deliver only their own mix format (Windows' shared mode:
// 44.1 or 48 kHz, often two channels or more).
//
// The channels are averaged to mono, then filtered with a windowed-sinc
// low-pass (Kaiser window) cut below the lower of the two Nyquist
// frequencies, evaluated as a polyphase filter: for a ratio of small terms
// (48000 -> 16000 is 1:3, 44100 -> 16000 is 160:441) each output sample's
// kernel is one of the precomputed phases; for other ratios the nearest two
// of 1024 phases are interpolated. Each phase sums to 1 (no gain at DC).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quindra {

class Resampler {
public:
    // Throws std::invalid_argument for a rate or channel count below 1.
    Resampler(int in_rate, int out_rate, int channels);

    // Takes `frames` interleaved frames and appends the output samples they
    // complete to `out`. The output lags the input by half the filter's
    // length (about 1 ms).
    void process(const float* interleaved, std::size_t frames, std::vector<float>& out);

    // Ends the stream: appends the output samples still owed for the input
    // taken (the filter's tail, as if silence followed), then starts over as
    // a new resampler.
    void flush(std::vector<float>& out);

    int in_rate() const { return in_rate_; }
    int out_rate() const { return out_rate_; }
    int channels() const { return channels_; }
    // Input samples on each side of an output sample's centre.
    int half_width() const { return half_; }

private:
    void run(std::vector<float>& out, std::uint64_t available);

    int in_rate_, out_rate_, channels_;
    // The ratio in lowest terms: output n sits at input time n * step_ / up_.
    std::uint64_t up_ = 1, step_ = 1;
    int half_ = 0;      // kernel half-width, in input samples
    int taps_ = 0;      // 2 * half_
    int phases_ = 0;    // rows of table_ (up_ when exact)
    bool exact_ = true; // one row per output phase; otherwise interpolated rows
    std::vector<float> table_;  // (phases_ + 1) rows of taps_ coefficients

    std::vector<float> history_;   // mono input not yet consumed, history_[0] is input index base_
    std::uint64_t base_ = 0;       // input index of history_[0] (counting the leading zeros)
    std::uint64_t next_out_ = 0;   // index of the next output sample
    std::uint64_t taken_ = 0;      // mono input samples taken (without the leading zeros)
};

}  // namespace quindra

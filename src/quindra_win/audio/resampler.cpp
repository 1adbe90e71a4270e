#include "quindra_win/audio/resampler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>

namespace quindra {

namespace {

constexpr double PI = 3.14159265358979323846;
// Stop-band attenuation (dB), and the transition band as a share of the
// lower Nyquist frequency: the passband is flat to 80 % of it (6.4 kHz at
// 16 kHz, above the band speech recognition uses), the stop band begins at
// it, so nothing folds back into the output's band but 80 dB down.
constexpr double ATTENUATION_DB = 80.0;
constexpr double TRANSITION = 0.2;
constexpr double PASSBAND = 1.0 - TRANSITION / 2;  // the cut-off: the transition band's middle
// Phases of the table when the ratio's terms are large.
constexpr int INTERPOLATED_PHASES = 1024;

// The modified Bessel function of the first kind, order 0 (its series).
double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k < 64; ++k) {
        term *= q / (double(k) * double(k));
        sum += term;
        if (term < sum * 1e-16) break;
    }
    return sum;
}

}  // namespace

Resampler::Resampler(int in_rate, int out_rate, int channels)
    : in_rate_(in_rate), out_rate_(out_rate), channels_(channels) {
    if (in_rate < 1 || out_rate < 1 || channels < 1)
        throw std::invalid_argument("resampler: rates and channels must be positive (" + std::to_string(in_rate) +
                                    " Hz -> " + std::to_string(out_rate) + " Hz, " + std::to_string(channels) +
                                    " channels)");
    const std::uint64_t g = std::gcd(std::uint64_t(in_rate), std::uint64_t(out_rate));
    up_ = std::uint64_t(out_rate) / g;
    step_ = std::uint64_t(in_rate) / g;

    // The cut-off in cycles per input sample, and the Kaiser design for the
    // attenuation over the transition band (Kaiser's formulas).
    const double nyquist = 0.5 * std::min(1.0, double(out_rate) / double(in_rate));
    const double cutoff = nyquist * PASSBAND;
    const double transition = nyquist * TRANSITION;
    const double length = (ATTENUATION_DB - 8.0) / (2.285 * 2.0 * PI * transition);
    half_ = std::max(2, int(std::ceil(length / 2.0)));
    taps_ = 2 * half_;
    const double beta = 0.1102 * (ATTENUATION_DB - 8.7);
    const double i0_beta = bessel_i0(beta);

    exact_ = up_ <= std::uint64_t(INTERPOLATED_PHASES);
    phases_ = exact_ ? int(up_) : INTERPOLATED_PHASES;
    table_.assign(std::size_t(phases_ + 1) * std::size_t(taps_), 0.0f);
    std::vector<double> row(static_cast<std::size_t>(taps_));
    for (int p = 0; p <= phases_; ++p) {
        const double frac = double(p) / double(phases_);
        double sum = 0.0;
        for (int j = 0; j < taps_; ++j) {
            // The distance from the output sample's time to input tap j.
            const double tau = frac + double(half_ - 1 - j);
            const double x = 2.0 * cutoff * tau;
            const double sinc = std::abs(x) < 1e-12 ? 1.0 : std::sin(PI * x) / (PI * x);
            const double r = tau / double(half_);
            const double window = std::abs(r) >= 1.0 ? 0.0 : bessel_i0(beta * std::sqrt(1.0 - r * r)) / i0_beta;
            row[std::size_t(j)] = 2.0 * cutoff * sinc * window;
            sum += row[std::size_t(j)];
        }
        for (int j = 0; j < taps_; ++j)
            table_[std::size_t(p) * std::size_t(taps_) + std::size_t(j)] = float(row[std::size_t(j)] / sum);
    }
    // Silence before the first sample, so the first output has its history.
    history_.assign(std::size_t(half_), 0.0f);
}

void Resampler::process(const float* interleaved, std::size_t frames, std::vector<float>& out) {
    if (frames == 0) return;
    history_.reserve(history_.size() + frames);
    if (channels_ == 1) {
        history_.insert(history_.end(), interleaved, interleaved + frames);
    } else {
        const float scale = 1.0f / float(channels_);
        for (std::size_t f = 0; f < frames; ++f) {
            float s = 0.0f;
            for (int c = 0; c < channels_; ++c) s += interleaved[f * std::size_t(channels_) + std::size_t(c)];
            history_.push_back(s * scale);
        }
    }
    taken_ += frames;
    run(out, std::numeric_limits<std::uint64_t>::max());
}

void Resampler::flush(std::vector<float>& out) {
    // Outputs whose time falls before the end of the input taken.
    const std::uint64_t owed = (taken_ * up_ + step_ - 1) / step_;
    history_.insert(history_.end(), std::size_t(taps_), 0.0f);
    run(out, owed);
    history_.assign(std::size_t(half_), 0.0f);
    base_ = next_out_ = taken_ = 0;
}

void Resampler::run(std::vector<float>& out, std::uint64_t limit) {
    // History index i holds padded input index base_ + i; input index k is
    // padded index k + half_.
    const std::uint64_t end = base_ + history_.size();
    while (next_out_ < limit) {
        const std::uint64_t num = next_out_ * step_;
        const std::uint64_t q = num / up_;
        const std::uint64_t rem = num % up_;
        // Taps: input indices q - half_ + 1 .. q + half_, padded q + 1 .. q + 2 * half_.
        if (q + std::uint64_t(taps_) >= end) break;
        const float* x = history_.data() + (q + 1 - base_);
        double acc = 0.0;
        if (exact_) {
            const float* h = table_.data() + rem * std::uint64_t(taps_);
            for (int j = 0; j < taps_; ++j) acc += double(x[j]) * double(h[j]);
        } else {
            const double pos = double(rem) / double(up_) * double(phases_);
            const std::size_t p = std::min(std::size_t(pos), std::size_t(phases_ - 1));
            const double a = pos - double(p);
            const float* h0 = table_.data() + p * std::size_t(taps_);
            const float* h1 = h0 + taps_;
            for (int j = 0; j < taps_; ++j) acc += double(x[j]) * ((1.0 - a) * double(h0[j]) + a * double(h1[j]));
        }
        out.push_back(float(acc));
        ++next_out_;
    }
    // Drop what no later output reaches (its first tap is padded q + 1).
    const std::uint64_t first = (next_out_ * step_) / up_ + 1;
    if (first > base_) {
        const std::uint64_t drop = std::min<std::uint64_t>(first - base_, history_.size());
        history_.erase(history_.begin(), history_.begin() + std::ptrdiff_t(drop));
        base_ += drop;
    }
}

}  // namespace quindra

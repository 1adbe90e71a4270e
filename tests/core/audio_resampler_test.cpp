// The recorder's conversion of a device's mix format to 16 kHz mono.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "quindra_win/audio/resampler.h"

namespace quindra {
namespace {

constexpr double PI = 3.14159265358979323846;

// `seconds` of a sine of `hz` at `rate`, the same on every channel unless
// `opposite` (channel 1 then carries its negative).
std::vector<float> sine(int rate, int channels, double hz, double seconds, bool opposite = false) {
    const std::size_t frames = std::size_t(rate * seconds);
    std::vector<float> out(frames * std::size_t(channels));
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            const double v = 0.8 * std::sin(2 * PI * hz * double(i) / rate);
            out[i * std::size_t(channels) + std::size_t(c)] = float(opposite && c == 1 ? -v : v);
        }
    return out;
}

std::vector<float> convert(Resampler& r, const std::vector<float>& in) {
    std::vector<float> out;
    r.process(in.data(), in.size() / std::size_t(r.channels()), out);
    r.flush(out);
    return out;
}

// Away from the stream's two ends, where the filter sees the silence around it.
double rms(const std::vector<float>& v, std::size_t skip) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = skip; i + skip < v.size(); ++i, ++n) sum += double(v[i]) * v[i];
    return n ? std::sqrt(sum / double(n)) : 0.0;
}

TEST(Resampler, PassbandKeepsTheSignalItsLevelAndItsTiming) {
    struct {
        int rate, channels;
    } cases[] = {{48000, 2}, {44100, 2}, {48000, 1}, {44100, 6}, {96000, 2},
                 {32000, 1}, {22050, 1}, {16000, 1}, {8000, 1},  {44101, 2} /* interpolated phases */};
    for (auto& c : cases) {
        for (double hz : {200.0, 1000.0, 3000.0, 6000.0}) {
            // The passband: up to 80 % of the lower Nyquist frequency.
            if (hz > 0.4 * std::min(c.rate, 16000)) continue;
            Resampler r(c.rate, 16000, c.channels);
            const double seconds = 0.5;
            std::vector<float> out = convert(r, sine(c.rate, c.channels, hz, seconds));
            const std::size_t frames = std::size_t(c.rate * seconds);
            // Every output sample whose time lies within the input.
            EXPECT_EQ(out.size(), (std::uint64_t(frames) * 16000 + c.rate - 1) / c.rate) << c.rate << " Hz";
            // Output n is the input at time n / 16000 s: no delay, no gain.
            double worst = 0;
            for (std::size_t n = 400; n + 400 < out.size(); ++n) {
                const double want = 0.8 * std::sin(2 * PI * hz * double(n) / 16000.0);
                worst = std::max(worst, std::abs(double(out[n]) - want));
            }
            EXPECT_LT(worst, 0.8 * 0.01) << c.rate << " Hz, " << c.channels << " channels, a sine of " << hz;
        }
    }
}

// What dropping or averaging samples would fold back into the speech band:
// tones above 8 kHz are gone, not aliased down.
TEST(Resampler, TonesAboveTheNewNyquistFrequencyAreFilteredOut) {
    for (int rate : {48000, 44100, 96000, 44101}) {
        for (double hz : {8800.0, 12000.0, 15000.0, 20000.0}) {
            Resampler r(rate, 16000, 1);
            std::vector<float> out = convert(r, sine(rate, 1, hz, 0.5));
            EXPECT_LT(rms(out, 400), 0.8 / std::sqrt(2.0) * 1e-3) << rate << " Hz input, a tone of " << hz;
        }
    }
}

TEST(Resampler, BlocksOfAnySizeGiveTheSameOutputAsOneBlock) {
    std::vector<float> in = sine(44100, 2, 440, 0.7);
    std::mt19937 rng(7);
    for (float& s : in) s += std::uniform_real_distribution<float>(-0.1f, 0.1f)(rng);
    Resampler whole(44100, 16000, 2);
    const std::vector<float> want = convert(whole, in);
    for (std::size_t block : {std::size_t(1), std::size_t(3), std::size_t(441), std::size_t(512), std::size_t(0)}) {
        Resampler r(44100, 16000, 2);
        std::vector<float> out;
        std::size_t at = 0;
        const std::size_t frames = in.size() / 2;
        while (at < frames) {
            std::size_t n = block ? block : std::uniform_int_distribution<std::size_t>(0, 2000)(rng);
            n = std::min(n, frames - at);
            r.process(in.data() + at * 2, n, out);
            at += n;
        }
        r.flush(out);
        ASSERT_EQ(out.size(), want.size()) << block;
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], want[i]) << "block " << block << ", sample " << i;
    }
    // After a flush it starts over as new.
    EXPECT_EQ(convert(whole, in), want);
}

TEST(Resampler, ChannelsAreAveragedToMono) {
    Resampler cancel(48000, 16000, 2);
    EXPECT_LT(rms(convert(cancel, sine(48000, 2, 1000, 0.3, true)), 0), 1e-6);
    Resampler stereo(48000, 16000, 2), mono(48000, 16000, 1);
    EXPECT_EQ(convert(stereo, sine(48000, 2, 1000, 0.3)), convert(mono, sine(48000, 1, 1000, 0.3)));
}

TEST(Resampler, RatesAndChannelsBelowOneAreRefused) {
    EXPECT_THROW(Resampler(0, 16000, 1), std::invalid_argument);
    EXPECT_THROW(Resampler(48000, 0, 1), std::invalid_argument);
    EXPECT_THROW(Resampler(48000, 16000, 0), std::invalid_argument);
    Resampler r(48000, 16000, 1);
    std::vector<float> out;
    r.process(nullptr, 0, out);
    r.flush(out);
    EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace quindra

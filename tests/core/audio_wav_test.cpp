#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "audio_test_speech.h"
#include "quindra_win/audio/recorder.h"

using quindra::_audio_to_wav;

namespace {

std::uint32_t u32(const std::string& b, std::size_t at) {
    return std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8 | std::uint8_t(b[at + 2]) << 16 |
           std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}
std::uint16_t u16(const std::string& b, std::size_t at) { return std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8; }
std::int16_t sample(const std::string& b, std::size_t i) { return static_cast<std::int16_t>(u16(b, 44 + 2 * i)); }

TEST(AudioWav, SampleConversionTruncatesAndSaturates) {
    struct Case {
        float in;
        std::int16_t out;
    };
    const Case cases[] = {
        {1.0f, 32767},   {-1.0f, -32767}, {0.5f, 16383},  {-0.5f, -16383},  {1.5f, 32767},
        {-1.5f, -32768}, {0.0f, 0},       {-0.0f, 0},     {1e-5f, 0},       {-1e-5f, 0},
        {1.0001f, 32767}, {-1.00003f, -32767}, {-1.0001f, -32768}, {100.0f, 32767},
        {-std::numeric_limits<float>::infinity(), -32768}, {std::numeric_limits<float>::infinity(), 32767},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    std::vector<float> samples;
    for (const Case& c : cases) samples.push_back(c.in);
    const quindra::AudioClip clip(samples);
    const std::string wav = _audio_to_wav(clip);
    ASSERT_EQ(wav.size(), 44 + 2 * clip.size());
    for (std::size_t i = 0; i < clip.size(); ++i) EXPECT_EQ(sample(wav, i), cases[i].out) << "input " << cases[i].in;
}

TEST(AudioWav, HeaderIsTheCanonicalPcmLayout) {
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(975872)}) {
        SCOPED_TRACE(n);
        const std::string wav = _audio_to_wav(quindra::AudioClip(n, 0.25f));
        ASSERT_EQ(wav.size(), 44 + 2 * n);
        EXPECT_EQ(wav.substr(0, 4), "RIFF");
        EXPECT_EQ(u32(wav, 4), 36 + 2 * n);
        EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(u32(wav, 16), 16u);
        EXPECT_EQ(u16(wav, 20), 1);
        EXPECT_EQ(u16(wav, 22), 1);
        EXPECT_EQ(u32(wav, 24), 16000u);
        EXPECT_EQ(u32(wav, 28), 32000u);
        EXPECT_EQ(u16(wav, 32), 2);
        EXPECT_EQ(u16(wav, 34), 16);
        EXPECT_EQ(wav.substr(36, 4), "data");
        EXPECT_EQ(u32(wav, 40), 2 * n);
        if (n) EXPECT_EQ(sample(wav, n - 1), 8191);
    }
    EXPECT_EQ(_audio_to_wav(quindra::AudioClip(975872, 0.f)).size(), 1951788u);
}

TEST(AudioWav, SoxReadsBackTheSamples) {
    // An outside reader agrees with our layout: sox decodes it to the same samples.
    std::vector<float> samples(4000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.8f * std::sin(0.01f * float(i));
    const quindra::AudioClip clip(samples);
    const std::string wav = _audio_to_wav(clip);
    const auto dir = quindra::audio_test::temp_dir();
    const auto ours = dir / "ours.wav", back = dir / "back.wav";
    std::ofstream(ours, std::ios::binary).write(wav.data(), std::streamsize(wav.size()));
    quindra::audio_test::run("sox '" + ours.string() + "' -t wav -e signed -b 16 '" + back.string() + "'");
    const auto pcm = quindra::audio_test::read_pcm16(back);
    ASSERT_EQ(pcm.size(), clip.size());
    for (std::size_t i = 0; i < clip.size(); ++i) ASSERT_EQ(pcm[i], sample(wav, i)) << i;
}

}  // namespace

namespace {
// A clip of blocks of the given sizes holding a slow ramp, and the same
// samples in one vector.
quindra::AudioClip uneven_clip(std::initializer_list<std::size_t> sizes, std::vector<float>& all) {
    std::vector<quindra::AudioClip::Block> blocks;
    for (std::size_t size : sizes) {
        std::vector<float> b(size);
        for (float& v : b) v = 0.0013f * float(all.size() % 1500) - 0.97f, all.push_back(v);
        blocks.push_back(std::make_shared<const std::vector<float>>(std::move(b)));
    }
    return quindra::AudioClip(blocks);
}
}  // namespace

// The WAV is written from the recorder's blocks as they are, in order: a clip
// of many blocks of uneven sizes gives the bytes of the same samples in one.
TEST(AudioWav, BlocksAreWrittenInOrder) {
    std::vector<float> all;
    const quindra::AudioClip split = uneven_clip({512, 1, 300, 0, 512, 77}, all), whole(all);
    EXPECT_EQ(split.size(), all.size());
    EXPECT_EQ(split.blocks().size(), 5u) << "the empty block is left out";
    EXPECT_TRUE(split == whole);
    EXPECT_EQ(_audio_to_wav(split), _audio_to_wav(whole));
}

// An upload reads the file in pieces of its own size, and again from any
// point when a request is resent: every piece, from any offset (odd ones
// split a sample, some end inside the header, some cross blocks), is the
// same bytes as the whole file.
TEST(AudioWav, StreamGivesTheSameBytesInAnyPieces) {
    std::vector<float> all;
    const quindra::AudioClip split = uneven_clip({512, 1, 300, 512, 77, 3}, all);
    const std::string whole = _audio_to_wav(quindra::AudioClip(all));
    const quindra::WavStream stream(split);
    ASSERT_EQ(stream.size(), whole.size());
    for (std::size_t piece : {1u, 2u, 3u, 43u, 45u, 1000u, 65536u}) {
        SCOPED_TRACE(piece);
        std::string got;
        std::vector<char> buf(piece);
        for (std::size_t at = 0;;) {
            const std::size_t k = stream.read(at, buf.data(), piece);
            if (!k) break;
            got.append(buf.data(), k);
            at += k;
        }
        EXPECT_EQ(got, whole);
    }
    for (std::size_t offset : std::vector<std::size_t>{0, 1, 43, 44, 45, 1067, 1068, 1069, 2853, whole.size() - 1}) {
        SCOPED_TRACE(offset);
        std::vector<char> buf(700);
        const std::size_t k = stream.read(offset, buf.data(), buf.size());
        ASSERT_EQ(k, std::min<std::size_t>(700, whole.size() - offset));
        EXPECT_EQ(std::string(buf.data(), k), whole.substr(offset, k));
    }
    char c;
    EXPECT_EQ(stream.read(whole.size(), &c, 1), 0u);
    EXPECT_EQ(stream.read(whole.size() + 5, &c, 1), 0u);
}

// WAV encoding of a clip: 16-bit PCM, mono, at the recorder's sample rate.
#include "quindra_win/audio/recorder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace quindra {

namespace {

// Writes v least significant byte first, as WAV requires whatever the host's byte order, and
// returns the position after it so that header fields can be chained.
inline char* put_u32(char* p, std::uint32_t v) {
    p[0] = static_cast<char>(v & 0xff);
    p[1] = static_cast<char>((v >> 8) & 0xff);
    p[2] = static_cast<char>((v >> 16) & 0xff);
    p[3] = static_cast<char>((v >> 24) & 0xff);
    return p + 4;
}

inline char* put_u16(char* p, std::uint16_t v) {
    p[0] = static_cast<char>(v & 0xff);
    p[1] = static_cast<char>((v >> 8) & 0xff);
    return p + 2;
}

// A sample of 1.0 becomes 32767 and -1.0 becomes -32767, while 0.5 scales to 16383.5 and is cut to
// 16383.
inline std::int16_t to_pcm16(float s) {
    const float scaled = s * 32767.0f;  // single precision
    // Truncate toward zero, then saturate; NaN becomes 0.
    if (!(scaled == scaled)) return 0;
    // The limits are tested before the cast, since converting a float outside the integer's range
    // is undefined behaviour.
    if (scaled >= 32767.0f) return 32767;
    if (scaled <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(scaled);
}

}  // namespace

// Prepares only the header and the index of block starts; samples are converted in read(), as they
// are asked for.
WavStream::WavStream(const AudioClip& audio) : audio_(audio) {
    const std::uint32_t data_size = static_cast<std::uint32_t>(audio.size() * 2);
    char* p = header_;
    std::memcpy(p, "RIFF", 4);
    // The RIFF size leaves out its own tag and size field: 44 header bytes less 8 make 36.
    p = put_u32(p + 4, 36 + data_size);
    std::memcpy(p, "WAVEfmt ", 8);
    p = put_u32(p + 8, 16);
    p = put_u16(p, 1);
    p = put_u16(p, 1);
    p = put_u32(p, static_cast<std::uint32_t>(SAMPLE_RATE));
    p = put_u32(p, static_cast<std::uint32_t>(SAMPLE_RATE) * 2);
    p = put_u16(p, 2);
    p = put_u16(p, 16);
    std::memcpy(p, "data", 4);
    put_u32(p + 4, data_size);
    block_starts_.reserve(audio.blocks().size());
    std::size_t at = 0;
    for (const AudioClip::Block& block : audio.blocks()) {
        block_starts_.push_back(at);
        at += block->size();
    }
}

// Keeps no read position, so ranges may be asked for in any order or repeatedly. Returns the bytes
// written, and 0 at or past the end.
std::size_t WavStream::read(std::size_t offset, char* out, std::size_t n) const {
    const std::size_t total = size();
    if (offset >= total) return 0;
    n = std::min(n, total - offset);
    std::size_t done = 0;
    if (offset < sizeof header_) {
        done = std::min(n, sizeof header_ - offset);
        std::memcpy(out, header_ + offset, done);
    }
    if (done == n) return n;
    // The samples: find the block of the first one, then walk on.
    std::size_t byte = offset + done - sizeof header_;
    std::size_t sample = byte / 2;
    const auto& blocks = audio_.blocks();
    // Picks the last block starting at or before the sample. With starts 0, 100 and 250, sample
    // 100 falls in the second block at index 0.
    std::size_t b = static_cast<std::size_t>(
        std::upper_bound(block_starts_.begin(), block_starts_.end(), sample) - block_starts_.begin() - 1);
    std::size_t i = sample - block_starts_[b];
    char* p = out + done;
    std::size_t left = n - done;
    // With the 44-byte header, offset 47 is sample byte 3, the high byte of sample 1, so a range
    // may begin in mid-sample.
    if (byte % 2) {  // the second byte of a sample
        const std::uint16_t v = static_cast<std::uint16_t>(to_pcm16((*blocks[b])[i]));
        *p++ = static_cast<char>(v >> 8);
        --left;
        if (++i == blocks[b]->size()) ++b, i = 0;
    }
    while (left >= 2) {
        const std::vector<float>& block = *blocks[b];
        const std::size_t k = std::min(left / 2, block.size() - i);
        for (const float* s = block.data() + i, *end = s + k; s != end; ++s)
            p = put_u16(p, static_cast<std::uint16_t>(to_pcm16(*s)));
        left -= 2 * k;
        i += k;
        // An empty block gives k = 0 and is stepped over here.
        if (i == block.size()) ++b, i = 0;
    }
    if (left) {  // the first byte of a sample
        *p = static_cast<char>(static_cast<std::uint16_t>(to_pcm16((*blocks[b])[i])) & 0xff);
    }
    return n;
}

std::string _audio_to_wav(const AudioClip& audio) {
    const WavStream wav(audio);
    std::string out(wav.size(), '\0');
    wav.read(0, out.data(), out.size());
    return out;
}

}  // namespace quindra

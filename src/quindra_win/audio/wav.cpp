// WAV encoding of a clip: 16-bit PCM, mono, at the recorder's sample rate.
#include "quindra_win/audio/recorder.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace quindra {

namespace {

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

inline std::int16_t to_pcm16(float s) {
    const float scaled = s * 32767.0f;  // single precision
    // Truncate toward zero, then saturate; NaN becomes 0.
    if (!(scaled == scaled)) return 0;
    if (scaled >= 32767.0f) return 32767;
    if (scaled <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(scaled);
}

}  // namespace

std::string _audio_to_wav(const AudioClip& audio) {
    const std::uint32_t data_size = static_cast<std::uint32_t>(audio.size() * 2);
    std::string out(44 + static_cast<std::size_t>(data_size), '\0');
    char* p = out.data();
    std::memcpy(p, "RIFF", 4);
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
    p = put_u32(p + 4, data_size);
    // Straight from the recorder's blocks: the samples are never joined.
    for (const AudioClip::Block& block : audio.blocks())
        for (float s : *block) p = put_u16(p, static_cast<std::uint16_t>(to_pcm16(s)));
    return out;
}

}  // namespace quindra

// Test audio made at test time: speech from espeak-ng, converted to 16 kHz
// mono 16-bit with sox, read back as floats.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace quindra::audio_test {

// A folder for the test's audio files, removed when the test program ends.
inline std::filesystem::path temp_dir() {
    static struct Dir {
        std::filesystem::path path;
        Dir() {
            std::string tmpl = (std::filesystem::temp_directory_path() / "quindra-audio-XXXXXX").string();
            if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
            path = tmpl;
        }
        ~Dir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } dir;
    return dir.path;
}

inline void run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

inline int run_status(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Little-endian 16-bit mono PCM samples of a WAV file made by sox (44-byte header).
inline std::vector<std::int16_t> read_pcm16(const std::filesystem::path& wav) {
    std::ifstream in(wav, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Find the data chunk rather than assuming its offset.
    std::size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        std::uint32_t size;
        std::memcpy(&size, bytes.data() + pos + 4, 4);
        if (bytes.compare(pos, 4, "data") == 0) {
            std::vector<std::int16_t> out(std::min<std::size_t>(size, bytes.size() - pos - 8) / 2);
            std::memcpy(out.data(), bytes.data() + pos + 8, out.size() * 2);
            return out;
        }
        pos += 8 + size + (size & 1);
    }
    throw std::runtime_error("no data chunk in " + wav.string());
}

// Speech saying `text` as a 16 kHz mono 16-bit WAV file (made once per name).
inline std::filesystem::path speech_wav(const std::string& name, const std::string& text) {
    auto wav = temp_dir() / (name + ".wav");
    if (!std::filesystem::exists(wav)) {
        auto raw = temp_dir() / (name + "-espeak.wav");
        run("espeak-ng -w '" + raw.string() + "' '" + text + "'");
        run("sox '" + raw.string() + "' -r 16000 -c 1 -b 16 '" + wav.string() + "'");
    }
    return wav;
}

inline std::vector<float> to_float(const std::vector<std::int16_t>& pcm) {
    std::vector<float> out(pcm.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) out[i] = static_cast<float>(pcm[i]) / 32768.0f;
    return out;
}

inline std::vector<float> speech_samples(const std::string& name, const std::string& text) {
    return to_float(read_pcm16(speech_wav(name, text)));
}

// Offset of `needle` in `hay` with the highest normalised correlation, and
// that correlation. Brute force over a coarse-to-fine search is plenty for
// a few seconds of audio.
struct Match {
    long offset = -1;
    double score = 0.0;
};

inline Match best_alignment(const std::vector<float>& hay, const std::vector<float>& needle, std::size_t len) {
    Match best;
    if (needle.size() < len || hay.size() < len) return best;
    double nn = 0;
    for (std::size_t i = 0; i < len; ++i) nn += double(needle[i]) * needle[i];
    for (std::size_t off = 0; off + len <= hay.size(); ++off) {
        double hn = 0, dot = 0;
        for (std::size_t i = 0; i < len; ++i) {
            dot += double(hay[off + i]) * needle[i];
            hn += double(hay[off + i]) * hay[off + i];
        }
        if (hn <= 0 || nn <= 0) continue;
        double score = dot / std::sqrt(hn * nn);
        if (score > best.score) best = {static_cast<long>(off), score};
    }
    return best;
}

}  // namespace quindra::audio_test

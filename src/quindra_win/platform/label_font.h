// A short label drawn from one font file, without the toolkit's font
// database. On Linux that database lists every installed font the first time
// any text is measured (thousands on some desktops: megabytes of memory for
// the life of the process), while the overlay's label needs one face. Where
// this system offers no such lookup, open_label_font gives nullptr and the
// caller uses the toolkit's fonts.
#pragma once

#include <QImage>
#include <QRect>

#include <memory>
#include <string>

namespace quindra::platform {

class LabelFont {
public:
    virtual ~LabelFont() = default;

    // One line of text at `pixel_size` device pixels (the em size), all in
    // device pixels, relative to the start of its baseline.
    struct Line {
        int advance = 0;   // where a following text would start
        int ascent = 0;    // the face's, above the baseline
        int descent = 0;   // the face's, below it
        QRect ink;         // the pixels the glyphs cover (empty for blank text)
        QImage coverage;   // Format_Alpha8, ink.size(): the glyphs' coverage
    };
    virtual Line layout(const std::string& text, int pixel_size) = 0;
};

// The face the desktop's font settings give for `family` at `weight` (the
// CSS scale: 400 regular, 600 semibold), or nullptr where there is no such
// lookup or no face can be read. The font settings are read once, here, and
// let go again; the face stays open.
std::unique_ptr<LabelFont> open_label_font(const std::string& family, int weight);

}  // namespace quindra::platform

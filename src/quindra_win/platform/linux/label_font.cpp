// The label's face: fontconfig picks the file (through a configuration of
// our own, destroyed once the file is known, so its caches of every
// installed font are unmapped again), FreeType draws the glyphs.
#include "quindra_win/platform/label_font.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace quindra::platform {

namespace {

// Turns a family name and a CSS weight into a scalable face and lays out lines of text as alpha
// masks. open_label_font() has match() find the file, opens it with FreeType and hands library and
// face to FreeTypeLabelFont, which owns both from then on. layout() first moves a pen over the
// text and copies each rendered glyph, then paints the copies into an image just large enough for
// their joint ink. The face holds one current size and one glyph slot, so an object serves one
// layout() at a time.
struct FaceFile {
    std::string path;
    int index = 0;
};

int fc_weight(int css) {
    // Weights round down to the nearest step: 650 gives DEMIBOLD, and everything below 500, light
    // weights included, gives REGULAR.
    if (css >= 800) return FC_WEIGHT_EXTRABOLD;
    if (css >= 700) return FC_WEIGHT_BOLD;
    if (css >= 600) return FC_WEIGHT_DEMIBOLD;
    if (css >= 500) return FC_WEIGHT_MEDIUM;
    return FC_WEIGHT_REGULAR;
}

std::optional<FaceFile> match(const std::string& family, int weight) {
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (!config) return std::nullopt;
    std::optional<FaceFile> found;
    if (FcPattern* want = FcPatternCreate()) {
        FcPatternAddString(want, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
        FcPatternAddInteger(want, FC_WEIGHT, fc_weight(weight));
        FcPatternAddBool(want, FC_SCALABLE, FcTrue);
        FcConfigSubstitute(config, want, FcMatchPattern);
        FcDefaultSubstitute(want);
        FcResult result = FcResultNoMatch;
        if (FcPattern* got = FcFontMatch(config, want, &result)) {
            FcChar8* file = nullptr;
            int index = 0;
            if (FcPatternGetString(got, FC_FILE, 0, &file) == FcResultMatch && file) {
                FcPatternGetInteger(got, FC_INDEX, 0, &index);
                // file points into got, so the path is copied before the pattern is destroyed.
                found = FaceFile{reinterpret_cast<const char*>(file), index};
            }
            FcPatternDestroy(got);
        }
        FcPatternDestroy(want);
    }
    FcConfigDestroy(config);
    return found;
}

class FreeTypeLabelFont final : public LabelFont {
public:
    FreeTypeLabelFont(FT_Library library, FT_Face face) : library_(library), face_(face) {}
    ~FreeTypeLabelFont() override {
        // The face goes first: FT_Done_FreeType destroys the library's remaining faces, which
        // would leave face_ dangling.
        FT_Done_Face(face_);
        FT_Done_FreeType(library_);
    }

    Line layout(const std::string& text, int pixel_size) override {
        Line line;
        if (pixel_size <= 0 || FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(pixel_size))) return line;
        // Metrics are 26.6 fixed point, 64 units to the pixel, rounded up so no row is lost: 700
        // gives 763 / 64 = 11. The descender is negative below the baseline, hence the sign
        // change.
        line.ascent = static_cast<int>((face_->size->metrics.ascender + 63) / 64);
        line.descent = static_cast<int>((-face_->size->metrics.descender + 63) / 64);
        struct Placed {
            int x, y;  // the bitmap's top-left, from the baseline's start
            int w, h, pitch;
            std::vector<unsigned char> pixels;
        };
        std::vector<Placed> glyphs;
        FT_Pos pen = 0;  // 26.6
        FT_UInt previous = 0;
        for (std::size_t i = 0; i < text.size();) {
            const char32_t c = next_code_point(text, i);
            const FT_UInt glyph = FT_Get_Char_Index(face_, c);
            // Glyph 0 is the missing glyph, so neither it nor the line's start is kerned.
            if (previous && glyph && FT_HAS_KERNING(face_)) {
                FT_Vector kern{};
                if (!FT_Get_Kerning(face_, previous, glyph, FT_KERNING_DEFAULT, &kern)) pen += kern.x;
            }
            previous = glyph;
            if (FT_Load_Glyph(face_, glyph, FT_LOAD_DEFAULT | FT_LOAD_TARGET_NORMAL)) continue;
            FT_GlyphSlot slot = face_->glyph;
            // A space has no pixels and is not stored, but its advance below still moves the pen.
            if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) == 0 && slot->bitmap.width && slot->bitmap.rows &&
                slot->bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
                Placed p{static_cast<int>((pen + 32) / 64) + slot->bitmap_left, -slot->bitmap_top,
                         static_cast<int>(slot->bitmap.width), static_cast<int>(slot->bitmap.rows),
                         slot->bitmap.pitch, {}};
                const std::size_t stride = static_cast<std::size_t>(std::abs(p.pitch));
                // The next FT_Load_Glyph overwrites the slot's bitmap, so the pixels are copied
                // out.
                p.pixels.assign(slot->bitmap.buffer, slot->bitmap.buffer + stride * slot->bitmap.rows);
                glyphs.push_back(std::move(p));
            }
            pen += slot->advance.x;
        }
        line.advance = static_cast<int>((pen + 32) / 64);
        for (const Placed& g : glyphs) line.ink |= QRect(g.x, g.y, g.w, g.h);
        // Text without visible ink still returns its advance, ascent and descent, with no image.
        if (line.ink.isEmpty()) return line;
        line.coverage = QImage(line.ink.size(), QImage::Format_Alpha8);
        line.coverage.fill(0);
        for (const Placed& g : glyphs) {
            const std::size_t stride = static_cast<std::size_t>(std::abs(g.pitch));
            for (int row = 0; row < g.h; ++row) {
                // A negative pitch stores the rows bottom up.
                const unsigned char* src = g.pixels.data() + stride * static_cast<std::size_t>(g.pitch < 0 ? g.h - 1 - row : row);
                uchar* dst = line.coverage.scanLine(g.y - line.ink.top() + row) + (g.x - line.ink.left());
                // Glyph boxes can overlap, so the stronger coverage wins: 80 over 200 leaves 200.
                for (int col = 0; col < g.w; ++col) dst[col] = static_cast<uchar>(std::max<int>(dst[col], src[col]));
            }
        }
        return line;
    }

private:
    // UTF-8; a malformed byte stands for itself (the labels are our own texts).
    static char32_t next_code_point(const std::string& s, std::size_t& i) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
        const unsigned char c = b(i);
        int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
        if (extra && i + static_cast<std::size_t>(extra) >= s.size()) extra = 0;
        // The mask keeps the lead byte's payload bits. For e2 82 ac, extra is 2 and e2 & 0f gives
        // 2; the loop then makes 130 and 8364, the euro sign.
        char32_t cp = extra ? c & (0x3f >> extra) : c;
        for (int k = 1; k <= extra; ++k) {
            if ((b(i + k) & 0xc0) != 0x80) {
                // Only the lead byte is consumed, so the bytes after it are decoded in their own
                // right.
                ++i;
                return c;
            }
            cp = (cp << 6) | (b(i + k) & 0x3f);
        }
        i += 1 + static_cast<std::size_t>(extra);
        return cp;
    }

    FT_Library library_;
    FT_Face face_;
};

}  // namespace

std::unique_ptr<LabelFont> open_label_font(const std::string& family, int weight) {
    const std::optional<FaceFile> file = match(family, weight);
    if (!file) return nullptr;
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library)) return nullptr;
    FT_Face face = nullptr;
    if (FT_New_Face(library, file->path.c_str(), file->index, &face) || !FT_IS_SCALABLE(face)) {
        if (face) FT_Done_Face(face);
        FT_Done_FreeType(library);
        return nullptr;
    }
    return std::make_unique<FreeTypeLabelFont>(library, face);
}

}  // namespace quindra::platform

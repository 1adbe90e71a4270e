// The overlay's label is drawn from one face without the toolkit's font
// database (a process of its own: nothing else here measures text).
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <fstream>
#include <string>

#include "../harness/qt_test.h"
#include "quindra_win/platform/label_font.h"
#include "quindra_win/ui/recording_overlay.h"

namespace quindra {
namespace {

// The fontconfig caches of every installed font, as mapped into this process.
int font_caches_mapped() {
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find("fontconfig") != std::string::npos && line.find(".cache-") != std::string::npos) ++n;
    return n;
}

TEST(LabelFont, TheLabelIsDrawnWithoutListingTheInstalledFonts) {
    testing::qt_app();
    BarHeights heights{};
    heights.fill(0.3);
    for (double dpr : {1.0, 2.0}) {
        QImage image(int(RecordingOverlay::WIDTH * dpr), int(RecordingOverlay::HEIGHT * dpr),
                     QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(dpr);
        image.fill(Qt::transparent);
        QPainter p(&image);
        _draw_overlay(p, heights, _HEX_BLUE, true, dpr, "quindra");
        p.end();
        // White glyph pixels inside the label's ink box, none right of it.
        const OverlayLayout l = _overlay_layout(dpr, "quindra");
        int white = 0, outside = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QRgb c = image.pixel(x, y);
                if (qRed(c) < 200 || qGreen(c) < 200) continue;
                const QPointF at((x + 0.5) / dpr, (y + 0.5) / dpr);
                (l.label_box.adjusted(-1, -1, 1, 1).contains(at) ? white : outside)++;
            }
        EXPECT_GT(white, int(20 * dpr * dpr)) << dpr;
        EXPECT_EQ(outside, 0) << dpr;
    }
    EXPECT_EQ(font_caches_mapped(), 0) << "the font settings are let go once the face is found";
}

TEST(LabelFont, LinesOfTheFace) {
    auto font = platform::open_label_font("Segoe UI", 600);
    ASSERT_TRUE(font) << "fontconfig found no face on this desktop";
    const auto word = font->layout("quindra", 12);
    EXPECT_GT(word.advance, 30);
    EXPECT_GT(word.ascent, 0);
    EXPECT_GT(word.descent, 0);
    EXPECT_EQ(word.coverage.size(), word.ink.size());
    EXPECT_LT(word.ink.top(), 0) << "above the baseline";
    EXPECT_GT(word.ink.bottom(), 0) << "q descends below it";
    EXPECT_LE(word.ink.right(), word.advance + 1);
    EXPECT_GT(font->layout("quindra", 24).advance, word.advance * 3 / 2) << "twice the size, about twice as wide";
    EXPECT_GT(font->layout("quindra quindra", 12).advance, 2 * word.advance);
    const auto blank = font->layout(" ", 12);
    EXPECT_TRUE(blank.ink.isEmpty());
    EXPECT_TRUE(blank.coverage.isNull());
    EXPECT_GT(blank.advance, 0);
    EXPECT_EQ(font->layout("", 12).advance, 0);
    EXPECT_EQ(font->layout("quindra", 0).advance, 0) << "no size, no line";
    // A cut multi-byte sequence is drawn as what it is, never read past the end.
    EXPECT_GT(font->layout("ab\xc3", 12).advance, font->layout("ab", 12).advance);
}

}  // namespace
}  // namespace quindra

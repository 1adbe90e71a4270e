// The recording overlay on the offscreen platform: its maths, its drawing,
// and the show/hide scheduling through the UI loop.
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "../harness/qt_test.h"

#include "quindra_win/ui/recording_overlay.h"

using namespace quindra;

namespace {

using quindra::testing::qt_app;
using quindra::testing::spin;

// Runs the zero-delay timers that show() and hide() set.
void one_turn() {
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

class FeedbackOverlay : public ::testing::Test {
protected:
    void SetUp() override {
        qt_app();
        root = std::make_unique<QWidget>();
        overlay = std::make_unique<RecordingOverlay>(root.get());
    }
    void TearDown() override {
        overlay.reset();
        root.reset();
        one_turn();
    }
    std::unique_ptr<QWidget> root;
    std::unique_ptr<RecordingOverlay> overlay;
};

}  // namespace

TEST(FeedbackOverlayMaths, ColourToHex) {
    struct Case {
        AccentColor c;
        const char* hex;
    } cases[] = {
        {COLOR_BLUE, "#0169FC"},
        {COLOR_GREEN, "#7ADB7C"},
        {{0, 0, 0}, "#000000"},
        {{1, 1, 1}, "#FFFFFF"},
        {{0.999, 0.5, 0.0039}, "#FE7F00"},  // truncated, not rounded
    };
    for (const auto& k : cases) EXPECT_EQ(_color_to_hex(k.c), k.hex);
    EXPECT_DOUBLE_EQ(COLOR_BLUE.g, 0.4117647058823529);
    EXPECT_DOUBLE_EQ(COLOR_GREEN.b, 0.48627450980392156);
}

TEST(FeedbackOverlayMaths, PositionOnScreen) {
    EXPECT_EQ(_overlay_position(1920, 1080), QPointF(870, 986));
    EXPECT_EQ(_overlay_position(1280, 800), QPointF(550, 706));
    EXPECT_EQ(_overlay_position(1281, 800), QPointF(550, 706));  // fraction dropped
}

TEST(FeedbackOverlayMaths, BarGeometry) {
    QRectF first = _bar_rect(0, 0.5), last = _bar_rect(19, 1.0);
    EXPECT_DOUBLE_EQ(first.left(), 14);
    EXPECT_DOUBLE_EQ(first.width(), 2);
    EXPECT_DOUBLE_EQ(first.height(), 11);
    EXPECT_DOUBLE_EQ(first.top(), 6 + 5.5);
    EXPECT_NEAR(last.left(), 72, 1e-9);
    EXPECT_DOUBLE_EQ(last.top(), 6);
    EXPECT_DOUBLE_EQ(last.bottom(), 28);
    EXPECT_NEAR(_bar_rect(1, 0.3).left() - first.left(), 2 + 20.0 / 19, 1e-12);
}

TEST(FeedbackOverlayMaths, SilentLevelSettlesAtFifteenPercent) {
    BarHeights h, t;
    h.fill(0.3);
    t.fill(0.3);
    double phase = 0;
    for (int frame = 0; frame < 30; ++frame) {
        BarHeights before = h;
        phase += 0.3;
        _animation_step(h, t, phase, 0.0, [] { return 0.1; });
        for (int i = 0; i < OVERLAY_BAR_COUNT; ++i) {
            EXPECT_DOUBLE_EQ(t[i], 0.15);
            EXPECT_NEAR(h[i] - 0.15, (before[i] - 0.15) * 0.6, 1e-12);
        }
    }
    EXPECT_NEAR(h[0], 0.15, 1e-6);  // 3.3 pixels of the 22-pixel meter
}

TEST(FeedbackOverlayMaths, LoudLevelTargetsFollowTheWaveAndClamp) {
    BarHeights h{}, t{};
    h.fill(0.3);
    const double phase = 1.2;
    for (double u : {-0.1, 0.0, 0.1}) {
        for (double level : {0.4, 1.0}) {
            _animation_step(h, t, phase, level, [u] { return u; });
            for (int i = 0; i < OVERLAY_BAR_COUNT; ++i) {
                double wave = std::sin(phase + i * 0.5) * 0.5 + 0.5;
                double want = std::clamp(0.15 + level * 0.3 + wave * level * 0.5 + u * level, 0.1, 0.95);
                EXPECT_DOUBLE_EQ(t[i], want) << "bar " << i << " level " << level << " u " << u;
            }
        }
    }
    // At full level the tallest bars sit at the 0.95 ceiling.
    _animation_step(h, t, 1.2, 1.0, [] { return 0.1; });
    EXPECT_DOUBLE_EQ(*std::max_element(t.begin(), t.end()), 0.95);
}

// The bars as drawn: every edge on a whole device pixel at 1x and 2x, an
// even number of device pixels tall around the meter's middle line, 2 pixels
// wide, in order with a gap between neighbours.
TEST(FeedbackOverlayMaths, BarsOnWholeDevicePixels) {
    for (double dpr : {1.0, 2.0}) {
        for (double height : {0.1, 0.15, 0.3, 0.517, 0.95}) {
            double prev_right = -1;
            for (int i = 0; i < OVERLAY_BAR_COUNT; ++i) {
                QRectF r = _bar_pixel_rect(i, height, 31.5, dpr);
                for (double v : {r.left(), r.top(), r.width(), r.height()})
                    EXPECT_DOUBLE_EQ(v * dpr, std::round(v * dpr)) << "bar " << i << " dpr " << dpr;
                EXPECT_DOUBLE_EQ(r.width(), 2);
                EXPECT_EQ(int(std::lround(r.height() * dpr)) % 2, 0);
                EXPECT_DOUBLE_EQ(r.center().y(), 17);
                EXPECT_NEAR(r.height(), 22 * height, 1.0 / dpr + 1e-9);
                EXPECT_NEAR(r.left(), 31.5 + _bar_rect(i, height).left() - 14, 1.0 + 1e-9);
                if (i > 0) EXPECT_DOUBLE_EQ(r.left() - prev_right, 1.0) << "one even gap";
                prev_right = r.right();
            }
        }
    }
}

// The meter and the label are centred in the pill as one block, and the
// label's ink lies inside the pill's straight middle part (nothing clipped).
TEST(FeedbackOverlayMaths, ContentCentredAndLabelInside) {
    qt_app();
    for (double dpr : {1.0, 2.0}) {
        OverlayLayout l = _overlay_layout(dpr);
        EXPECT_DOUBLE_EQ(l.label_x - l.meter_x, 70);  // meter 60 wide, then 10
        double left = l.meter_x, right = RecordingOverlay::WIDTH - l.label_box.right();
        EXPECT_LE(std::abs(left - right), 3) << "left " << left << " right " << right;
        EXPECT_TRUE(QRectF(17, 3, 146, 28).contains(l.label_box)) << "dpr " << dpr;
        EXPECT_NEAR(l.label_box.center().y(), 17, 2.5);
    }
}

// Near a recording's limit the label tells the time left; the longest such
// label still fits the pill's straight middle part.
TEST(FeedbackOverlayMaths, TimeLeftLabel) {
    qt_app();
    const std::pair<int, const char*> cases[] = {
        {-1, "quindra"}, {0, "0:00 left"}, {9, "0:09 left"}, {59, "0:59 left"}, {60, "1:00 left"}, {125, "2:05 left"}};
    for (auto [seconds, text] : cases) EXPECT_EQ(_overlay_label(seconds), text) << seconds;
    for (double dpr : {1.0, 2.0}) {
        OverlayLayout l = _overlay_layout(dpr, _overlay_label(60));
        EXPECT_TRUE(QRectF(17, 3, 146, 28).contains(l.label_box)) << "dpr " << dpr;
    }
}

// A recording that lost its microphone says so in the pill, within its
// straight middle part, until the next recording shows it afresh.
TEST_F(FeedbackOverlay, MicrophoneLostLabelFitsAndLastsUntilTheNextShow) {
    for (double dpr : {1.0, 2.0}) {
        OverlayLayout l = _overlay_layout(dpr, MIC_LOST_LABEL);
        EXPECT_TRUE(QRectF(17, 3, 146, 28).contains(l.label_box)) << "dpr " << dpr;
    }
    overlay->show();
    overlay->update_audio_level(0.8);
    overlay->set_seconds_left(30);
    overlay->set_microphone_lost();
    EXPECT_EQ(overlay->_label_now(), MIC_LOST_LABEL);
    EXPECT_DOUBLE_EQ(overlay->_audio_level_now(), 0.0) << "the bars fall still";
    overlay->hide();
    overlay->show();
    EXPECT_EQ(overlay->_label_now(), "quindra");
    overlay->hide();
}

TEST(FeedbackOverlayMaths, DrawingColoursAtPixels) {
    qt_app();
    BarHeights h;
    h.fill(0.3);
    const OverlayLayout l = _overlay_layout(1.0);
    const int bar0 = int(l.meter_x) + 1, bar19 = int(std::round(_bar_pixel_rect(19, 0.3, l.meter_x, 1).left()));
    for (auto [hex, rgb] : {std::pair{"#0169FC", QColor(0x01, 0x69, 0xFC)}, std::pair{"#7ADB7C", QColor(0x7A, 0xDB, 0x7C)}}) {
        QImage img(RecordingOverlay::WIDTH, RecordingOverlay::HEIGHT, QImage::Format_ARGB32);
        img.fill(Qt::red);
        {
            QPainter p(&img);
            _draw_overlay(p, h, hex, true, 1.0);
        }
        auto at = [&](int x, int y) { return img.pixelColor(x, y); };
        auto faded = [](QColor c) {
            c.setAlpha(OVERLAY_ALPHA);
            return c;
        };
        // Transparent corners: the window is a pill, not a rectangle.
        for (QPoint corner : {QPoint(0, 0), QPoint(179, 0), QPoint(0, 33), QPoint(179, 33), QPoint(2, 2)})
            EXPECT_EQ(at(corner.x(), corner.y()).alpha(), 0) << corner.x() << "," << corner.y();
        EXPECT_EQ(at(bar0, 17), faded(rgb));   // first bar
        EXPECT_EQ(at(bar19, 17), faded(rgb));  // last bar
        EXPECT_EQ(at(bar0, 10), faded(QColor(0x0D, 0x0D, 0x0D)));  // above the 0.3 bar
        EXPECT_EQ(at(8, 17), faded(QColor(0x0D, 0x0D, 0x0D)));     // inside the left cap
        EXPECT_EQ(at(90, 0), faded(QColor(0x33, 0x33, 0x33)));   // top edge
        EXPECT_EQ(at(90, 33), faded(QColor(0x33, 0x33, 0x33)));  // bottom edge
        // The label is white, at full opacity.
        int white = 0;
        QRect box = l.label_box.toAlignedRect();
        for (int x = box.left(); x <= box.right(); ++x)
            for (int y = box.top(); y <= box.bottom(); ++y) white += at(x, y) == QColor(255, 255, 255);
        EXPECT_GT(white, 20);
        // Nothing bright outside the meter and the label.
        for (int x = 0; x < 180; ++x)
            for (int y = 0; y < 34; ++y)
                if (!box.adjusted(-1, -1, 1, 1).contains(x, y) && x > int(l.meter_x) + 62)
                    EXPECT_LT(qGray(img.pixel(x, y)), 90) << x << "," << y;

        // Opaque drawing (for a shape mask): the whole rectangle is painted.
        img.fill(Qt::red);
        {
            QPainter p(&img);
            _draw_overlay(p, h, hex, false, 1.0);
        }
        EXPECT_EQ(at(0, 0), QColor(0x0D, 0x0D, 0x0D));
        EXPECT_EQ(at(bar0, 17), rgb);
    }
}

TEST_F(FeedbackOverlay, LevelIsClamped) {
    struct {
        double in, out;
    } cases[] = {{1.7, 1.0}, {-0.2, 0.0}, {0.42, 0.42}, {1.0, 1.0}, {NAN, 0.0}};
    for (auto k : cases) {
        overlay->update_audio_level(k.in);
        EXPECT_DOUBLE_EQ(overlay->_audio_level_now(), k.out) << k.in;
    }
}

TEST_F(FeedbackOverlay, ShowBuildsAClickThroughWindowThatAnimates) {
    overlay->show();
    EXPECT_EQ(overlay->_window(), nullptr) << "built only when the loop runs";
    EXPECT_FALSE(overlay->is_visible());
    one_turn();
    QWidget* w = overlay->_window();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(overlay->is_visible());
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(overlay->_color_now(), "#0169FC");
    QSize screen = QGuiApplication::primaryScreen()->size();
    EXPECT_EQ(w->geometry(), QRect(_overlay_position(screen.width(), screen.height()).toPoint(), QSize(180, 34)));
    Qt::WindowFlags f = w->windowHandle()->flags();
    EXPECT_TRUE(f & Qt::WindowTransparentForInput);
    EXPECT_TRUE(f & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(f & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(f & Qt::FramelessWindowHint);
    EXPECT_EQ((f & Qt::WindowType_Mask), Qt::Tool);
    // The pill carries the 200/255 in its own pixels where it can (the label
    // stays fully white), else the whole window is faded.
    if (overlay->_translucent_now())
        EXPECT_TRUE(w->testAttribute(Qt::WA_TranslucentBackground));
    else
        EXPECT_NEAR(w->windowHandle()->opacity(), 200.0 / 255.0, 1e-3);
    // (Focus is checked on a real X server: the offscreen platform activates every window.)

    // The animation runs about every 33 ms: at level 0 the bars sink from 0.3.
    overlay->update_audio_level(0.0);
    spin(250);
    for (double h : overlay->_bar_heights_now()) EXPECT_LT(h, 0.2);

    overlay->hide();
    EXPECT_TRUE(overlay->is_visible()) << "teardown waits for the loop";
    one_turn();
    EXPECT_EQ(overlay->_window(), nullptr);
    EXPECT_FALSE(overlay->is_visible());
}

TEST_F(FeedbackOverlay, RequestsInOneTurnEndInTheLastState) {
    // show then hide before the loop ran: no window at all.
    overlay->show();
    overlay->hide();
    one_turn();
    EXPECT_EQ(overlay->_window(), nullptr);
    EXPECT_FALSE(overlay->is_visible());
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->isVisible() && w->windowTitle() == "quindra");

    // hide while hidden does nothing.
    overlay->hide();
    one_turn();
    EXPECT_EQ(overlay->_window(), nullptr);

    // A visible blue overlay stays blue when asked again in green.
    overlay->show();
    one_turn();
    ASSERT_NE(overlay->_window(), nullptr);
    QWidget* first = overlay->_window();
    overlay->show(COLOR_GREEN, "icon_green.png");
    one_turn();
    EXPECT_EQ(overlay->_window(), first);
    EXPECT_EQ(overlay->_color_now(), "#0169FC");

    // hide then show before the teardown ran: a fresh window, in green.
    overlay->hide();
    overlay->show(COLOR_GREEN);
    one_turn();
    ASSERT_NE(overlay->_window(), nullptr);
    EXPECT_TRUE(overlay->is_visible());
    EXPECT_EQ(overlay->_color_now(), "#7ADB7C");
}

TEST_F(FeedbackOverlay, LevelFromAnotherThread) {
    overlay->show();
    one_turn();
    std::thread audio([&] {
        for (int i = 0; i < 1000; ++i) {
            overlay->update_audio_level(i % 2 ? 2.0 : 0.5);
            (void)overlay->is_visible();
        }
        overlay->update_audio_level(1.0);
    });
    audio.join();
    spin(150);
    EXPECT_DOUBLE_EQ(overlay->_audio_level_now(), 1.0);
    double tallest = 0;
    for (double h : overlay->_bar_heights_now()) tallest = std::max(tallest, h);
    EXPECT_GT(tallest, 0.5);
}

TEST_F(FeedbackOverlay, DestroyedWithRequestsPending) {
    overlay->show();
    overlay.reset();  // the queued creation must not touch a dead overlay
    one_turn();
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->isVisible() && w->windowTitle() == "quindra");
}

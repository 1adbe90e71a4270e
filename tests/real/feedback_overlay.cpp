// The recording overlay on a real X server with a compositor (run under
// tests/harness/desktop): where it sits, what it looks like on screen, that
// clicks go through it and that the focused window keeps the focus.
#include <QApplication>
#include <QMouseEvent>
#include <QPalette>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "../harness/qt_test.h"

#include "quindra_win/ui/recording_overlay.h"

// Last: Xlib's macros (None, Bool, Status) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

using namespace quindra;

namespace {

using quindra::testing::qt_app;
using quindra::testing::spin;

// The window under the overlay: plain white, filling the screen; it counts
// the mouse presses it gets.
class UnderWindow : public QWidget {
public:
    UnderWindow() {
        setAutoFillBackground(true);
        QPalette p = palette();
        p.setColor(QPalette::Window, Qt::white);
        setPalette(p);
        setWindowTitle("below");
    }
    std::atomic<int> presses{0};
    QPoint last;

protected:
    void mousePressEvent(QMouseEvent* e) override {
        presses++;
        last = e->globalPosition().toPoint();
    }
};

struct Rgb {
    int r, g, b;
};

// A second connection of our own for screenshots, focus and XTest.
class XProbe {
public:
    XProbe() : d(XOpenDisplay(nullptr)) {}
    ~XProbe() {
        if (d) XCloseDisplay(d);
    }
    Rgb pixel(int x, int y) {
        XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!img) return {-1, -1, -1};
        unsigned long p = XGetPixel(img, 0, 0);
        XDestroyImage(img);
        return {int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF)};
    }
    Window focus() {
        Window w;
        int revert;
        XGetInputFocus(d, &w, &revert);
        return w;
    }
    void click(int x, int y) {
        XTestFakeMotionEvent(d, -1, x, y, 0);
        XTestFakeButtonEvent(d, 1, True, 0);
        XTestFakeButtonEvent(d, 1, False, 0);
        XSync(d, False);
    }
    Display* d;
};

// What the compositor shows for `fg` drawn at 200/255 over `bg`.
Rgb blend(Rgb fg, Rgb bg) {
    auto c = [](int f, int b) { return int(std::lround((f * 200 + b * 55) / 255.0)); };
    return {c(fg.r, bg.r), c(fg.g, bg.g), c(fg.b, bg.b)};
}

::testing::AssertionResult near(Rgb got, Rgb want, int tol = 4) {
    if (std::abs(got.r - want.r) <= tol && std::abs(got.g - want.g) <= tol && std::abs(got.b - want.b) <= tol)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got (" << got.r << "," << got.g << "," << got.b << ") want ("
                                         << want.r << "," << want.g << "," << want.b << ")";
}

// Waits until the pixel is close to `want` (the compositor repaints a little later).
bool settles(XProbe& s, int x, int y, Rgb want, int ms = 2000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (near(s.pixel(x, y), want)) return true;
        spin(20);
    }
    return false;
}

const Rgb WHITE{255, 255, 255}, BG{0x0D, 0x0D, 0x0D}, BORDER{0x33, 0x33, 0x33}, BLUE{0x01, 0x69, 0xFC}, GREEN{0x7A, 0xDB, 0x7C};
constexpr int X0 = 550, Y0 = 706;  // (1280 - 180) / 2, 800 - 94
constexpr int BG_X = 12;            // inside the left cap, before the meter

// Columns of the first and the last bar as drawn (the content is centred).
int bar_x(int i) {
    return int(std::lround(_bar_pixel_rect(i, 0.15, _overlay_layout(1.0).meter_x, 1.0).left()));
}

class FeedbackRealOverlay : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/harness/desktop";
        qt_app();
        ASSERT_NE(screen.d, nullptr);
        below = std::make_unique<UnderWindow>();
        below->setGeometry(0, 0, 1280, 800);
        below->show();
        below->activateWindow();
        below->raise();
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end && !(below->isActiveWindow() && near(screen.pixel(640, 720), WHITE)))
            spin(20);
        ASSERT_TRUE(below->isActiveWindow());
        root = std::make_unique<QWidget>();
        overlay = std::make_unique<RecordingOverlay>(root.get());
    }
    void TearDown() override {
        overlay.reset();
        root.reset();
        below.reset();
        spin(50);
    }
    XProbe screen;
    std::unique_ptr<UnderWindow> below;
    std::unique_ptr<QWidget> root;
    std::unique_ptr<RecordingOverlay> overlay;
};

}  // namespace

TEST_F(FeedbackRealOverlay, DrawnAtItsPlaceInTheAccentColourAt200Of255) {
    Window focused = screen.focus();
    overlay->update_audio_level(0.0);
    overlay->show();
    spin(50);
    ASSERT_TRUE(overlay->is_visible());
    EXPECT_EQ(overlay->_window()->geometry(), QRect(X0, Y0, 180, 34));

    // Background over the white window below: #0D0D0D at 200/255.
    ASSERT_TRUE(settles(screen, X0 + BG_X, Y0 + 17, blend(BG, WHITE))) << "is xcompmgr running?";
    // Bars (the first and the last) in blue, seen through the same opacity.
    spin(400);  // the bars settle at 0.15 of the meter: rows 15..18 around the middle
    EXPECT_TRUE(near(screen.pixel(X0 + bar_x(0), Y0 + 17), blend(BLUE, WHITE)));
    EXPECT_TRUE(near(screen.pixel(X0 + bar_x(19) + 1, Y0 + 17), blend(BLUE, WHITE)));
    EXPECT_TRUE(near(screen.pixel(X0 + bar_x(0), Y0 + 8), blend(BG, WHITE)));
    // The window's edges: white just outside, the pill's outline just inside.
    EXPECT_TRUE(near(screen.pixel(X0 - 1, Y0 + 17), WHITE));
    EXPECT_TRUE(near(screen.pixel(X0 + 180, Y0 + 17), WHITE));
    EXPECT_TRUE(near(screen.pixel(X0 + 90, Y0 - 1), WHITE));
    EXPECT_TRUE(near(screen.pixel(X0 + 90, Y0 + 34), WHITE));
    EXPECT_TRUE(near(screen.pixel(X0, Y0 + 17), blend(BORDER, WHITE), 30));
    EXPECT_TRUE(near(screen.pixel(X0 + 179, Y0 + 17), blend(BORDER, WHITE), 30));
    EXPECT_EQ(screen.focus(), focused) << "showing the overlay takes no focus";
    EXPECT_TRUE(below->isActiveWindow());

    overlay->hide();
    EXPECT_TRUE(settles(screen, X0 + BG_X, Y0 + 17, WHITE));
    EXPECT_EQ(screen.focus(), focused);

    overlay->show(COLOR_GREEN, "icon_green.png");
    spin(50);
    ASSERT_TRUE(settles(screen, X0 + BG_X, Y0 + 17, blend(BG, WHITE)));
    spin(400);
    EXPECT_TRUE(near(screen.pixel(X0 + bar_x(0), Y0 + 17), blend(GREEN, WHITE)));
    EXPECT_TRUE(near(screen.pixel(X0 + bar_x(19) + 1, Y0 + 17), blend(GREEN, WHITE)));
    overlay->hide();
    spin(50);
    EXPECT_EQ(screen.focus(), focused);
}

TEST_F(FeedbackRealOverlay, ClicksReachTheWindowBelow) {
    overlay->show();
    spin(50);
    ASSERT_TRUE(settles(screen, X0 + BG_X, Y0 + 17, blend(BG, WHITE)));
    int before = below->presses;
    screen.click(X0 + 100, Y0 + 17);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (below->presses == before && std::chrono::steady_clock::now() < end) spin(10);
    EXPECT_EQ(below->presses, before + 1);
    EXPECT_EQ(below->last, QPoint(X0 + 100, Y0 + 17));
    EXPECT_TRUE(overlay->is_visible());
    EXPECT_TRUE(below->isActiveWindow());
}

TEST_F(FeedbackRealOverlay, ShowThenHideInOneTurnLeavesNothingOnScreen) {
    overlay->show();
    overlay->hide();
    spin(300);
    EXPECT_FALSE(overlay->is_visible());
    EXPECT_TRUE(near(screen.pixel(X0 + BG_X, Y0 + 17), WHITE));
    EXPECT_TRUE(near(screen.pixel(X0 + bar_x(0), Y0 + 17), WHITE));
}

// How the overlay and the dialogs look on a real X server (run under
// tests/harness/desktop), checked on the pixels the X server holds: the pill's
// transparent corners, meter bars on whole device pixels, a white label, text
// that fits its widget, Quindra's icon in _NET_WM_ICON, no maximise button on
// fixed boxes, boxes and dialogs centred alike. ctest runs it at 1x and 2x
// (QT_SCALE_FACTOR=2), with and without a compositor. With
// QUINDRA_SCREENSHOT_DIR set, every surface is also saved there as a PNG.
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../harness/qt_test.h"

#include "quindra_win/platform/desktop_texts.h"
#include "quindra_win/platform/window.h"
#include "quindra_win/ui/dialogs.h"
#include "quindra_win/ui/icons.h"
#include "quindra_win/ui/recording_overlay.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace quindra;
using quindra::testing::qt_app;
using quindra::testing::spin;

namespace {

const std::filesystem::path ASSETS = QUINDRA_ASSETS_SRC;
const QColor DESK(0x80, 0x80, 0x80);  // the window under the overlay

std::string mode_name() {
    double dpr = QGuiApplication::primaryScreen()->devicePixelRatio();
    return std::string(platform::compositing_active() ? "" : "-no-compositor") + (dpr > 1.5 ? "-2x" : "");
}

// The X server's pixels of a rectangle in device pixels.
QImage grab(int x, int y, int w, int h) {
    Display* d = XOpenDisplay(nullptr);
    QImage out(w, h, QImage::Format_RGB32);
    XImage* img = d ? XGetImage(d, DefaultRootWindow(d), x, y, w, h, AllPlanes, ZPixmap) : nullptr;
    if (img) {
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) out.setPixel(i, j, 0xFF000000u | (XGetPixel(img, i, j) & 0xFFFFFF));
        XDestroyImage(img);
    }
    if (d) XCloseDisplay(d);
    return out;
}

void save(const QImage& img, const std::string& name) {
    const char* dir = std::getenv("QUINDRA_SCREENSHOT_DIR");
    if (!dir || !*dir) return;
    QDir().mkpath(dir);
    img.save(QString::fromStdString(std::string(dir) + "/" + name + mode_name() + ".png"), "PNG");
}

QColor blend(QColor fg, QColor bg, int alpha) {
    auto c = [alpha](int f, int b) { return int(std::lround((f * alpha + b * (255 - alpha)) / 255.0)); };
    return QColor(c(fg.red(), bg.red()), c(fg.green(), bg.green()), c(fg.blue(), bg.blue()));
}

bool near(QColor a, QColor b, int tol = 3) {
    return std::abs(a.red() - b.red()) <= tol && std::abs(a.green() - b.green()) <= tol &&
           std::abs(a.blue() - b.blue()) <= tol;
}

std::string str(QColor c) { return c.name().toStdString(); }

// Sizes (w x h) of the images in a window's _NET_WM_ICON.
std::vector<QSize> wm_icon_sizes(unsigned long window) {
    std::vector<QSize> sizes;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return sizes;
    Atom prop = XInternAtom(d, "_NET_WM_ICON", False), type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, window, prop, 0, 1 << 22, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            Success &&
        data && format == 32) {
        auto* v = reinterpret_cast<unsigned long*>(data);  // 32-bit items arrive as longs
        for (unsigned long i = 0; i + 2 <= n;) {
            unsigned long w = v[i], h = v[i + 1];
            if (w == 0 || h == 0 || i + 2 + w * h > n) break;
            sizes.emplace_back(int(w), int(h));
            i += 2 + w * h;
        }
    }
    if (data) XFree(data);
    XCloseDisplay(d);
    return sizes;
}

// The MWM functions a window offers (-1 when it sets none).
long mwm_functions(unsigned long window) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return -1;
    Atom prop = XInternAtom(d, "_MOTIF_WM_HINTS", False), type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    long out = -1;
    if (XGetWindowProperty(d, window, prop, 0, 5, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
            Success &&
        data && n >= 2) {
        auto* v = reinterpret_cast<unsigned long*>(data);
        if (v[0] & 1) out = long(v[1]);  // MWM_HINTS_FUNCTIONS
    }
    if (data) XFree(data);
    XCloseDisplay(d);
    return out;
}

// The names in the window manager's _NET_WM_ALLOWED_ACTIONS of a window.
std::string allowed_actions(unsigned long window) {
    std::string out;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return out;
    Atom prop = XInternAtom(d, "_NET_WM_ALLOWED_ACTIONS", False), type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, window, prop, 0, 64, False, XA_ATOM, &type, &format, &n, &after, &data) == Success &&
        data) {
        auto* atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < n; ++i) {
            char* name = XGetAtomName(d, atoms[i]);
            if (name) {
                out += std::string(name) + " ";
                XFree(name);
            }
        }
    }
    if (data) XFree(data);
    XCloseDisplay(d);
    return out;
}

class Looks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/harness/desktop";
        qt_app();
        install_app_icon(ASSETS);
        if (const char* want = std::getenv("QUINDRA_EXPECT_COMPOSITOR")) {
            bool on = std::string(want) == "1";
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (platform::compositing_active() != on && std::chrono::steady_clock::now() < end) spin(50);
            ASSERT_EQ(platform::compositing_active(), on);
        }
        screen = QGuiApplication::primaryScreen();
        dpr = screen->devicePixelRatio();
    }
    QScreen* screen = nullptr;
    double dpr = 1;
};

}  // namespace

TEST_F(Looks, OverlayIsACrispPill) {
    QWidget below;
    below.setAutoFillBackground(true);
    QPalette pal = below.palette();
    pal.setColor(QPalette::Window, DESK);
    below.setPalette(pal);
    below.setGeometry(screen->geometry());
    below.show();
    spin(500);

    QWidget root;
    RecordingOverlay overlay(&root);
    overlay.update_audio_level(0.0);
    overlay.show();
    spin(50);
    ASSERT_TRUE(overlay.is_visible());
    const bool argb = platform::compositing_active();
    EXPECT_EQ(overlay._translucent_now(), argb);
    spin(900);  // the bars settle at 0.15 of the meter; the compositor has repainted

    QRect g = overlay._window()->geometry();
    const int X = int(std::lround(g.x() * dpr)), Y = int(std::lround(g.y() * dpr));
    const int W = int(std::lround(180 * dpr)), H = int(std::lround(34 * dpr));
    QImage shot = grab(X - 8, Y - 8, W + 16, H + 16);
    save(shot, "overlay");
    auto px = [&](double x, double y) { return shot.pixelColor(int(x) + 8, int(y) + 8); };
    const int a = argb ? OVERLAY_ALPHA : 255;
    const QColor bg = blend(QColor(_HEX_BG), DESK, a), blue = blend(QColor(_HEX_BLUE), DESK, a);

    // Corners show the desk: a pill, not a rectangle.
    for (QPoint c : {QPoint(0, 0), QPoint(W - 1, 0), QPoint(0, H - 1), QPoint(W - 1, H - 1), QPoint(int(3 * dpr), int(3 * dpr))})
        EXPECT_TRUE(near(px(c.x(), c.y()), DESK)) << "corner " << c.x() << "," << c.y() << " " << str(px(c.x(), c.y()));
    EXPECT_TRUE(near(px(8 * dpr, H / 2), bg)) << str(px(8 * dpr, H / 2));
    EXPECT_TRUE(near(px(W / 2, 4 * dpr), bg)) << str(px(W / 2, 4 * dpr));

    // Every bar: its device columns exactly in the accent colour over its
    // rows, the columns beside it and the rows above and below in the
    // background: no half-covered pixels.
    const OverlayLayout l = _overlay_layout(dpr);
    const double h = overlay._bar_heights_now()[0];
    for (int i = 0; i < OVERLAY_BAR_COUNT; ++i) {
        QRectF r = _bar_pixel_rect(i, overlay._bar_heights_now()[i], l.meter_x, dpr);
        int x0 = int(std::lround(r.left() * dpr)), x1 = int(std::lround(r.right() * dpr));
        int y0 = int(std::lround(r.top() * dpr)), y1 = int(std::lround(r.bottom() * dpr));
        for (int x = x0; x < x1; ++x)
            for (int y = y0; y < y1; ++y) EXPECT_TRUE(near(px(x, y), blue)) << "bar " << i << " at " << x << "," << y << " " << str(px(x, y));
        EXPECT_TRUE(near(px(x0 - 1, H / 2), bg)) << "left of bar " << i << " " << str(px(x0 - 1, H / 2));
        EXPECT_TRUE(near(px(x1, H / 2), bg)) << "right of bar " << i << " " << str(px(x1, H / 2));
        EXPECT_TRUE(near(px(x0, y0 - 1), bg)) << "above bar " << i;
        EXPECT_TRUE(near(px(x0, y1), bg)) << "below bar " << i;
    }
    EXPECT_NEAR(h, 0.15, 0.02);

    // The label: pure white pixels, all its ink inside its box, the box
    // inside the pill; the content centred.
    QRect box(int(std::floor(l.label_box.left() * dpr)) - 1, int(std::floor(l.label_box.top() * dpr)) - 1,
              int(std::ceil(l.label_box.width() * dpr)) + 3, int(std::ceil(l.label_box.height() * dpr)) + 3);
    int white = 0, stray = 0;
    for (int x = 0; x < W; ++x)
        for (int y = 0; y < H; ++y) {
            QColor c = px(x, y);
            bool bright = c.lightness() > 160 && std::abs(c.red() - c.blue()) < 30;
            if (box.contains(x, y)) white += c.red() >= 250 && c.green() >= 250 && c.blue() >= 250;
            else if (bright) ++stray;
        }
    EXPECT_GT(white, 15 * dpr * dpr) << "the label reads white";
    EXPECT_EQ(stray, 0) << "label ink outside its box (clipped or misplaced text)";
    EXPECT_TRUE(QRectF(17, 2, 146, 30).contains(l.label_box));
    EXPECT_LE(std::abs(l.meter_x - (180 - l.label_box.right())), 3);
    overlay.hide();
    spin(100);
}

namespace {

// Opens a dialog with `open` and, once its window `title` is on screen,
// runs `check` on it and closes it.
void with_window(const QString& title, std::function<void()> open, std::function<void(QWidget*)> check) {
    bool done = false;
    QTimer poll;
    auto start = std::chrono::steady_clock::now();
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible() || w->windowTitle() != title || done) continue;
            if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(700)) return;  // mapped, framed, drawn
            done = true;
            poll.stop();
            check(w);
            w->close();
            return;
        }
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(8)) {
            ADD_FAILURE() << "no window " << title.toStdString();
            poll.stop();
        }
    });
    poll.start(20);
    open();
    EXPECT_TRUE(done) << title.toStdString();
}

// No text is cut: every label's, button's and field's text fits inside the
// widget, and every widget inside the window.
void texts_fit(QWidget* w) {
    for (QLabel* l : w->findChildren<QLabel*>()) {
        if (!l->isVisible() || l->text().isEmpty()) continue;
        QRect need = l->fontMetrics().boundingRect(l->contentsRect(), int(l->alignment()) | (l->wordWrap() ? int(Qt::TextWordWrap) : 0), l->text());
        EXPECT_TRUE(l->contentsRect().contains(need)) << "label '" << l->text().toStdString() << "' needs "
                                                      << need.width() << "x" << need.height() << ", has "
                                                      << l->contentsRect().width() << "x" << l->contentsRect().height();
        EXPECT_TRUE(w->rect().contains(QRect(l->mapTo(w, QPoint(0, 0)), l->size()))) << l->text().toStdString();
    }
    for (QPushButton* b : w->findChildren<QPushButton*>()) {
        if (!b->isVisible()) continue;
        int need = b->fontMetrics().horizontalAdvance(b->text()) + 24 + (b->icon().isNull() ? 0 : b->iconSize().width() + 4);
        EXPECT_GE(b->width(), need) << "button '" << b->text().toStdString() << "'";
        EXPECT_GE(b->height(), b->fontMetrics().height() + 10) << "button '" << b->text().toStdString() << "'";
        EXPECT_TRUE(w->rect().contains(QRect(b->mapTo(w, QPoint(0, 0)), b->size()))) << b->text().toStdString();
    }
}

void window_basics(QWidget* w, QScreen* screen) {
    unsigned long id = w->winId();
    auto sizes = wm_icon_sizes(id);
    // The drawn sizes, in device pixels (Qt doubles them at 2x).
    const int k = int(std::lround(screen->devicePixelRatio()));
    bool has16 = false, has32 = false;
    for (QSize s : sizes) {
        has16 |= s == QSize(16 * k, 16 * k);
        has32 |= s == QSize(32 * k, 32 * k);
    }
    std::string listed;
    for (QSize s : sizes) listed += std::to_string(s.width()) + "x" + std::to_string(s.height()) + " ";
    EXPECT_TRUE(has16 && has32) << w->windowTitle().toStdString() << ": Quindra's icon in _NET_WM_ICON: " << listed;
    // The window manager's own word: it offers no maximise for the window.
    std::string actions = allowed_actions(id);
    EXPECT_EQ(actions.find("MAXIMIZE"), std::string::npos) << w->windowTitle().toStdString() << ": " << actions;
    long f = mwm_functions(id);
    ASSERT_NE(f, -1) << w->windowTitle().toStdString() << " sets no window functions";
    EXPECT_FALSE(f & 1) << "not 'all functions'";
    EXPECT_FALSE(f & 0x10) << w->windowTitle().toStdString() << " offers maximise";
    EXPECT_TRUE(f & 0x20) << w->windowTitle().toStdString() << " can be closed";
    // Centred as one rule for message boxes and dialogs: the window itself
    // (not its frame) in the middle of the screen.
    QRect s = screen->geometry(), g = w->geometry();
    EXPECT_LE(std::abs((g.top() + g.height() / 2) - (s.top() + s.height() / 2)), 1) << w->windowTitle().toStdString();
    EXPECT_LE(std::abs((g.left() + g.width() / 2) - (s.left() + s.width() / 2)), 1) << w->windowTitle().toStdString();
    texts_fit(w);
}

QImage shot_of(QWidget* w, double dpr) {
    QRect f = w->frameGeometry();
    return grab(int(f.x() * dpr), int(f.y() * dpr), int(f.width() * dpr), int(f.height() * dpr));
}

}  // namespace

TEST_F(Looks, DialogsAreTidy) {
    QWidget root;
    std::vector<int> tops;  // client tops of same-height windows
    with_window("Groq API Key",
                [&] { show_text_input_dialog("Groq API Key", "Paste your Groq API key (gsk_...).\nGet a free key at https://console.groq.com/keys.", "", "Save", &root); },
                [&](QWidget* w) {
                    window_basics(w, screen);
                    // Label and field share one left edge.
                    auto* label = w->findChild<QLabel*>("prompt");
                    auto* entry = w->findChild<QLineEdit*>("entry");
                    ASSERT_TRUE(label && entry);
                    EXPECT_EQ(label->geometry().left() + label->contentsRect().left(), entry->geometry().left());
                    EXPECT_EQ(w->width() - entry->geometry().right() - 1, entry->geometry().left()) << "even margins";
                    save(shot_of(w, dpr), "key-dialog");
                });
    with_window("Add Snippet - Trigger", [&] { show_add_snippet_dialog(&root); },
                [&](QWidget* w) {
                    window_basics(w, screen);
                    save(shot_of(w, dpr), "snippet-trigger");
                });
    with_window("Microphone Setup",
                [&] { show_alert("Microphone Setup", platform::microphone_setup_text(), &root); },
                [&](QWidget* w) {
                    window_basics(w, screen);
                    save(shot_of(w, dpr), "first-run-microphone");
                });
    with_window("Delete Snippet", [&] { show_delete_confirmation("<b>my</b> email", &root); },
                [&](QWidget* w) {
                    window_basics(w, screen);
                    save(shot_of(w, dpr), "delete-confirmation");
                });
    // The vocabulary opened from a Recent result: the result to pick from
    // above the two lists.
    const Vocabulary words{{"Cyrille", "Kubernetes", "Vineela"}, {{"vanilla", "Vineela"}, {"chat gee pee tee", "ChatGPT"}}};
    with_window("Vocabulary", [&] { show_vocabulary_dialog(words, "Deploy it with and eight n on the cube cluster.", &root); },
                [&](QWidget* w) {
                    window_basics(w, screen);
                    auto* pick = w->findChild<QPlainTextEdit*>("pick");
                    auto* list = w->findChild<QPlainTextEdit*>("words");
                    auto* pairs = w->findChild<QPlainTextEdit*>("replacements");
                    ASSERT_TRUE(pick && list && pairs);
                    // One left edge for the fields, and room for a few lines in each list.
                    EXPECT_EQ(pick->geometry().left(), list->geometry().left());
                    EXPECT_EQ(list->geometry().left(), pairs->geometry().left());
                    EXPECT_EQ(list->geometry().width(), pairs->geometry().width());
                    EXPECT_GE(list->height(), 3 * list->fontMetrics().lineSpacing());
                    EXPECT_GE(pairs->height(), 2 * pairs->fontMetrics().lineSpacing());
                    save(shot_of(w, dpr), "vocabulary-dialog");
                });
}

// The content step comes after a trigger; both through the keyboard.
TEST_F(Looks, SnippetContentDialog) {
    QWidget root;
    bool checked = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible()) continue;
            if (w->windowTitle() == "Add Snippet - Trigger") {
                auto* e = w->findChild<QLineEdit*>("entry");
                if (e && e->text().isEmpty()) {
                    e->setText("my email");
                    QTimer::singleShot(300, w, [w] { w->findChild<QPushButton*>("ok")->click(); });
                }
            } else if (w->windowTitle() == "Add Snippet - Content" && !checked) {
                auto* f = w->findChild<QPlainTextEdit*>("content");
                if (f && f->document()->isEmpty()) {
                    f->setPlainText("jane.doe@example.com\nPhone: +1 555 0100 and a rather long line that should wrap at a word boundary");
                    QTimer::singleShot(700, w, [&, w] {
                        window_basics(w, screen);
                        save(shot_of(w, dpr), "snippet-content");
                        checked = true;
                        w->close();
                    });
                }
            }
        }
    });
    poll.start(20);
    EXPECT_EQ(show_add_snippet_dialog(&root), std::nullopt);
    EXPECT_TRUE(checked);
}

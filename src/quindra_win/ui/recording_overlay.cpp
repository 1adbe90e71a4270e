#include "quindra_win/ui/recording_overlay.h"

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPen>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "quindra_win/platform/window.h"
#include "quindra_win/utils/guard.h"

namespace quindra {

namespace {

constexpr double METER_X = 14;
constexpr double METER_WIDTH = 60;
constexpr double METER_TOP = 6;
constexpr double METER_HEIGHT = RecordingOverlay::HEIGHT - 12;  // 22
constexpr double BAR_WIDTH = 2;
constexpr double BAR_GAP = (METER_WIDTH - OVERLAY_BAR_COUNT * BAR_WIDTH) / (OVERLAY_BAR_COUNT - 1);
constexpr int FRAME_MS = 33;
constexpr double OPACITY = 200.0 / 255.0;
constexpr double START_HEIGHT = 0.3;

int channel(double v) {
    int c = static_cast<int>(v * 255.0);  // truncates toward zero
    return std::clamp(c, 0, 255);
}

// The overlay's window: it draws itself through `paint` and never takes input.
class OverlayWindow : public QWidget {
public:
    OverlayWindow(QWidget* parent, std::function<void(QPainter&)> paint)
        : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                              Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput |
                              Qt::X11BypassWindowManagerHint | Qt::NoDropShadowWindowHint),
          _paint(std::move(paint)) {}

protected:
    void paintEvent(QPaintEvent*) override {
        guarded("overlay paint", [&] {
            QPainter p(this);
            _paint(p);
        });
    }

private:
    std::function<void(QPainter&)> _paint;
};

}  // namespace

std::string _color_to_hex(const AccentColor& color) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", channel(color.r), channel(color.g), channel(color.b));
    return buf;
}

QPointF _overlay_position(int screen_width, int screen_height) {
    int x = (screen_width - RecordingOverlay::WIDTH) / 2;  // the fraction dropped
    int y = screen_height - RecordingOverlay::HEIGHT - 60;
    return QPointF(x, y);
}

void _animation_step(BarHeights& heights, BarHeights& targets, double phase, double level,
                     const std::function<double()>& uniform) {
    double base = 0.15 + level * 0.3;
    for (int i = 0; i < OVERLAY_BAR_COUNT; ++i) {
        double wave = std::sin(phase + i * 0.5) * 0.5 + 0.5;
        double noise = uniform() * level;
        targets[i] = std::clamp(base + wave * level * 0.5 + noise, 0.1, 0.95);
    }
    for (int i = 0; i < OVERLAY_BAR_COUNT; ++i) heights[i] += (targets[i] - heights[i]) * 0.4;
}

QRectF _bar_rect(int i, double height) {
    double x = METER_X + i * (BAR_WIDTH + BAR_GAP);
    double h = METER_HEIGHT * height;
    double top = METER_TOP + (METER_HEIGHT - h) / 2;
    return QRectF(x, top, BAR_WIDTH, h);
}

void _draw_overlay(QPainter& p, const BarHeights& heights, const std::string& color_hex) {
    const double w = RecordingOverlay::WIDTH, h = RecordingOverlay::HEIGHT, r = RecordingOverlay::HEIGHT / 2;
    const QColor bg(_HEX_BG), border(_HEX_BORDER);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    p.fillRect(QRectF(0, 0, w, h), bg);  // clear

    // Outlines are drawn half a pixel in, so the 1-pixel lines land on whole
    // pixels inside the window.
    QPen outline(border, 1);
    p.setPen(outline);
    p.setBrush(bg);
    p.drawEllipse(QRectF(0.5, 0.5, h - 1, h - 1));                  // left cap
    p.drawEllipse(QRectF(w - h + 0.5, 0.5, h - 1, h - 1));          // right cap
    p.fillRect(QRectF(r, 0, w - 2 * r, h), bg);                     // middle
    p.drawLine(QPointF(r, 0.5), QPointF(w - r, 0.5));               // top edge
    p.drawLine(QPointF(r, h - 0.5), QPointF(w - r, h - 0.5));       // bottom edge

    const QColor bar(QString::fromStdString(color_hex));
    for (int i = 0; i < OVERLAY_BAR_COUNT; ++i) p.fillRect(_bar_rect(i, heights[i]), bar);

    QFont font(QStringLiteral("Segoe UI"));
    font.setPointSizeF(9);
    p.setFont(font);
    p.setPen(QColor(_HEX_WHITE));
    QFontMetricsF fm(font);
    double x = METER_X + METER_WIDTH + 10;  // 84
    double baseline = r + (fm.ascent() - fm.descent()) / 2;  // left-middle anchor at y = 17
    p.drawText(QPointF(x, baseline), QStringLiteral("quindra"));
}

RecordingOverlay::RecordingOverlay(QWidget* root)
    : _root(root), _context(std::make_unique<QObject>()), _rng(std::random_device{}()) {
    _bar_heights.fill(START_HEIGHT);
    _target_heights.fill(START_HEIGHT);
    if (_root) _context->moveToThread(_root->thread());
}

RecordingOverlay::~RecordingOverlay() {
    _context.reset();  // pending creations and teardowns are dropped
    _destroy_overlay();
}

void RecordingOverlay::show(std::optional<AccentColor> color, std::optional<std::string>) {
    if (_wanted_visible) return;
    _wanted_visible = true;
    _color_hex = _color_to_hex(color.value_or(COLOR_BLUE));
    QTimer::singleShot(0, _context.get(), [this] { guarded("overlay show", [this] { _create_overlay(); }); });
}

void RecordingOverlay::hide() {
    if (!_wanted_visible) return;
    _wanted_visible = false;
    QTimer::singleShot(0, _context.get(), [this] { guarded("overlay hide", [this] { _destroy_overlay(); }); });
}

void RecordingOverlay::update_audio_level(double level) {
    if (std::isnan(level)) level = 0.0;
    _audio_level.store(std::clamp(level, 0.0, 1.0));
}

void RecordingOverlay::_create_overlay() {
    if (_overlay || !_wanted_visible) return;
    auto* win = new OverlayWindow(_root, [this](QPainter& p) { _draw_overlay(p, _bar_heights, _color_hex); });
    win->setAttribute(Qt::WA_ShowWithoutActivating);
    win->setAttribute(Qt::WA_DeleteOnClose, false);
    win->setFocusPolicy(Qt::NoFocus);
    win->setAutoFillBackground(true);
    QPalette pal = win->palette();
    pal.setColor(QPalette::Window, QColor(_HEX_BG));
    win->setPalette(pal);
    win->setWindowTitle(QStringLiteral("quindra"));

    QScreen* screen = QGuiApplication::primaryScreen();
    QSize size = screen ? screen->size() : QSize(WIDTH, HEIGHT);
    QPointF pos = _overlay_position(size.width(), size.height());
    win->setGeometry(static_cast<int>(pos.x()), static_cast<int>(pos.y()), WIDTH, HEIGHT);
    win->setFixedSize(WIDTH, HEIGHT);

    _overlay = win;
    _canvas = win;
    win->winId();  // the native window exists from here on
    _set_click_through();
    win->show();

    auto* frame = new QTimer(win);
    frame->setSingleShot(true);
    QObject::connect(frame, &QTimer::timeout, win, [this] {
        _after_id = nullptr;
        guarded("overlay frame", [this] { _animate(); });
    });

    _is_visible.store(true);
    _phase = 0.0;
    _bar_heights.fill(START_HEIGHT);
    _animate();
}

void RecordingOverlay::_set_click_through() {
    // Input transparency (an empty input shape on X11, WS_EX_TRANSPARENT on
    // Windows), no focus and no taskbar entry come from the window flags; the
    // opacity needs a compositor on X11. Failures leave the window opaque or
    // catching clicks, nothing more.
    QWindow* handle = _overlay ? _overlay->windowHandle() : nullptr;
    if (!handle) return;
    handle->setFlag(Qt::WindowTransparentForInput, true);
    handle->setFlag(Qt::WindowDoesNotAcceptFocus, true);
    handle->setOpacity(OPACITY);
    // Windows: the layered, transparent tool-window styles on the native
    // handle itself (nothing to do on X11).
    platform::make_click_through(static_cast<std::uintptr_t>(_overlay->winId()), 200);
}

void RecordingOverlay::_animate() {
    if (!_is_visible.load() || !_canvas) return;
    _phase += 0.3;
    double a = _audio_level.load();
    std::uniform_real_distribution<double> u(-0.1, 0.1);
    _animation_step(_bar_heights, _target_heights, _phase, a, [&] { return u(_rng); });
    _canvas->update();
    auto* frame = _overlay->findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
    if (frame) {
        frame->start(FRAME_MS);
        _after_id = frame;
    }
}

void RecordingOverlay::_destroy_overlay() {
    if (_after_id) {
        _after_id->stop();
        _after_id = nullptr;
    }
    if (_overlay) {
        QWidget* w = _overlay;
        _overlay = nullptr;
        _canvas = nullptr;
        w->hide();
        delete w;
    }
    _is_visible.store(false);
}

}  // namespace quindra

#include "quindra_win/ui/recording_overlay.h"

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRegion>
#include <QPen>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>

#include "quindra_win/platform/guard.h"
#include "quindra_win/platform/label_font.h"
#include "quindra_win/platform/window.h"

namespace quindra {

namespace {

constexpr double METER_X = 14;
constexpr double METER_WIDTH = 60;
constexpr double METER_TOP = 6;
constexpr double METER_HEIGHT = RecordingOverlay::HEIGHT - 12;  // 22
constexpr double BAR_WIDTH = 2;
constexpr double BAR_GAP = (METER_WIDTH - OVERLAY_BAR_COUNT * BAR_WIDTH) / (OVERLAY_BAR_COUNT - 1);
constexpr int FRAME_MS = 33;
constexpr double OPACITY = OVERLAY_ALPHA / 255.0;
constexpr double LABEL_GAP = 10;
constexpr double START_HEIGHT = 0.3;
constexpr int BOTTOM_MARGIN = 60;  // the pill's distance from the bottom of the screen

int channel(double v) {
    int c = static_cast<int>(v * 255.0);  // truncates toward zero
    return std::clamp(c, 0, 255);
}

// The overlay's window: it draws itself through `paint` and never takes input.
class OverlayWindow : public QWidget {
public:
    OverlayWindow(QWidget* parent, std::function<void(QPainter&, double)> paint)
        : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                              Qt::WindowDoesNotAcceptFocus | Qt::WindowTransparentForInput |
                              Qt::X11BypassWindowManagerHint | Qt::NoDropShadowWindowHint),
          _paint(std::move(paint)) {}

protected:
    void paintEvent(QPaintEvent*) override {
        guarded("overlay paint", [&] {
            QPainter p(this);
            _paint(p, devicePixelRatioF());
        });
    }

private:
    std::function<void(QPainter&, double)> _paint;
};

}  // namespace

std::string _color_to_hex(const AccentColor& color) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", channel(color.r), channel(color.g), channel(color.b));
    return buf;
}

QPointF _overlay_position(int screen_width, int screen_height) {
    int x = (screen_width - RecordingOverlay::WIDTH) / 2;  // the fraction dropped
    int y = screen_height - RecordingOverlay::HEIGHT - BOTTOM_MARGIN;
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

namespace {
double snap(double v, double dpr) { return std::round(v * dpr) / dpr; }
}  // namespace

QFont _overlay_font() {
    QFont font(QStringLiteral("Segoe UI"));
    font.setPointSizeF(9);
    // Full strokes: at this size a book weight reads grey, not white.
    font.setWeight(QFont::DemiBold);
    font.setHintingPreference(QFont::PreferFullHinting);
    return font;
}

std::string _overlay_label(int seconds_left) {
    if (seconds_left < 0) return "quindra";
    char text[32];
    std::snprintf(text, sizeof text, "%d:%02d left", seconds_left / 60, seconds_left % 60);
    return text;
}

namespace {

constexpr double LABEL_POINT_SIZE = 9;

// The label's face of its own where the system has one (see label_font.h),
// opened on first use; nullptr: the toolkit's font.
platform::LabelFont* label_font() {
    static std::once_flag once;
    static std::unique_ptr<platform::LabelFont> font;
    std::call_once(once, [] { font = platform::open_label_font("Segoe UI", 600); });
    return font.get();
}

// The label's em size in device pixels, as the toolkit sizes a 9-point font.
int label_pixel_size(double dpr) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    return std::max(1, static_cast<int>(std::lround(LABEL_POINT_SIZE * dpi / 72.0 * dpr)));
}

// A line of the label, with its glyphs ready to draw: their coverage in
// white, premultiplied, at the device pixel ratio.
struct LabelLine {
    platform::LabelFont::Line line;
    QImage glyphs;
};

// The last line laid out and coloured (the label changes once a second at
// most; the overlay is drawn 30 times a second and reuses it).
LabelLine label_line(platform::LabelFont& font, const std::string& text, double dpr) {
    static std::mutex mutex;
    static std::string last_text;
    static int last_size = -1;
    static LabelLine last;
    std::lock_guard<std::mutex> lock(mutex);
    const int size = label_pixel_size(dpr);
    if (size != last_size || text != last_text) {
        last.line = font.layout(text, size);
        last.glyphs = QImage();
        const QImage& coverage = last.line.coverage;
        if (!coverage.isNull()) {
            last.glyphs = QImage(coverage.size(), QImage::Format_ARGB32_Premultiplied);
            for (int y = 0; y < coverage.height(); ++y) {
                const uchar* a = coverage.constScanLine(y);
                auto* out = reinterpret_cast<QRgb*>(last.glyphs.scanLine(y));
                for (int x = 0; x < coverage.width(); ++x) out[x] = qRgba(a[x], a[x], a[x], a[x]);
            }
            last.glyphs.setDevicePixelRatio(dpr);
        }
        last_text = text;
        last_size = size;
    }
    return last;
}

}  // namespace

OverlayLayout _overlay_layout(double dpr, const std::string& text) {
    double text_w = 0, ascent = 0, descent = 0;
    QRectF ink;
    platform::LabelFont* font = label_font();
    std::optional<QFontMetricsF> fm;
    const QString label = QString::fromStdString(text);
    if (font) {
        const platform::LabelFont::Line line = label_line(*font, text, dpr).line;
        text_w = line.advance / dpr;
        ascent = line.ascent / dpr;
        descent = line.descent / dpr;
        ink = QRectF(line.ink.x() / dpr, line.ink.y() / dpr, line.ink.width() / dpr, line.ink.height() / dpr);
    } else {
        fm.emplace(_overlay_font());
        text_w = fm->horizontalAdvance(label);
        ascent = fm->ascent();
        descent = fm->descent();
    }
    double content = METER_WIDTH + LABEL_GAP + text_w;
    OverlayLayout l;
    l.meter_x = snap((RecordingOverlay::WIDTH - content) / 2, dpr);
    l.label_x = l.meter_x + METER_WIDTH + LABEL_GAP;
    // The label's left-middle point sits on the pill's middle line.
    l.label_baseline = snap(RecordingOverlay::HEIGHT / 2 + (ascent - descent) / 2, dpr);
    if (fm) ink = fm->tightBoundingRect(label);
    l.label_box = ink.translated(l.label_x, l.label_baseline);
    return l;
}

QRectF _bar_pixel_rect(int i, double height, double meter_x, double dpr) {
    QRectF model = _bar_rect(i, height);
    // One whole-pixel pitch for all bars (3 pixels at 1x, 6 at 2x), so every
    // gap is the same; the meter, one pixel short of its 60 at most, is
    // centred where the 60-pixel meter would be.
    const double width = std::max(1.0, std::round(BAR_WIDTH * dpr));
    const double pitch = std::max(width + 1, std::round((BAR_WIDTH + BAR_GAP) * dpr));
    const double span = (OVERLAY_BAR_COUNT - 1) * pitch + width;
    const double start = std::round(meter_x * dpr + (METER_WIDTH * dpr - span) / 2);
    const double left = start + i * pitch;
    // An even number of device pixels, so the bar is centred exactly on the
    // meter's middle line.
    const double h = 2 * std::max(1.0, std::round(model.height() * dpr / 2));
    const double middle = std::round((METER_TOP + METER_HEIGHT / 2) * dpr);
    return QRectF(left / dpr, (middle - h / 2) / dpr, width / dpr, h / dpr);
}

QPainterPath _pill_path() {
    QPainterPath path;
    const double h = RecordingOverlay::HEIGHT;
    path.addRoundedRect(QRectF(0, 0, RecordingOverlay::WIDTH, h), h / 2, h / 2);
    return path;
}

void _draw_overlay(QPainter& p, const BarHeights& heights, const std::string& color_hex, bool translucent,
                   double dpr, const std::string& label) {
    const double w = RecordingOverlay::WIDTH, h = RecordingOverlay::HEIGHT;
    // With per-pixel transparency the pill is drawn at the overlay's opacity
    // and the label stays fully white; without, the window is opaque and its
    // shape mask cuts the corners.
    const int alpha = translucent ? OVERLAY_ALPHA : 255;
    auto faded = [alpha](QColor c) {
        c.setAlpha(alpha);
        return c;
    };
    const QColor bg = faded(QColor(_HEX_BG)), border = faded(QColor(_HEX_BORDER));
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(QRectF(0, 0, w, h), translucent ? QColor(Qt::transparent) : QColor(_HEX_BG));  // clear
    // The pill with its 1-pixel outline drawn half a pixel in, so the line
    // lands on whole pixels inside the window.
    p.setPen(QPen(border, 1));
    p.setBrush(bg);
    p.drawRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), (h - 1) / 2, (h - 1) / 2);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);

    const OverlayLayout l = _overlay_layout(dpr, label);
    const QColor bar = faded(QColor(QString::fromStdString(color_hex)));
    p.setRenderHint(QPainter::Antialiasing, false);  // whole device pixels
    p.setCompositionMode(QPainter::CompositionMode_Source);
    for (int i = 0; i < OVERLAY_BAR_COUNT; ++i) p.fillRect(_bar_pixel_rect(i, heights[i], l.meter_x, dpr), bar);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);

    if (platform::LabelFont* font = label_font()) {
        // The glyphs, on whole device pixels.
        const LabelLine label_glyphs = label_line(*font, label, dpr);
        if (label_glyphs.glyphs.isNull()) return;
        const QRect& ink = label_glyphs.line.ink;
        const double x = std::round(l.label_x * dpr) + ink.x(), y = std::round(l.label_baseline * dpr) + ink.y();
        p.drawImage(QPointF(x / dpr, y / dpr), label_glyphs.glyphs);
        return;
    }
    p.setFont(_overlay_font());
    p.setPen(QColor(_HEX_WHITE));
    p.drawText(QPointF(l.label_x, l.label_baseline), QString::fromStdString(label));
}

RecordingOverlay::RecordingOverlay(QWidget* root)
    : _root(root), _context(std::make_unique<QObject>()), _rng(std::random_device{}()) {
    _bar_heights.fill(START_HEIGHT);
    _target_heights.fill(START_HEIGHT);
    if (_root) _context->moveToThread(_root->thread());
}

RecordingOverlay::~RecordingOverlay() {
    if (_native_frame) {  // goes with the context below
        _native_frame->stop();
        if (_after_id == _native_frame) _after_id = nullptr;
        _native_frame = nullptr;
    }
    _context.reset();  // pending creations and teardowns are dropped
    _destroy_overlay();
}

void RecordingOverlay::show(std::optional<AccentColor> color, std::optional<std::string>) {
    if (_wanted_visible) return;
    _wanted_visible = true;
    _seconds_left.store(-1);
    _mic_lost.store(false);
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
    if (_overlay || _native || !_wanted_visible) return;
    // Where the desktop has a surface of its own for overlays (a Wayland
    // layer shell), the pill is drawn into it: a toolkit window there would
    // be an ordinary window that takes the focus.
    if (platform::overlay_surface_available()) {
        _native = true;
        _translucent = true;
        if (!_native_frame) {
            _native_frame = new QTimer(_context.get());
            _native_frame->setSingleShot(true);
            QObject::connect(_native_frame, &QTimer::timeout, _context.get(), [this] {
                _after_id = nullptr;
                guarded("overlay frame", [this] { _animate(); });
            });
        }
        _is_visible.store(true);
        _phase = 0.0;
        _bar_heights.fill(START_HEIGHT);
        _animate();
        return;
    }
    // A pill through per-pixel transparency where a compositor runs, else
    // through a shape mask (checked at every show: a compositor may come or go).
    const bool translucent = platform::compositing_active();
    _translucent = translucent;
    auto* win = new OverlayWindow(_root, [this, translucent](QPainter& p, double dpr) {
        _draw_overlay(p, _bar_heights, _color_hex, translucent, dpr, _label_now());
    });
    win->setAttribute(Qt::WA_ShowWithoutActivating);
    win->setAttribute(Qt::WA_DeleteOnClose, false);
    win->setFocusPolicy(Qt::NoFocus);
    if (translucent) {
        win->setAttribute(Qt::WA_TranslucentBackground, true);
        win->setAttribute(Qt::WA_NoSystemBackground, true);
    } else {
        win->setAutoFillBackground(true);
        QPalette pal = win->palette();
        pal.setColor(QPalette::Window, QColor(_HEX_BG));
        win->setPalette(pal);
        win->setMask(QRegion(_pill_path().toFillPolygon().toPolygon()));
    }
    win->setWindowTitle(QStringLiteral("quindra"));

    // On the monitor of the window the user dictates into, above its
    // taskbar, where the desktop tells which that is; else as always on the
    // primary screen.
    QScreen* focused = nullptr;
    const QString monitor = QString::fromStdString(platform::foreground_monitor());
    if (!monitor.isEmpty())
        for (QScreen* s : QGuiApplication::screens())
            if (s->name() == monitor) focused = s;
    if (focused) {
        const QRect area = focused->availableGeometry();
        QPointF pos = _overlay_position(area.width(), area.height());
        win->setGeometry(area.x() + static_cast<int>(pos.x()), area.y() + static_cast<int>(pos.y()), WIDTH, HEIGHT);
    } else {
        QScreen* screen = QGuiApplication::primaryScreen();
        QSize size = screen ? screen->size() : QSize(WIDTH, HEIGHT);
        QPointF pos = _overlay_position(size.width(), size.height());
        win->setGeometry(static_cast<int>(pos.x()), static_cast<int>(pos.y()), WIDTH, HEIGHT);
    }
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
    // The pill's own pixels carry the opacity when they can (the label then
    // stays fully white); otherwise the whole window is faded.
    if (!_translucent) handle->setOpacity(OPACITY);
    // Windows: the layered, transparent tool-window styles on the native
    // handle itself (nothing to do on X11).
    platform::make_click_through(static_cast<std::uintptr_t>(_overlay->winId()), 200);
}

void RecordingOverlay::_animate() {
    if (!_is_visible.load() || (!_canvas && !_native)) return;
    _phase += 0.3;
    double a = _audio_level.load();
    std::uniform_real_distribution<double> u(-0.1, 0.1);
    _animation_step(_bar_heights, _target_heights, _phase, a, [&] { return u(_rng); });
    if (_native) {
        // As fine as the screen's pixels: a 2x screen gets a 2x frame.
        const int scale = std::clamp(platform::overlay_surface_scale(), 1, 4);
        QImage frame(WIDTH * scale, HEIGHT * scale, QImage::Format_ARGB32_Premultiplied);
        frame.setDevicePixelRatio(scale);
        frame.fill(Qt::transparent);
        {
            QPainter p(&frame);
            _draw_overlay(p, _bar_heights, _color_hex, true, scale, _label_now());
        }
        if (!platform::overlay_surface_show(reinterpret_cast<const std::uint32_t*>(frame.constBits()),
                                            WIDTH * scale, HEIGHT * scale, static_cast<int>(frame.bytesPerLine()),
                                            BOTTOM_MARGIN, scale))
            return;  // the desktop took the surface away: no more frames
        _native_frame->start(FRAME_MS);
        _after_id = _native_frame;
        return;
    }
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
    if (_native) {
        _native = false;
        platform::overlay_surface_hide();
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

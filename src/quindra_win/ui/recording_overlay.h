// The floating "pill" shown while a recording runs: a dark rounded bar at the
// bottom of the screen with an animated level meter in the recording mode's
// accent colour and the word "quindra". It lets clicks through, never takes
// the keyboard focus, has no taskbar entry and is drawn at 200/255 opacity
// (when a compositor runs).
#pragma once

#include <QFont>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

class QObject;
class QPainter;
class QTimer;
class QWidget;

namespace quindra {

// An accent colour: red, green and blue in [0, 1].
struct AccentColor {
    double r;
    double g;
    double b;
};

inline constexpr AccentColor COLOR_BLUE{1 / 255.0, 105 / 255.0, 252 / 255.0};    // "#0169FC"
inline constexpr AccentColor COLOR_GREEN{122 / 255.0, 219 / 255.0, 124 / 255.0};  // "#7ADB7C"

inline constexpr const char* _HEX_BLUE = "#0169FC";
inline constexpr const char* _HEX_BG = "#0D0D0D";
inline constexpr const char* _HEX_BORDER = "#333333";
inline constexpr const char* _HEX_WHITE = "#FFFFFF";

inline constexpr int OVERLAY_BAR_COUNT = 20;
using BarHeights = std::array<double, OVERLAY_BAR_COUNT>;

// "#" and six upper-case hex digits; each component times 255, truncated.
std::string _color_to_hex(const AccentColor& color);

// Top-left corner of the overlay window on a screen of the given size.
QPointF _overlay_position(int screen_width, int screen_height);

// One animation step: new targets from the wave phase (already advanced),
// the level and `uniform` (a uniform real in [-0.1, 0.1] per call), then every
// height moves 0.4 of the way to its target.
void _animation_step(BarHeights& heights, BarHeights& targets, double phase, double level,
                     const std::function<double()>& uniform);

// The rectangle of bar `i` at `height` (a fraction of the meter), in window pixels.
QRectF _bar_rect(int i, double height);

// The opacity of the pill (out of 255).
inline constexpr int OVERLAY_ALPHA = 200;

// Where the content sits: the meter and the label, side by side, centred in
// the pill; `dpr` is the device pixel ratio (1 or 2), edges land on whole
// device pixels.
struct OverlayLayout {
    double meter_x = 0;         // left edge of the meter
    double label_x = 0;         // where the label's text starts
    double label_baseline = 0;  // its baseline
    QRectF label_box;           // the label's ink, in window coordinates
};
OverlayLayout _overlay_layout(double dpr, const std::string& label = "quindra");

// The pill's label: "quindra", or with `seconds_left` >= 0 the time a
// recording has left before its limit, "0:59 left".
std::string _overlay_label(int seconds_left);
// The label while a recording has lost its microphone.
inline constexpr const char* MIC_LOST_LABEL = "mic lost";
QFont _overlay_font();

// Bar `i` as drawn: _bar_rect moved to the meter at `meter_x`, every edge on
// a whole device pixel, an even number of device pixels tall and centred on
// the meter's middle line.
QRectF _bar_pixel_rect(int i, double height, double meter_x, double dpr);

// The pill's outline: a 180 x 34 rectangle with semicircular ends.
QPainterPath _pill_path();

// Draws one whole frame of the overlay (180 x 34) with `painter`. With
// `translucent` the corners stay transparent and the pill is drawn at
// OVERLAY_ALPHA; without, everything is opaque (a shape mask cuts the pill).
void _draw_overlay(QPainter& painter, const BarHeights& heights, const std::string& color_hex,
                   bool translucent = true, double dpr = 1.0, const std::string& label = "quindra");

class RecordingOverlay {
public:
    static constexpr int WIDTH = 180;
    static constexpr int HEIGHT = 34;

    // `root` is the hidden UI root window; the overlay's window and timers
    // belong to its (the UI) thread. Creates no window.
    explicit RecordingOverlay(QWidget* root);
    ~RecordingOverlay();
    RecordingOverlay(const RecordingOverlay&) = delete;
    RecordingOverlay& operator=(const RecordingOverlay&) = delete;

    // UI thread. Asks for the overlay in `color` (COLOR_BLUE when absent);
    // the window is built when the UI loop next runs its timers. Does nothing
    // when the last request already was show (a visible overlay keeps its
    // colour). `icon_name` is accepted and ignored.
    void show(std::optional<AccentColor> color = std::nullopt,
              std::optional<std::string> icon_name = std::nullopt);
    // UI thread. Asks for the window to go; does nothing when the last
    // request already was hide.
    void hide();
    // Any thread. Stores `level` clamped to [0, 1] for the next frame.
    void update_audio_level(double level);
    // Any thread. The time the recording has left, shown instead of the
    // word "quindra" from the next frame on; -1 (also what show() sets)
    // shows the word again.
    void set_seconds_left(int seconds) { _seconds_left.store(seconds); }
    // Any thread. The recording's microphone went away: the label says
    // MIC_LOST_LABEL (and the bars fall still) until the next show().
    void set_microphone_lost() {
        _mic_lost.store(true);
        _audio_level.store(0.0);
    }
    std::string _label_now() const {
        return _mic_lost.load() ? std::string(MIC_LOST_LABEL) : _overlay_label(_seconds_left.load());
    }
    // Any thread. True from the window's creation to its teardown.
    bool is_visible() const { return _is_visible.load(); }

    // Read-outs for tests (UI thread).
    double _audio_level_now() const { return _audio_level.load(); }
    QWidget* _window() const { return _overlay; }
    const BarHeights& _bar_heights_now() const { return _bar_heights; }
    const std::string& _color_now() const { return _color_hex; }
    bool _translucent_now() const { return _translucent; }
    // True while the pill is drawn into the desktop's own overlay surface.
    bool _native_now() const { return _native; }

private:
    void _create_overlay();
    void _set_click_through();
    void _animate();
    void _destroy_overlay();

    QWidget* _root;
    std::unique_ptr<QObject> _context;  // drops pending zero-delay calls when the overlay goes
    QWidget* _overlay = nullptr;        // the window, which is also the drawing canvas
    QWidget* _canvas = nullptr;
    std::atomic<bool> _is_visible{false};
    bool _wanted_visible = false;
    int _bar_count = OVERLAY_BAR_COUNT;
    BarHeights _bar_heights{};
    BarHeights _target_heights{};
    std::atomic<double> _audio_level{0.0};
    std::atomic<int> _seconds_left{-1};
    std::atomic<bool> _mic_lost{false};
    double _phase = 0.0;
    std::string _color_hex = _HEX_BLUE;
    bool _translucent = false;  // how the current window is drawn
    bool _native = false;       // drawn into the desktop's overlay surface, with no window
    QTimer* _native_frame = nullptr;  // that surface's frame timer
    QTimer* _after_id = nullptr;  // the next animation frame, while one is scheduled
    std::mt19937 _rng;
};

}  // namespace quindra

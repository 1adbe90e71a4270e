// The controller's event queue: an unbounded thread-safe FIFO of UiEvents,
// drained on the UI thread, and the dispatch of one drain.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <cstdint>
#include <string>
#include <variant>

namespace quindra {

// ("paste_text", text, leading space)
struct PasteTextAction {
    std::string text;
    bool leading_space = true;
    // The window its recording began in (platform::focused_window), or the
    // one the tray menu was opened from (`activate`); 0: wherever the focus is.
    std::uint64_t window = 0;
    // Bring `window` forward first: the tray click put the taskbar in front.
    bool activate = false;
};
// ("set_clipboard", text)
struct SetClipboardAction {
    std::string text;
};
// A bare event name, or an action with its arguments.
using UiEvent = std::variant<std::string, PasteTextAction, SetClipboardAction>;

// The name by which an item finds its row: the bare name, or the action's.
std::string event_name(const UiEvent& event);

class EventQueue {
public:
    // Safe from any thread; never blocks for long, never fails for capacity.
    void push(UiEvent event);
    std::optional<UiEvent> try_pop();
    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::deque<UiEvent> items_;
};

// A row of the dispatch table.
struct EventRoute {
    enum class Guard { None, WhenIdle, WhenRecording };
    Guard guard = Guard::None;
    std::function<void(const UiEvent&)> handler;
};
using EventRoutes = std::map<std::string, EventRoute>;

// Takes items until the queue is empty, running each item's handler when
// its guard holds and dropping it otherwise; items without a row are
// dropped. A handler's exception ends the drain and propagates: the items
// behind it stay queued.
void drain_events(EventQueue& queue, const EventRoutes& routes,
                  const std::function<bool()>& is_recording);

}  // namespace quindra

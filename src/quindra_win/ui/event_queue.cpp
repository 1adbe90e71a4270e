/*
 * Passes events from any thread to the one that drains them: push and try_pop share a locked
 * deque, and drain_events looks up each item's name in the route table and checks its guard before
 * running the handler.
 */
#include "quindra_win/ui/event_queue.h"

namespace quindra {

std::string event_name(const UiEvent& event) {
    struct Visitor {
        std::string operator()(const std::string& name) const { return name; }
        std::string operator()(const PasteTextAction&) const { return "paste_text"; }
        std::string operator()(const SetClipboardAction&) const { return "set_clipboard"; }
    };
    return std::visit(Visitor{}, event);
}

void EventQueue::push(UiEvent event) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(event));
}

std::optional<UiEvent> EventQueue::try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    UiEvent e = std::move(items_.front());
    items_.pop_front();
    return e;
}

size_t EventQueue::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

void drain_events(EventQueue& queue, const EventRoutes& routes,
                  const std::function<bool()>& is_recording) {
    while (auto item = queue.try_pop()) {
        auto row = routes.find(event_name(*item));
        if (row == routes.end() || !row->second.handler) continue;
        switch (row->second.guard) {
            case EventRoute::Guard::WhenIdle:
                // `continue` goes on with the outer loop, so the popped item is gone, not
                // postponed. The state is asked afresh for each guarded item.
                if (is_recording()) continue;
                break;
            case EventRoute::Guard::WhenRecording:
                if (!is_recording()) continue;
                break;
            case EventRoute::Guard::None:
                break;
        }
        // No queue lock is held here, so a handler may push; what it pushes is handled in this
        // same drain.
        row->second.handler(*item);
    }
}

}  // namespace quindra

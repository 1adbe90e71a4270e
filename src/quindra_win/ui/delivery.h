// Where a result's paste goes (delivery.cpp).
#pragma once

#include "quindra_win/ui/event_queue.h"

namespace quindra {

// The paste handler, on the UI thread: pastes `paste.text` into the window
// it was meant for. A menu job's window is brought forward first; a window
// that has gone, a focus that left the recording's window, or a window in
// front with more rights than ours (Windows drops our keys there without a
// word) leaves the text on the clipboard instead, with a log line and a toast
// that says so.
void deliver_paste(const PasteTextAction& paste);

}  // namespace quindra

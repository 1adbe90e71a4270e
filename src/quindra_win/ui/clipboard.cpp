/*
 * Forwards both calls straight to the platform layer, so a failure thrown there reaches the caller
 * unchanged.
 */
#include "quindra_win/ui/clipboard.h"

#include "quindra_win/platform/clipboard.h"

namespace quindra {

std::string get_clipboard_content() { return platform::clipboard_get_text(); }

void set_clipboard_content(const std::string& text) { platform::clipboard_set_text(text); }

}  // namespace quindra

// Systems whose toolkit fonts cost little: the label is drawn with them.
#include "quindra_win/platform/label_font.h"

namespace quindra::platform {

std::unique_ptr<LabelFont> open_label_font(const std::string&, int) { return nullptr; }

}  // namespace quindra::platform

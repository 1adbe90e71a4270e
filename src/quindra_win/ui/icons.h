// Quindra's icons, read from the assets folder: each is one QIcon holding
// every size drawn for it, so the tray, the window manager and the
// notification service pick the one drawn for their size instead of scaling.
#pragma once

#include <QIcon>

#include <filesystem>
#include <string>

namespace quindra {

// The sizes drawn separately for the tray (besides the 64 px base image):
// a StatusNotifierItem host gets every one of them and picks the one for
// its panel instead of scaling another.
inline constexpr int TRAY_ICON_SIZES[] = {16, 20, 22, 24, 28, 32, 36, 48};
// The sizes each menu icon is drawn at.
inline constexpr int MENU_ICON_SIZES[] = {16, 24, 32};

// A tray state's icon from its base image `file_name` ("icon_blue.png"): the
// base and its "_16" ... "_32" siblings, those that exist. Null when the
// base image is missing or unreadable.
QIcon state_icon(const std::filesystem::path& assets_dir, const std::string& file_name);

// A menu entry's icon from the files "{prefix}_{size}.png" of every size in
// MENU_ICON_SIZES that there is, e.g. prefix "<assets>/menu_record"; null
// when there is none.
QIcon menu_icon(const std::filesystem::path& prefix);

// Quindra's own icon (quindra_*.png, else quindra.svg) for every window.
QIcon app_icon(const std::filesystem::path& assets_dir);

// Gives every window of the application Quindra's icon, and every toast the
// image its notification service reads. Call once after the application
// object exists.
void install_app_icon(const std::filesystem::path& assets_dir);

}  // namespace quindra

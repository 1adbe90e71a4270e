/*
 * Builds multi-size icons from PNG files in the assets folder, skipping files that are missing or
 * unreadable, and hands the application icon to Qt and the assets folder to the toast service.
 */
#include "quindra_win/ui/icons.h"

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QString>

#include "quindra_win/platform/toast.h"

namespace quindra {

namespace {

QString qpath(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

bool add_png(QIcon& icon, const std::filesystem::path& p) {
    std::error_code ec;
    // The error_code overload reports a bad path as false instead of throwing.
    if (!std::filesystem::is_regular_file(p, ec)) return false;
    QImage img;
    if (!img.load(qpath(p), "PNG")) return false;
    icon.addPixmap(QPixmap::fromImage(img));
    return true;
}

}  // namespace

QIcon state_icon(const std::filesystem::path& assets_dir, const std::string& file_name) {
    QIcon icon;
    std::filesystem::path base = assets_dir / file_name;
    // Without the base image the result is null even if sized siblings exist; a missing sibling
    // only leaves its size out.
    if (!add_png(icon, base)) return QIcon();
    std::string stem = base.stem().string();
    for (int s : TRAY_ICON_SIZES) add_png(icon, assets_dir / (stem + "_" + std::to_string(s) + ".png"));
    return icon;
}

QIcon menu_icon(const std::filesystem::path& prefix) {
    QIcon icon;
    for (int s : MENU_ICON_SIZES) {
        std::filesystem::path p = prefix;
        // += extends the last path component, where / would begin a new one: "menu_record" becomes
        // "menu_record_16.png".
        p += "_" + std::to_string(s) + ".png";
        add_png(icon, p);
    }
    return icon;
}

QIcon app_icon(const std::filesystem::path& assets_dir) {
    QIcon icon;
    for (int s : {16, 22, 24, 32, 48, 64, 128, 256})
        add_png(icon, assets_dir / ("quindra_" + std::to_string(s) + ".png"));
    // The SVG is used only when not one PNG could be loaded.
    if (icon.isNull()) {
        std::error_code ec;
        std::filesystem::path svg = assets_dir / "quindra.svg";
        if (std::filesystem::is_regular_file(svg, ec)) icon = QIcon(qpath(svg));
    }
    return icon;
}

void install_app_icon(const std::filesystem::path& assets_dir) {
    QIcon icon = app_icon(assets_dir);
    if (!icon.isNull()) QApplication::setWindowIcon(icon);
    platform::set_toast_icon(assets_dir.string());
}

}  // namespace quindra

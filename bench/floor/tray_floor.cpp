// The floor for a tray program on Qt 6: an icon in the tray with a small
// menu and nothing else. bench/idle.py and bench/startup.py build it in the
// same run and measure it beside Quindra.
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::transparent);
    {
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(Qt::white);
        p.drawEllipse(3, 3, 16, 16);
    }
    QSystemTrayIcon icon{QIcon(pixmap)};
    QMenu menu;
    menu.addAction("Start Recording");
    menu.addSeparator();
    menu.addAction("Quit", &app, &QApplication::quit);
    icon.setContextMenu(&menu);
    icon.setToolTip("Tray floor");
    icon.show();
    return app.exec();
}

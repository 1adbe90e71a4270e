// A plain text field for the desktop tests: it takes keys like any text field
// (Ctrl+C, Ctrl+V, Ctrl+Z included) and reports what it holds.
//
//   target_window [--title TITLE]
//
// Standard output, one line each, flushed at once:
//   READY <window id>   once the window is shown and has the keyboard focus
//   TEXT <text>         after every change of the text (\n and \\ escaped)
//   SELECTED <text>     after a "select" command
//   ACTIVE <0|1>        answer to "active?"
// Commands on standard input, one per line:
//   select | deselect | set <text> | activate | active? | quit
#include <QApplication>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

void say(const std::string& tag, const QString& text) {
    std::string out;
    for (char c : text.toStdString()) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    std::printf("%s %s\n", tag.c_str(), out.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QString title = "Quindra test target";
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--title") title = argv[i + 1];

    QWidget window;
    window.setWindowTitle(title);
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit(&window);
    layout->addWidget(field);
    window.resize(480, 80);
    QObject::connect(field, &QLineEdit::textChanged, [](const QString& t) { say("TEXT", t); });

    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[4096];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            app.quit();
            return;
        }
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line == "select") {
                field->selectAll();
                say("SELECTED", field->selectedText());
            } else if (line == "deselect") {
                field->deselect();
                field->end(false);
                say("SELECTED", field->selectedText());
            } else if (line.rfind("set ", 0) == 0) {
                field->setText(QString::fromStdString(line.substr(4)));
            } else if (line == "set") {
                field->clear();
            } else if (line == "activate") {
                window.raise();
                window.activateWindow();
                field->setFocus();
            } else if (line == "active?") {
                say("ACTIVE", window.isActiveWindow() && field->hasFocus() ? "1" : "0");
            } else if (line == "quit") {
                app.quit();
            }
        }
    });

    window.show();
    window.raise();
    window.activateWindow();
    field->setFocus();
    QTimer ready;
    int ticks = 0;
    QObject::connect(&ready, &QTimer::timeout, [&] {
        if (window.isActiveWindow() && field->hasFocus()) {
            ready.stop();
            say("READY", QString::number(window.winId()));
        } else if (++ticks % 10 == 0) {
            // The window manager may have come up after we mapped: ask again.
            window.raise();
            window.activateWindow();
            field->setFocus();
        }
    });
    ready.start(20);
    return app.exec();
}

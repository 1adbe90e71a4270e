// A Qt text field in a native Wayland window, for the tests on KWin: its
// text goes to OUT after every change (written whole, then renamed into
// place, so a reader never sees half of it), and OUT.focus appears once the
// field has the keyboard focus.
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QSaveFile>
#include <QTimer>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    QApplication app(argc, argv);
    const QString out = QString::fromLocal8Bit(argv[1]);
    QLineEdit field;
    field.setWindowTitle(QStringLiteral("Qt field"));
    field.resize(600, 60);
    auto save = [out](const QString& text) {
        QSaveFile f(out);
        if (f.open(QIODevice::WriteOnly)) {
            f.write(text.toUtf8());
            f.commit();
        }
    };
    QObject::connect(&field, &QLineEdit::textChanged, save);
    save(QString());
    QObject::connect(&app, &QApplication::focusChanged, [&](QWidget*, QWidget* now) {
        if (now == &field) {
            QFile mark(out + QStringLiteral(".focus"));
            (void)mark.open(QIODevice::WriteOnly);
        } else {
            QFile::remove(out + QStringLiteral(".focus"));
        }
    });
    field.show();
    return app.exec();
}

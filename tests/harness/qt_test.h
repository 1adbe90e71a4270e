// The Qt application object and event pumping shared by the tests that need
// a running Qt event loop.
#pragma once

#include <QApplication>
#include <QCoreApplication>

#include <chrono>
#include <thread>

namespace quindra::testing {

// The process's QApplication, made on first use.
inline QApplication* qt_app() {
    static QApplication* app = [] {
        if (auto* a = qobject_cast<QApplication*>(QCoreApplication::instance())) return a;
        static int argc = 1;
        static char name[] = "quindra_test";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return app;
}

// Runs the event loop for `ms` milliseconds.
inline void spin(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < end);
}

// Runs the event loop until `pred` holds or `timeout` has passed; the last
// answer of `pred`.
template <typename Pred>
bool spin_until(Pred pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        spin(20);
    }
    return pred();
}

}  // namespace quindra::testing

// The application object Qt's event loop and networking need, made once for the whole test run.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

namespace cv_test {

template <typename App = QCoreApplication>
inline void ensureQtApp() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "cv_tests";
    static char* argv[] = {name, nullptr};
    new App(argc, argv);   // lives for the whole test run
}

// The application object of the programs without widgets.
inline void ensureApp() { ensureQtApp(); }

// Runs the event loop for `ms` (queued signals and timers of the code under test).
inline void pumpEvents(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

} // namespace cv_test

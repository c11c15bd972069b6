// The application object Qt's event loop and networking need, made once for the whole test run.
#pragma once

#include <QCoreApplication>

namespace cv_test {

template <typename App = QCoreApplication>
inline void ensureQtApp() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "cv_tests";
    static char* argv[] = {name, nullptr};
    new App(argc, argv);   // lives for the whole test run
}

} // namespace cv_test

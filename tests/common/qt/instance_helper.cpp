// A second program for the single-instance tests.
//
//   cv_instance_helper listen  <app> <suiteKey>   takes the name, prints "acquired <status>", then
//                                                 "activated" for each ACTIVATE, until stdin closes
//   cv_instance_helper acquire <app> <suiteKey>   prints "status=<s> message=<m> pid=<p>" and ends
//
// <app> becomes the Qt application name; "-" stands for an empty suite key.
#include "common/qt/app_instance_manager.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s listen|acquire <app> <suiteKey|->\n", argv[0]);
        return 2;
    }
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QString::fromUtf8(argv[2]));
    const QString suiteKey = std::strcmp(argv[3], "-") == 0 ? QString() : QString::fromUtf8(argv[3]);
    cv_common_qt::AppInstanceManager manager(QCoreApplication::applicationName(), suiteKey);
    const auto r = manager.acquire();

    if (std::strcmp(argv[1], "acquire") == 0) {
        std::printf("status=%d message=%s pid=%lld\n", r.status, r.message.toUtf8().constData(),
                    static_cast<long long>(r.peerPid));
        std::fflush(stdout);
        return 0;
    }

    std::printf("acquired %d\n", r.status);
    std::fflush(stdout);
    if (r.status != cv_common_qt::AppInstanceManager::Acquired) return 1;
    QObject::connect(&manager, &cv_common_qt::AppInstanceManager::activationRequested, [] {
        std::printf("activated\n");
        std::fflush(stdout);
    });
    QSocketNotifier stdinWatch(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&stdinWatch, &QSocketNotifier::activated, [&] {
        char buf[64];
        if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) app.quit();   // the test closed our stdin
    });
    return app.exec();
}

// TEMPORARY: the statistics service until the results-statistics subsystem lands (see the header).
#include "console/stats/statistics_service.h"

#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_path_cfg.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

namespace cv_mivo {

StatisticsService& StatisticsService::instance() {
    static StatisticsService s;
    return s;
}

int StatisticsService::pruneEmptyStatsDirs(const QString& root) {
    if (root.isEmpty()) return 0;
    int removed = 0;
    QDir rootDir(root);
    const QDir::Filters dirs = QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks;
    for (const QString& user : rootDir.entryList(dirs)) {
        QDir userDir(rootDir.filePath(user));
        for (const QString& service : userDir.entryList(dirs)) {
            if (userDir.rmdir(service)) ++removed;   // rmdir only removes an empty folder
        }
        if (rootDir.rmdir(user)) ++removed;
    }
    return removed;
}

void StatisticsService::backfillPendingStats() {
    int pending = 0;
    const QString root = MivoPathCfg::instance().statsRoot();
    if (!root.isEmpty()) {
        QDirIterator it(root, {QStringLiteral("meta.json")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            ++pending;
        }
    }
    CVLOGQT_INFO << "StatisticsService::backfillPendingStats: pending=" << pending << "attempted=" << 0;
}

void StatisticsService::scheduleBackfill() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    auto arm = [app] {
        QTimer::singleShot(0, app, [] { StatisticsService::instance().backfillPendingStats(); });
    };
    // A timer can only be started on a thread with an event loop; the HTTP threads have none, so
    // the timer is armed on the application's thread.
    if (QThread::currentThread() == app->thread())
        arm();
    else
        QMetaObject::invokeMethod(app, arm, Qt::QueuedConnection);
}

} // namespace cv_mivo

// TEMPORARY: the statistics service until the results-statistics subsystem lands (see the header).
#include "console/stats/statistics_service.h"

#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_path_cfg.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QMutexLocker>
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

QList<QPair<QString, QString>> StatisticsService::listPendingStats(const QString& root) const {
    QList<QPair<QString, QString>> out;
    if (root.isEmpty() || !QFileInfo(root).isDir())
        return out;
    const QDir::Filters dirs = QDir::Dirs | QDir::NoDotAndDotDot;
    const QDir rootDir(root);
    for (const QString& user : rootDir.entryList(dirs, QDir::Name)) {
        if (!MivoPathCfg::isValidId(user))
            continue;
        const QDir userDir(rootDir.filePath(user));
        for (const QString& service : userDir.entryList(dirs, QDir::Name)) {
            if (!MivoPathCfg::isValidId(service))
                continue;
            QFile meta(QDir(userDir.filePath(service)).filePath(QStringLiteral("meta.json")));
            if (!meta.open(QIODevice::ReadOnly))
                continue;
            const QJsonDocument doc = QJsonDocument::fromJson(meta.readAll());
            if (doc.isObject() && doc.object().value(QStringLiteral("cloudState")).toString() == QLatin1String("pending"))
                out.append(qMakePair(user, service));
        }
    }
    return out;
}

void StatisticsService::backfillPendingStats() {
    const int pending = listPendingStats(MivoPathCfg::instance().statsRoot()).size();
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

ServiceStatsLock::~ServiceStatsLock() {
    if (mutex_)
        mutex_->unlock();
}

ServiceStatsLock::ServiceStatsLock(ServiceStatsLock&& other) noexcept : mutex_(std::move(other.mutex_)) {
    other.mutex_.reset();
}

ServiceStatsLock& ServiceStatsLock::operator=(ServiceStatsLock&& other) noexcept {
    if (this != &other) {
        if (mutex_)
            mutex_->unlock();
        mutex_ = std::move(other.mutex_);
        other.mutex_.reset();
    }
    return *this;
}

ServiceStatsLock StatisticsService::lockService(const QString& userCode, const QString& serviceId, int timeoutMs) {
    std::shared_ptr<QMutex> m;
    {
        QMutexLocker lock(&locksMutex_);
        const QString key = userCode + QLatin1Char('/') + serviceId;
        auto it = locks_.find(key);
        if (it == locks_.end())
            it = locks_.insert(key, std::make_shared<QMutex>());
        m = it.value();
    }
    if (!m->tryLock(timeoutMs < 0 ? 0 : timeoutMs))
        return ServiceStatsLock();
    return ServiceStatsLock(std::move(m));
}

bool StatisticsService::generate(const QString& userCode, const QString& serviceId, const QString& trigger,
                                 QJsonObject* report, QString* error) {
    const ServiceStatsLock lock = lockService(userCode, serviceId, 60000);
    if (!lock.isLocked()) {
        if (error)
            *error = QStringLiteral("service busy, please retry");
        CVLOGQT_WARN << "StatisticsService::generate: lock busy, serviceId=" + serviceId;
        return false;
    }
    GenerateScript script;
    {
        QMutexLocker guard(&scriptMutex_);
        script = generateScript_;
    }
    if (script)
        return script(userCode, serviceId, trigger, report, error);
    if (report)
        *report = QJsonObject();
    CVLOGQT_INFO << "StatisticsService::generate: nothing generated yet, serviceId=" + serviceId + " trigger=" + trigger;
    return true;
}

void StatisticsService::setGenerateScript(GenerateScript script) {
    QMutexLocker guard(&scriptMutex_);
    generateScript_ = std::move(script);
}

} // namespace cv_mivo

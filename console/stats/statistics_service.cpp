// TEMPORARY: the statistics service until the results-statistics subsystem lands (see the header).
#include "console/stats/statistics_service.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/msg_catalog.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/cloud/svr_time_service.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QSaveFile>
#include <QThread>
#include <QTimer>

#include <algorithm>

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

namespace {

bool saveAtomically(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

int64_t readSeq(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return 0;
    bool ok = false;
    const qlonglong value = QString::fromLatin1(file.readAll()).trimmed().toLongLong(&ok, 10);
    return ok && value > 0 ? value : 0;
}

bool fileExists(const QString& path) { return !path.isEmpty() && QFileInfo(path).isFile(); }

} // namespace

QString StatisticsService::statsFileName(const QString& serviceId, int64_t generatedAt, int64_t seq) {
    static const QRegularExpression idPattern(QStringLiteral("^[A-Za-z0-9_-]+$"));
    const QString id = idPattern.match(serviceId).hasMatch() ? serviceId : QStringLiteral("000");
    const QString stamp = QDateTime::fromSecsSinceEpoch(generatedAt).toString(QStringLiteral("yyMMdd_hhmmss"));
    return QStringLiteral("stats_%1_%2_%3.json").arg(id, stamp, QString::number(seq));
}

bool StatisticsService::generate(const QString& userCode, const QString& serviceId, const QString& trigger,
                                 QJsonObject* report, QString* error) {
    const bool finish = trigger == QLatin1String("finish");
    const ServiceStatsLock lock = lockService(userCode, serviceId, finish ? 60000 : 0);
    if (!lock.isLocked()) {
        if (error)
            *error = finish ? QStringLiteral("service busy, please retry") : QStringLiteral("mivo.stats.busy");
        CVLOGQT_WARN << "StatisticsService::generate: lock busy, serviceId=" + serviceId << "trigger=" + trigger;
        return false;
    }
    GenerateScript script;
    {
        QMutexLocker guard(&scriptMutex_);
        script = generateScript_;
    }
    if (script)
        return script(userCode, serviceId, trigger, report, error);

    const MivoPathCfg& paths = MivoPathCfg::instance();
    const QString dir = paths.statsDir(userCode, serviceId);
    auto fail = [&](const char* text) {
        if (error)
            *error = QString::fromLatin1(text);
        CVLOGQT_ERROR << "StatisticsService::generate: " + QString::fromLatin1(text) + ", serviceId=" + serviceId;
        return false;
    };
    if (dir.isEmpty())
        return fail("invalid service");
    if (!QDir().mkpath(dir))
        return fail("mkdir stats dir failed");

    // The number is taken before the report is written: a failed write still uses it up.
    const QString seqPath = paths.statsSeqPath(userCode, serviceId);
    const int64_t seq = readSeq(seqPath) + 1;
    if (!saveAtomically(seqPath, QByteArray::number(static_cast<qlonglong>(seq))))
        return fail("write seq.dat failed");

    const int64_t generatedAt = SvrTimeService::instance().nowSecs();
    QJsonObject built{{QStringLiteral("schemaVersion"), 1},
                      {QStringLiteral("serviceId"), serviceId},
                      {QStringLiteral("serviceName"), QString()},
                      {QStringLiteral("examInfo"), QJsonValue()},
                      {QStringLiteral("userCode"), userCode},
                      {QStringLiteral("trigger"), trigger},
                      {QStringLiteral("generatedAt"), static_cast<double>(generatedAt)},
                      {QStringLiteral("summary"), QJsonObject()},
                      {QStringLiteral("questionInfo"), QJsonObject()},
                      {QStringLiteral("studentList"), QJsonArray()},
                      {QStringLiteral("knowledgeList"), QJsonArray()},
                      {QStringLiteral("warnings"), QJsonArray()}};
    const QString path = QDir(dir).filePath(statsFileName(serviceId, generatedAt, seq));
    if (!saveAtomically(path, QJsonDocument(built).toJson(QJsonDocument::Compact)))
        return fail("write stats enz failed");
    if (report)
        *report = built;
    CVLOGQT_INFO << "StatisticsService::generate: stored serviceId=" + serviceId << "trigger=" + trigger
                 << "file=" + QFileInfo(path).fileName();
    return true;
}

bool StatisticsService::getLocal(const QString& userCode, const QString& serviceId, QJsonObject* result,
                                 QString* error) {
    if (error)
        error->clear();
    if (result)
        *result = QJsonObject();
    const MivoPathCfg& paths = MivoPathCfg::instance();
    const QString dir = paths.statsDir(userCode, serviceId);
    if (dir.isEmpty()) {
        if (error)
            *error = QStringLiteral("invalid service");
        return false;
    }
    QFileInfoList files = QDir(dir).entryInfoList({QStringLiteral("stats_*.json")}, QDir::Files);
    std::sort(files.begin(), files.end(), [](const QFileInfo& a, const QFileInfo& b) {
        const QDateTime ta = a.lastModified();
        const QDateTime tb = b.lastModified();
        if (ta != tb)
            return ta > tb;
        return a.fileName() < b.fileName();
    });
    for (const QFileInfo& info : files) {
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
        if (!doc.isObject())
            continue;
        if (result)
            *result = QJsonObject{{QStringLiteral("source"), QStringLiteral("local")},
                                  {QStringLiteral("data"), doc.object()}};
        return true;
    }
    CVLOGQT_WARN << "W_LocalCorrupt: StatisticsService::getLocal local read/parse failed, fallback to cloud"
                 << "serviceId=" + serviceId;

    const QString archiveDir = paths.archiveServiceDir(userCode, serviceId);
    const bool haveDb = fileExists(paths.serviceDbPath(userCode, serviceId)) ||
                        (!archiveDir.isEmpty() && fileExists(QDir(archiveDir).filePath(QStringLiteral("service.db"))));
    if (!haveDb) {
        if (error)
            *error = QStringLiteral("mivo.stats.notFound");
        return false;
    }
    const QString hintKey = QStringLiteral("mivo.stats.hintArchiveFirst");
    QString hint;
    if (!cv_common_qt::MsgCatalog::lookup(hintKey, &hint) || hint.isEmpty())
        hint = hintKey;
    if (result)
        *result = QJsonObject{{QStringLiteral("source"), QStringLiteral("pending")},
                              {QStringLiteral("hint"), hint},
                              {QStringLiteral("hintKey"), hintKey}};
    return true;
}

void StatisticsService::setGenerateScript(GenerateScript script) {
    QMutexLocker guard(&scriptMutex_);
    generateScript_ = std::move(script);
}

} // namespace cv_mivo

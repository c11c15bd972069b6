#include "console/stats/statistics_service.h"

#include "common/cv_file.h"
#include "common/qt/cv_log_qt.h"
#include "common/qt/file_downloader.h"
#include "common/qt/msg_catalog.h"
#include "console/app/config/mivo_config.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/cloud/cloud_keys.h"
#include "console/cloud/cloud_service.h"
#include "console/cloud/server_api_client.h"
#include "console/cloud/svr_time_service.h"
#include "console/db/db_manager.h"
#include "console/db/db_scope_guards.h"
#include "console/db/service_db_schema.h"
#include "console/db/stats_dao.h"
#include "console/stats/stats_accumulator.h"
#include "console/stats/stats_knowledge.h"
#include "console/stats/stats_question_info.h"
#include "console/stats/stats_scan.h"
#include "console/stats/stats_summary.h"
#include "console/stats/stats_values.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <chrono>

namespace cv_mivo {

namespace {

constexpr int kRegisterTimeoutMs = 15000;
constexpr int kStatsFileType = 9;
constexpr int kDownloadTimeoutMs = 6000;
constexpr int kPruneThreshold = 256;

const QString kMetaState = QStringLiteral("cloudState");
const QString kMetaKey = QStringLiteral("lastRemoteKey");
const QString kMetaUrl = QStringLiteral("lastRemoteUrl");

bool writeFileAtomically(const QString& path, const QByteArray& bytes) {
    if (path.isEmpty())
        return false;
    return cv_common::CvFile::writeFileAtomic(QFile::encodeName(path).toStdString(), bytes.toStdString());
}

int64_t readSeq(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    bool ok = false;
    const qlonglong value = QString::fromLatin1(file.readAll()).trimmed().toLongLong(&ok, 10);
    return ok ? value : 0;
}

bool isFile(const QString& path) { return !path.isEmpty() && QFileInfo(path).isFile(); }

// A report name taken from the cloud (a key's or a URL's last segment) names a file of the
// statistics folder only when it is a plain stats_*.json name.
bool isReportFileName(const QString& name) {
    static const QRegularExpression pattern(QStringLiteral("^stats_[A-Za-z0-9_-]+\\.json$"));
    return CloudKeys::isSafeFileName(name) && pattern.match(name).hasMatch();
}

// The percent-decoded last segment of a URL path or an object key.
QString lastSegmentDecoded(const QString& text) {
    QString path = text;
    const QUrl url(text);
    if (url.isValid() && !url.scheme().isEmpty())
        path = url.path(QUrl::FullyEncoded);
    const int q = path.indexOf(QLatin1Char('?'));
    if (q >= 0)
        path = path.left(q);
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString segment = slash >= 0 ? path.mid(slash + 1) : path;
    return QUrl::fromPercentEncoding(segment.toUtf8());
}

QStringList dedupKeepFirst(const QStringList& items) {
    QStringList out;
    QSet<QString> seen;
    for (const QString& s : items) {
        if (seen.contains(s))
            continue;
        seen.insert(s);
        out << s;
    }
    return out;
}

} // namespace

QString reportFileNameFromCloud(const QString& urlOrKey) {
    const QString name = lastSegmentDecoded(urlOrKey);
    return isReportFileName(name) ? name : QString();
}

// ---- files -----------------------------------------------------------------------------------

bool readJsonObjectFile(const QString& path, QJsonObject* out) {
    if (path.isEmpty())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    file.close();
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (!doc.isObject())
        return false;
    if (out)
        *out = doc.object();
    return true;
}

QJsonObject buildStatsMeta(const QString& serviceId, int64_t generatedAt, int64_t seq, const QString& remoteKey,
                           const QString& trigger, const QString& evalId, const QString& serviceName) {
    return QJsonObject{{QStringLiteral("serviceId"), serviceId},
                       {QStringLiteral("serviceName"), serviceName},
                       {QStringLiteral("generatedAt"), static_cast<double>(generatedAt)},
                       {QStringLiteral("seq"), static_cast<qint64>(seq)},
                       {kMetaKey, remoteKey},
                       {kMetaUrl, QString()},
                       {kMetaState, QStringLiteral("pending")},
                       {QStringLiteral("trigger"), trigger},
                       {QStringLiteral("evalId"), evalId}};
}

QJsonObject readStatsCloudState(const QString& metaPath) {
    QJsonObject meta;
    if (!readJsonObjectFile(metaPath, &meta))
        return QJsonObject();
    QJsonObject out;
    if (meta.contains(kMetaState))
        out.insert(QStringLiteral("state"), meta.value(kMetaState));
    if (meta.contains(kMetaKey))
        out.insert(kMetaKey, meta.value(kMetaKey));
    if (meta.contains(kMetaUrl))
        out.insert(kMetaUrl, meta.value(kMetaUrl));
    return out;
}

void writeStatsMetaState(const QString& metaPath, QJsonObject& meta, const QString& state, const QString* url,
                         const QString* key) {
    meta.insert(kMetaState, state);
    if (url)
        meta.insert(kMetaUrl, *url);
    if (key)
        meta.insert(kMetaKey, *key);
    writeFileAtomically(metaPath, QJsonDocument(meta).toJson(QJsonDocument::Compact));
}

// ---- lock ------------------------------------------------------------------------------------

StatsLockRegistry& StatsLockRegistry::instance() {
    static StatsLockRegistry r;
    return r;
}

std::shared_ptr<std::timed_mutex> StatsLockRegistry::mutexFor(const QString& key) {
    QMutexLocker guard(&mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end())
        it = entries_.insert(key, std::make_shared<std::timed_mutex>());
    return it.value();
}

void StatsLockRegistry::prune() {
    QMutexLocker guard(&mutex_);
    if (entries_.size() <= kPruneThreshold)
        return;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it.value().use_count() == 1)
            it = entries_.erase(it);
        else
            ++it;
    }
}

int StatsLockRegistry::size() const {
    QMutexLocker guard(&mutex_);
    return entries_.size();
}

void ServiceStatsLock::release() {
    if (mutex_ && locked_)
        mutex_->unlock();
    locked_ = false;
    mutex_.reset();
}

ServiceStatsLock::~ServiceStatsLock() { release(); }

ServiceStatsLock::ServiceStatsLock(ServiceStatsLock&& other) noexcept
    : mutex_(std::move(other.mutex_)), locked_(other.locked_) {
    other.mutex_.reset();
    other.locked_ = false;
}

ServiceStatsLock& ServiceStatsLock::operator=(ServiceStatsLock&& other) noexcept {
    if (this != &other) {
        release();
        mutex_ = std::move(other.mutex_);
        locked_ = other.locked_;
        other.mutex_.reset();
        other.locked_ = false;
    }
    return *this;
}

// ---- service ---------------------------------------------------------------------------------

StatisticsService& StatisticsService::instance() {
    static StatisticsService s;
    return s;
}

StatisticsService::StatisticsService() = default;

StatisticsService::~StatisticsService() {
    std::unique_lock<std::mutex> lock(workerMutex_);
    stopping_ = true;
    workerCv_.notify_all();
    if (worker_ && worker_->joinable()) {
        // A worker still uploading is left to the process's end, never destroyed while it runs.
        if (exited_)
            worker_->join();
        else
            worker_->detach();
    }
}

ServiceStatsLock StatisticsService::lockService(const QString& userCode, const QString& serviceId, int timeoutMs) {
    std::shared_ptr<std::timed_mutex> m =
        StatsLockRegistry::instance().mutexFor(userCode + QLatin1Char('/') + serviceId);
    const bool got = timeoutMs <= 0 ? m->try_lock() : m->try_lock_for(std::chrono::milliseconds(timeoutMs));
    ServiceStatsLock out;
    if (got) {
        out.mutex_ = std::move(m);
        out.locked_ = true;
    }
    return out;
}

QList<ReportedService> StatisticsService::reportedServices(const QString& userCode) const {
    QList<ReportedService> out;
    const MivoPathCfg& paths = MivoPathCfg::instance();
    if (!MivoPathCfg::isValidId(userCode))
        return out;
    const QDir userDir(QDir(paths.statsRoot()).filePath(userCode));
    for (const QString& service : userDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (!MivoPathCfg::isValidId(service))
            continue;
        QJsonObject meta;
        if (!readJsonObjectFile(paths.statsMetaPath(userCode, service), &meta))
            continue;
        out.append({service, meta.value(QStringLiteral("serviceName")).toString(),
                    static_cast<int64_t>(meta.value(QStringLiteral("generatedAt")).toDouble())});
    }
    std::stable_sort(out.begin(), out.end(), [](const ReportedService& a, const ReportedService& b) {
        return a.generatedAt > b.generatedAt;
    });
    return out;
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
            QJsonObject meta;
            if (!readJsonObjectFile(QDir(userDir.filePath(service)).filePath(QStringLiteral("meta.json")), &meta))
                continue;
            if (meta.value(kMetaState).toString() == QLatin1String("pending"))
                out.append(qMakePair(user, service));
        }
    }
    return out;
}

int StatisticsService::pruneEmptyStatsDirs(const QString& root) {
    if (root.isEmpty() || !QFileInfo(root).isDir())
        return 0;
    int removed = 0;
    QDir rootDir(root);
    const QDir::Filters dirs = QDir::Dirs | QDir::NoDotAndDotDot;
    const QDir::Filters entries = QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot;
    for (const QString& user : rootDir.entryList(dirs, QDir::Name)) {
        QDir userDir(rootDir.filePath(user));
        for (const QString& service : userDir.entryList(dirs, QDir::Name)) {
            if (QDir(userDir.filePath(service)).entryList(entries).isEmpty() && userDir.rmdir(service))
                ++removed;
        }
        if (userDir.entryList(entries).isEmpty() && rootDir.rmdir(user))
            ++removed;
    }
    return removed;
}

// ---- generation ------------------------------------------------------------------------------

bool StatisticsService::generate(const QString& userCode, const QString& serviceId, const QString& trigger,
                                 QJsonObject* result, QString* error) {
    QString localError;
    QString& err = error ? *error : localError;
    QJsonObject localResult;
    QJsonObject& out = result ? *result : localResult;
    err.clear();
    out = QJsonObject();
    StatsLockRegistry::instance().prune();

    const bool finish = trigger == QLatin1String("finish");
    ServiceStatsLock lock = lockService(userCode, serviceId, finish ? finishLockWaitMs.load() : 0);
    if (!lock.isLocked()) {
        err = QStringLiteral("mivo.stats.busy");
        CVLOGQT_WARN << "StatisticsService::generate: busy" << serviceId;
        return false;
    }

    const MivoPathCfg& paths = MivoPathCfg::instance();
    QString dbPath;
    QString connName;
    if (trigger == QLatin1String("archiveRetry")) {
        const QString archiveDir = paths.archiveServiceDir(userCode, serviceId);
        dbPath = archiveDir.isEmpty() ? QString() : QDir(archiveDir).filePath(QStringLiteral("service.db"));
        connName = QString::fromLatin1(statsArchiveConnectionPattern).arg(userCode, serviceId);
        if (dbPath.isEmpty() || !QFileInfo::exists(dbPath)) {
            err = QStringLiteral("mivo.stats.notFound");
            CVLOGQT_WARN << "StatisticsService::generate: archiveRetry db missing" << dbPath;
            return false;
        }
    } else {
        dbPath = paths.serviceDbPath(userCode, serviceId);
        connName = statsReadConnectionName(userCode, serviceId);
    }
    if (dbPath.isEmpty()) {
        err = QStringLiteral("invalid service");
        return false;
    }

    StatsAccumulator acc;
    Roster roster;
    int examining = 0;
    QMap<QString, QString> classes;
    PassingScoreResult passing;
    QString serviceName;
    QString otherInfo;
    int64_t durationSeconds = 0;
    int32_t examined = 0;
    {
        DbConnectionGuard conn(connName, dbPath, serviceDbSchema(), false);
        if (!conn.ok()) {
            err = DbManager::instance().lastError();
            CVLOGQT_ERROR << "StatisticsService::generate: open read conn failed" << dbPath << err;
            return false;
        }
        DbReadTransactionGuard tx(connName);
        if (!tx.active()) {
            err = DbManager::instance().lastError();
            CVLOGQT_ERROR << "StatisticsService::generate: begin read tx failed" << err;
            return false;
        }
        examined = StatsDao::countExamined(connName);
        if (examined < 0) {
            err = QStringLiteral("countExamined failed");
            CVLOGQT_ERROR << "StatisticsService::generate: countExamined < 0" << serviceId;
            return false;
        }
        QStringList paperIds;
        if (!StatsDao::paperIdSet(connName, [&](const QVariantList& row) {
                paperIds << (row.isEmpty() ? QString() : row.at(0).toString());
                return true;
            })) {
            err = QStringLiteral("paperIdSet failed");
            return false;
        }
        if (paperIds.isEmpty()) {
            out = QJsonObject{{QStringLiteral("skipped"), true}, {QStringLiteral("reason"), QStringLiteral("noStartedStudents")}};
            CVLOGQT_INFO << "StatisticsService::generate: skipped (noStartedStudents)" << serviceId;
            return true;
        }
        if (paperIds.size() > 1) {
            err = QStringLiteral("mivo.stats.multiPaper");
            CVLOGQT_ERROR << "StatisticsService::generate: multi paper detected" << serviceId << paperIds.join(QLatin1Char(','));
            return false;
        }
        if (!StatsDao::loadRoster(connName, [&](const QVariantList& row) { return readRosterRow(row, roster, examining); })) {
            err = QStringLiteral("loadRoster failed");
            return false;
        }
        if (!StatsDao::loadClasses(connName, [&](const QVariantList& row) {
                if (row.size() >= 2)
                    classes.insert(row.at(0).toString(), row.at(1).toString());
                return true;
            }))
            CVLOGQT_WARN << "StatisticsService::generate: loadClasses failed, " << "className mapping degraded" << serviceId;
        passing = StatsDao::loadPassingScore(connName);
        acc.hasPassLine = passing.hasValue;
        acc.passLine = passing.value;
        serviceName = StatsDao::loadServiceName(connName);
        otherInfo = StatsDao::loadServiceOtherInfo(connName);
        durationSeconds = StatsDao::loadDurationSeconds(connName);

        QSet<QString> seen;
        const auto onRow = makePaperRowScanner(acc, seen, PaperSizeLimits::fromConfig(MivoConfig::instance()));
        if (!StatsDao::forEachSubmittedPaper(connName, paperIds.first(), onRow)) {
            err = QStringLiteral("scan failed");
            return false;
        }

        for (const auto& entry : roster) {
            if (entry.second.examState == ExamState::Submitted && !seen.contains(entry.first))
                acc.addWarning(QStringLiteral("W_RosterMissing"));
        }
        fillPointDrawCounts(acc);
        const QMap<QString, QString> analysis = StatsDao::loadQuestionAnalysis(connName);
        int populated = 0;
        for (auto& entry : acc.questionStats) {
            QuestionStat& stat = entry.second;
            const QString text = analysis.value(statsUnitKey(stat.questionId, stat.subId));
            if (!text.isEmpty()) {
                stat.analysis = text;
                ++populated;
            }
        }
        CVLOGQT_INFO << "StatisticsService::generate: analysis populated for" << populated << "unit(s)" << serviceId;
    }   // the read transaction and the connection end here, before any building

    const QJsonObject questionInfo = buildQuestionInfo(acc);
    const QJsonArray knowledgeList = buildKnowledgeList(acc);
    const StatsSummary summary = buildStatsSummary(acc, roster, classes, examined, examining, durationSeconds);

    if (passing.ok && !passing.hasValue)
        acc.addWarning(QStringLiteral("W_PassLineMissing"));
    if (!acc.questionsWithoutKnowledge.isEmpty()) {
        acc.addWarning(QStringLiteral("W_KnowledgeIdMissing"));
        CVLOGQT_WARN << "StatisticsService::generate: knowledgeId missing on" << acc.questionsWithoutKnowledge.size()
                     << "question(s), e.g." << acc.firstQuestionWithoutKnowledge << " serviceId=" << serviceId;
    }

    const int64_t generatedAt = SvrTimeService::instance().nowSecs();
    const QJsonDocument infoDoc = QJsonDocument::fromJson(otherInfo.toUtf8());
    const QJsonObject infoObject = infoDoc.isObject() ? infoDoc.object() : QJsonObject();
    out = QJsonObject{{QStringLiteral("schemaVersion"), 1},
                      {QStringLiteral("serviceId"), serviceId},
                      {QStringLiteral("serviceName"), serviceName},
                      {QStringLiteral("examInfo"), infoDoc.isObject() ? QJsonValue(infoObject) : QJsonValue()},
                      {QStringLiteral("userCode"), userCode},
                      {QStringLiteral("trigger"), trigger},
                      {QStringLiteral("generatedAt"), static_cast<double>(generatedAt)},
                      {QStringLiteral("summary"), summary.summary},
                      {QStringLiteral("questionInfo"), questionInfo},
                      {QStringLiteral("studentList"), summary.studentList},
                      {QStringLiteral("knowledgeList"), knowledgeList},
                      {QStringLiteral("warnings"), QJsonArray::fromStringList(dedupKeepFirst(acc.warnings))}};

    auto fail = [&](const char* text) {
        err = QString::fromLatin1(text);
        out = QJsonObject();
        CVLOGQT_ERROR << "StatisticsService::generate:" << err << serviceId;
        return false;
    };
    const QString dir = paths.statsDir(userCode, serviceId);
    if (dir.isEmpty() || !QDir().mkpath(dir))
        return fail("mkpath stats dir failed");
    // The number is written before the report: a failed report write still uses it up.
    const int64_t seq = readSeq(paths.statsSeqPath(userCode, serviceId)) + 1;
    if (!writeFileAtomically(paths.statsSeqPath(userCode, serviceId), QByteArray::number(static_cast<qlonglong>(seq))))
        return fail("write seq.dat failed");
    const QString fileName = CloudKeys::statsFileName(serviceId, generatedAt, static_cast<int>(seq));
    const QString reportPath = QDir(dir).filePath(fileName);
    if (!writeFileAtomically(reportPath, QJsonDocument(out).toJson(QJsonDocument::Compact)))
        return fail("write stats enz failed");
    const CloudProfile profile = CloudKeys::profileFromJson(infoObject);
    const QString key = CloudKeys::statsKey(profile, serviceId, fileName, generatedAt);
    const QString evalId = MivoPathCfg::isValidId(profile.evalId) ? profile.evalId : QString();
    const QString metaPath = paths.statsMetaPath(userCode, serviceId);
    const QJsonObject meta = buildStatsMeta(serviceId, generatedAt, seq, key, trigger, evalId, serviceName);
    if (!writeFileAtomically(metaPath, QJsonDocument(meta).toJson(QJsonDocument::Compact)))
        return fail("write meta.json failed");
    CVLOGQT_INFO << "StatisticsService::generate: stored" << serviceId << trigger << fileName;

    lock = ServiceStatsLock();
    uploadOne(userCode, serviceId, reportPath, key);
    out.insert(QStringLiteral("cloud"), readStatsCloudState(metaPath));
    return true;
}

// ---- upload and backfill ---------------------------------------------------------------------

bool StatisticsService::uploadOne(const QString& userCode, const QString& serviceId, const QString& reportPath,
                                  const QString& remoteKey, QString* url) {
    return uploadWithLock(userCode, serviceId, reportPath, remoteKey, url, false);
}

bool StatisticsService::uploadWithLock(const QString& userCode, const QString& serviceId, const QString& reportPath,
                                       const QString& remoteKey, QString* url, bool lockHeld) {
    if (url)
        url->clear();
    if (remoteKey.isEmpty()) {
        CVLOGQT_WARN << "StatisticsService::uploadOne: empty remote key, skip" << serviceId;
        return false;
    }
    if (reportPath.isEmpty()) {
        CVLOGQT_WARN << "StatisticsService::uploadOne: empty enz path, skip" << serviceId;
        return false;
    }
    const QString metaPath = MivoPathCfg::instance().statsMetaPath(userCode, serviceId);
    QJsonObject meta;
    readJsonObjectFile(metaPath, &meta);
    const QString evalId = meta.value(QStringLiteral("evalId")).toString();

    // Each state write goes to the file as it is now, under the service's lock, and only while the
    // file still describes this report: a newer report's state is never overwritten by this one.
    auto writeState = [&](const QString& state, const QString* stateUrl, const QString* stateKey,
                          const std::function<void(QJsonObject&)>& extra) {
        ServiceStatsLock writeLock;
        if (!lockHeld) {
            writeLock = lockService(userCode, serviceId, finishLockWaitMs.load());
            if (!writeLock.isLocked()) {
                CVLOGQT_WARN << "StatisticsService::uploadOne: statistics lock busy, state not written" << serviceId;
                return;
            }
        }
        QJsonObject current;
        if (readJsonObjectFile(metaPath, &current) && current.value(kMetaKey).toString() != remoteKey) {
            CVLOGQT_WARN << "StatisticsService::uploadOne: meta.json names a newer report, state not written" << serviceId;
            return;
        }
        if (extra)
            extra(current);
        writeStatsMetaState(metaPath, current, state, stateUrl, stateKey);
    };

    cv_cloud::CloudService& cloud = cv_cloud::CloudService::instance();
    if (cloud.type() == 0) {
        writeState(QStringLiteral("local"), nullptr, nullptr, nullptr);
        return false;
    }
    if (!cloud.isInitialized()) {
        writeState(QStringLiteral("pending"), nullptr, nullptr, nullptr);
        return false;
    }
    int timeoutMs = MivoConfig::instance().statsUploadTimeoutMs();
    if (timeoutMs < 1)
        timeoutMs = 7000;
    const cv_cloud::CloudUploadResult up =
        cloud.upload(reportPath, remoteKey, SvrTimeService::instance().nowSecs(), timeoutMs);
    if (!up.ok) {
        writeState(QStringLiteral("pending"), nullptr, nullptr, nullptr);
        CVLOGQT_WARN << "StatisticsService: upload failed" << serviceId << up.error;
        return false;
    }
    if (url)
        *url = up.url;
    const ServerApiResult reg =
        ServerApiClient::instance().registerFile(evalId, serviceId, kStatsFileType, remoteKey, kRegisterTimeoutMs);
    if (reg.ok) {
        writeState(QStringLiteral("uploaded"), &up.url, &remoteKey,
                   [](QJsonObject& m) { m.insert(QStringLiteral("urlRegistered"), true); });
        return true;
    }
    if (reg.httpStatus == 404 || reg.httpStatus == 501) {
        writeState(QStringLiteral("uploaded"), &up.url, &remoteKey,
                   [](QJsonObject& m) { m.insert(QStringLiteral("urlRegistered"), false); });
        CVLOGQT_WARN << "StatisticsService: registerFile unsupported by server" << "(httpStatus=" << reg.httpStatus
                     << "), stats marked uploaded," << "retry stopped" << serviceId;
        return false;
    }
    writeState(QStringLiteral("pending"), &up.url, nullptr, nullptr);
    CVLOGQT_WARN << "StatisticsService: registerFile failed" << serviceId << reg.error;
    return false;
}

void StatisticsService::uploadStatsIfPending(const QString& userCode, const QString& serviceId) {
    StatsLockRegistry::instance().prune();
    const ServiceStatsLock lock = lockService(userCode, serviceId, 0);
    if (!lock.isLocked())
        return;
    const MivoPathCfg& paths = MivoPathCfg::instance();
    QJsonObject meta;
    if (!readJsonObjectFile(paths.statsMetaPath(userCode, serviceId), &meta))
        return;
    const QString key = meta.value(kMetaKey).toString();
    if (meta.value(kMetaState).toString() != QLatin1String("pending") || key.isEmpty())
        return;
    const QString dir = paths.statsDir(userCode, serviceId);
    const QString name = reportFileNameFromCloud(key);
    const QString aligned = dir.isEmpty() || name.isEmpty() ? QString() : QDir(dir).filePath(name);
    if (!isFile(aligned)) {
        CVLOGQT_WARN << "StatisticsService::uploadStatsIfPending: aligned file missing" << serviceId << key;
        return;
    }
    uploadWithLock(userCode, serviceId, aligned, key, nullptr, true);
}

int StatisticsService::backfillPendingStats() {
    const QList<QPair<QString, QString>> pending = listPendingStats(MivoPathCfg::instance().statsRoot());
    const bool onWorker = std::this_thread::get_id() == workerId_.load();
    int attempted = 0;
    for (const auto& entry : pending) {
        if (onWorker && stopping_)
            break;   // quitting: no further entry starts
        uploadStatsIfPending(entry.first, entry.second);
        ++attempted;
    }
    if (!pending.isEmpty())
        CVLOGQT_INFO << "StatisticsService::backfillPendingStats: attempted" << attempted << "pending entries";
    return attempted;
}

void StatisticsService::scheduleBackfill() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    auto arm = [app] { QTimer::singleShot(0, app, [] { StatisticsService::instance().backfillTimerSlot(); }); };
    // A timer starts only on a thread with an event loop; the HTTP threads have none.
    if (QThread::currentThread() == app->thread())
        arm();
    else
        QMetaObject::invokeMethod(app, arm, Qt::QueuedConnection);
}

void StatisticsService::backfillTimerSlot() {
    std::lock_guard<std::mutex> lock(workerMutex_);
    if (stopping_)
        return;
    if (!worker_) {
        worker_ = std::make_unique<std::thread>([this] { workerLoop(); });
        workerId_ = worker_->get_id();
    }
    if (queued_)
        return;   // the queued run will see this one's entries too
    queued_ = true;
    workerCv_.notify_all();
}

void StatisticsService::workerLoop() {
    std::unique_lock<std::mutex> lock(workerMutex_);
    for (;;) {
        workerCv_.wait(lock, [this] { return queued_ || stopping_; });
        if (stopping_)
            break;
        queued_ = false;
        running_ = true;
        lock.unlock();
        backfillPendingStats();
        lock.lock();
        running_ = false;
        workerCv_.notify_all();
    }
    exited_ = true;
    workerCv_.notify_all();
}

bool StatisticsService::stopWorker(int waitMs) {
    std::unique_lock<std::mutex> lock(workerMutex_);
    stopping_ = true;
    workerCv_.notify_all();
    if (!worker_) {
        stopping_ = false;
        return true;
    }
    if (!workerCv_.wait_for(lock, std::chrono::milliseconds(std::max(0, waitMs)), [this] { return exited_; }))
        return false;
    worker_->join();
    worker_.reset();
    workerId_ = std::thread::id();
    exited_ = false;
    queued_ = false;
    stopping_ = false;
    return true;
}

// ---- retrieval -------------------------------------------------------------------------------

void StatisticsService::setMillisClock(std::function<int64_t()> clock) {
    QMutexLocker guard(&clockMutex_);
    millisClock_ = std::move(clock);
}

int64_t StatisticsService::nowMillis() const {
    QMutexLocker guard(&clockMutex_);
    return millisClock_ ? millisClock_() : QDateTime::currentMSecsSinceEpoch();
}

bool StatisticsService::hasLiveOrArchivedDb(const QString& userCode, const QString& serviceId) const {
    const MivoPathCfg& paths = MivoPathCfg::instance();
    if (isFile(paths.serviceDbPath(userCode, serviceId)))
        return true;
    const QString archiveDir = paths.archiveServiceDir(userCode, serviceId);
    return !archiveDir.isEmpty() && isFile(QDir(archiveDir).filePath(QStringLiteral("service.db")));
}

bool StatisticsService::fetchCloudCopy(const QString& dir, const QString& serviceId, const QString& url,
                                       QJsonObject* result, QString* error) {
    auto fetchFailed = [&] {
        if (error)
            *error = QStringLiteral("mivo.stats.cloudFetchFailed");
        return false;
    };
    // Only a web URL is fetched: a file: or qrc: URL would read a local file.
    const QString scheme = QUrl(url).scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        CVLOGQT_WARN << "StatisticsService::getLocal: cloud URL is not http(s), not fetched" << serviceId;
        return fetchFailed();
    }
    // Each retrieval downloads into a folder of its own, made here exclusively (a creation fails
    // when the name exists), so no two retrievals ever share a download file, even when they start
    // in the same millisecond. The folder is hidden from the listings and removed on every path.
    QString tmpDir;
    for (int attempt = 0; attempt < 16 && tmpDir.isEmpty(); ++attempt) {
        const QString name = QStringLiteral(".dl_%1_%2.tmp")
                                 .arg(nowMillis())
                                 .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        if (QDir(dir).mkdir(name))
            tmpDir = QDir(dir).filePath(name);
    }
    if (tmpDir.isEmpty())
        return fetchFailed();
    struct RemoveOnExit {
        QString path;
        ~RemoveOnExit() { QDir(path).removeRecursively(); }
    } cleanup{tmpDir};
    const QString tmpPath = QDir(tmpDir).filePath(QStringLiteral("report.json"));

    cv_common_qt::FileDownloader::Options options;
    options.timeoutMs = kDownloadTimeoutMs;
    options.maxRetries = 0;
    options.backoffMs = 1000;
    options.skipIfExists = false;
    options.verifySsl = true;
    const cv_common_qt::FileDownloader::Result r = cv_common_qt::FileDownloader::download(url, tmpPath, options);
    if (!r.ok)
        return fetchFailed();
    QFile file(tmpPath);
    if (!file.open(QIODevice::ReadOnly))
        return fetchFailed();
    const QByteArray bytes = file.readAll();
    file.close();
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (!doc.isObject())
        return fetchFailed();
    const QJsonObject report = doc.object();

    QString name = reportFileNameFromCloud(url);
    if (name.isEmpty())
        name = CloudKeys::statsFileName(serviceId, static_cast<int64_t>(report.value(QStringLiteral("generatedAt")).toDouble(0)), 0);
    const QString target = QDir(dir).filePath(name);
    if (!QFileInfo::exists(target))
        writeFileAtomically(target, bytes);
    if (result)
        *result = QJsonObject{{QStringLiteral("source"), QStringLiteral("cloud")}, {QStringLiteral("data"), report}};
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
        QJsonObject report;
        if (!readJsonObjectFile(info.filePath(), &report))
            continue;
        if (result)
            *result = QJsonObject{{QStringLiteral("source"), QStringLiteral("local")}, {QStringLiteral("data"), report}};
        return true;
    }
    CVLOGQT_WARN << "W_LocalCorrupt: StatisticsService::getLocal local read/parse " << "failed, fallback to cloud"
                 << serviceId;

    QJsonObject meta;
    readJsonObjectFile(paths.statsMetaPath(userCode, serviceId), &meta);
    const QString url = meta.value(kMetaUrl).toString();
    if (!url.isEmpty()) {
        if (!QDir().mkpath(dir)) {
            if (error)
                *error = QStringLiteral("mivo.stats.cloudFetchFailed");
            return false;
        }
        return fetchCloudCopy(dir, serviceId, url, result, error);
    }
    if (!hasLiveOrArchivedDb(userCode, serviceId)) {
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

} // namespace cv_mivo

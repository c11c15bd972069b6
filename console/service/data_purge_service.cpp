#include "console/service/data_purge_service.h"

#include "common/cv_file.h"
#include "common/path_cfg.h"
#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_config.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/db/db_manager.h"
#include "console/db/db_scope_guards.h"
#include "console/cloud/server_api_client.h"
#include "console/db/service_db_schema.h"
#include "console/db/service_place.h"
#include "console/service/auth_service.h"
#include "console/service/command_service.h"
#include "console/service/exam_service.h"
#include "console/service/service_lifecycle.h"
#include "console/service/service_runtime.h"
#include "console/service/session_service.h"
#include "console/stats/statistics_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <sys/stat.h>

namespace cv_mivo {

namespace {

// The session schema version this program writes.
constexpr int kCurrentSessionSchema = 1;

QString clean(const QString& path) { return QDir::cleanPath(QDir::fromNativeSeparators(path)); }

bool lexists(const QString& path, struct stat* st = nullptr) {
    struct stat local {};
    const QByteArray p = QFile::encodeName(path);
    return !p.isEmpty() && ::lstat(p.constData(), st ? st : &local) == 0;
}

bool isLink(const QString& path) {
    struct stat st {};
    return lexists(path, &st) && S_ISLNK(st.st_mode);
}

// Sub-folders (not links) of `dir` whose names are valid ids, by name.
QStringList validSubDirs(const QString& dir) {
    QStringList out;
    if (dir.isEmpty())
        return out;
    for (const QString& name : QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden,
                                                   QDir::Name))
        if (MivoPathCfg::isValidId(name))
            out << name;
    return out;
}

QString staticUrlfileRoot() {
    const QString root = MivoPathCfg::instance().staticRoot();
    return root.isEmpty() ? QString() : clean(root + QStringLiteral("/urlfile"));
}

struct Root {
    QString path;
    QString parent;
    const char* kind;
};

QList<Root> deletionRoots() {
    const MivoPathCfg& paths = MivoPathCfg::instance();
    const std::string appRoot = cv_common::PathCfg::instance().appRoot();
    const QString app = appRoot.empty() ? QString() : clean(QString::fromStdString(appRoot));
    return {{paths.appDataRoot(), app, "appDataRoot"},
            {paths.statsRoot(), app, "statsRoot"},
            {paths.archiveRoot(), app, "archiveRoot"},
            {staticUrlfileRoot(), paths.staticRoot(), "staticUrlfile"}};
}

// Steps 5 and 6 of the target check: an existing target must resolve inside the parent.
bool resolvesInside(const QString& target, const QString& parent) {
    const QString canonicalParent = QFileInfo(parent).canonicalFilePath();
    const QString canonicalTarget = QFileInfo(target).canonicalFilePath();
    if (canonicalParent.isEmpty() || canonicalTarget.isEmpty())
        return true;
    return canonicalTarget.startsWith(canonicalParent + QLatin1Char('/'));
}

void walk(const QByteArray& path, int64_t* bytes, int32_t* entries) {
    DIR* dir = ::opendir(path.constData());
    if (!dir)
        return;
    while (dirent* e = ::readdir(dir)) {
        const QByteArray name(e->d_name);
        if (name == "." || name == "..")
            continue;
        const QByteArray child = path + '/' + name;
        struct stat st {};
        if (::lstat(child.constData(), &st) != 0)
            continue;
        ++*entries;
        if (S_ISDIR(st.st_mode))
            walk(child, bytes, entries);
        else if (S_ISREG(st.st_mode))
            *bytes += static_cast<int64_t>(st.st_size);
    }
    ::closedir(dir);
}

// The purging flag of the call that set it, cleared on every return.
class PurgingFlag {
public:
    explicit PurgingFlag(DataPurgeService& s) : s_(s) {}
    ~PurgingFlag() {
        if (held_)
            s_.endPurging();
    }
    bool take() { return held_ = s_.beginPurging(); }
    PurgingFlag(const PurgingFlag&) = delete;
    PurgingFlag& operator=(const PurgingFlag&) = delete;

private:
    DataPurgeService& s_;
    bool held_ = false;
};

} // namespace

DataPurgeService& DataPurgeService::instance() {
    static DataPurgeService s;
    return s;
}

void DataPurgeService::setTestHooks(TestHooks hooks) {
    std::lock_guard<std::mutex> lock(hooksMutex_);
    hooks_ = std::move(hooks);
}

DataPurgeService::TestHooks DataPurgeService::hooks() const {
    std::lock_guard<std::mutex> lock(hooksMutex_);
    return hooks_;
}

// Start-up ---------------------------------------------------------------------------------------

int DataPurgeService::autoPurgeAtStartup(QString* errorText) {
    if (!MivoConfig::instance().autoPurgeOnSchemaChange())
        return 0;
    QString badRoot;
    if (!validDeleteRoots(&badRoot)) {
        CVLOGQT_ERROR << "DataPurgeService::autoPurgeAtStartup: invalid delete root (empty/relative), abort" << badRoot;
        if (errorText)
            *errorText = QStringLiteral("invalid delete root: %1").arg(badRoot);
        return -1;
    }
    int purged = 0;
    bool failed = false;
    for (const StaleService& s : collectStaleServices()) {
        QString err;
        if (deleteServiceArtifacts(s.userCode, s.serviceId, &err, s.leftover)) {
            ++purged;
            CVLOGQT_INFO << "DataPurgeService::autoPurgeAtStartup: purged stale service" << s.userCode << s.serviceId;
        } else {
            failed = true;
            if (errorText)
                *errorText = err;
            CVLOGQT_ERROR << "DataPurgeService::autoPurgeAtStartup: purge failed" << s.userCode << s.serviceId << err;
        }
    }
    return failed ? -1 : purged;
}

QList<StaleService> DataPurgeService::collectStaleServices() {
    QList<StaleService> out;
    const MivoPathCfg& paths = MivoPathCfg::instance();
    for (const QString& user : validSubDirs(paths.usersRoot())) {
        for (const QString& service : validSubDirs(paths.servicesDir(user))) {
            if (ExamService::instance().isBeingCreated(service))
                continue;
            SessionInfo info;
            if (SessionService::instance().read(paths.sessionJsonPath(user, service), info)) {
                if (info.schemaVersion >= 2) {
                    CVLOGQT_ERROR << "DataPurgeService: downgrade detected, skip service" << user << service
                                  << "sessionSchema" << info.schemaVersion << "current" << kCurrentSessionSchema;
                } else if (info.schemaVersion <= 0) {
                    out.append({user, service, false});
                }
                continue;
            }
            if (!lexists(paths.serviceDbPath(user, service))) {
                out.append({user, service, true});
                continue;
            }
            if (probeDb(user, service) == 2)
                CVLOGQT_WARN << "DataPurgeService: orphan db unopenable, keep" << user << service;
        }
    }
    return out;
}

int DataPurgeService::probeDb(const QString& userCode, const QString& serviceId) {
    const QString path = MivoPathCfg::instance().serviceDbPath(userCode, serviceId);
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return 2;
    DbConnectionGuard probe(QStringLiteral("mivo_purge_probe_%1_%2").arg(userCode, serviceId), path, serviceDbSchema(),
                            false);
    if (probe.ok())
        return 0;
    CVLOGQT_WARN << "DataPurgeService::probeDb: db unopenable, keep (fail-closed)" << userCode << serviceId;
    return 2;
}

// One service ------------------------------------------------------------------------------------

void DataPurgeService::closeConnections(const QStringList& names) {
    DbManager& db = DbManager::instance();
    const TestHooks h = hooks();
    for (const QString& name : names) {
        if (h.keepConnection && h.keepConnection(name))
            continue;
        if (db.isRegistered(name))
            db.forceClose(name);
    }
}

bool DataPurgeService::deleteServiceArtifacts(const QString& userCode, const QString& serviceId, QString* error,
                                              bool keepStatsAndArchive) {
    auto setError = [error](const QString& text) {
        if (error)
            *error = text;
    };
    if (!MivoPathCfg::isValidId(userCode) || !MivoPathCfg::isValidId(serviceId)) {
        setError(QStringLiteral("deleteServiceArtifacts: invalid id"));
        return false;
    }
    const QStringList names = serviceConnectionNames(userCode, serviceId);
    DbRegistrationBlock block(names);
    closeConnections(names);
    ExamService::instance().forgetHeldConnections(serviceId);

    bool failed = false;
    for (const QString& name : DbManager::instance().connectionNames()) {
        if (!names.contains(name))
            continue;
        failed = true;
        setError(QStringLiteral("connection residual: %1").arg(name));
        CVLOGQT_WARN << "DataPurgeService::deleteServiceArtifacts: connection residual" << name << userCode << serviceId;
    }
    if (failed)
        return false;

    const MivoPathCfg& paths = MivoPathCfg::instance();
    struct Artifact {
        const char* label;
        QString dir;
        QString parent;
    };
    QList<Artifact> artifacts{{"staticUrlfilePerSid", paths.urlfileDir(serviceId), staticUrlfileRoot()}};
    if (!keepStatsAndArchive) {
        artifacts.append({"statsDir", paths.statsDir(userCode, serviceId), paths.statsRoot()});
        artifacts.append({"archiveDir", paths.archiveServiceDir(userCode, serviceId), paths.archiveRoot()});
    }
    auto removeArtifact = [&](const Artifact& a) {
        if (!isSafeDeleteTarget(a.dir, a.parent)) {
            failed = true;
            setError(QStringLiteral("unsafe delete target (%1): %2").arg(QLatin1String(a.label), a.dir));
            CVLOGQT_WARN << "DataPurgeService: reject unsafe delete target" << QLatin1String(a.label) << a.dir;
            return;
        }
        QString err;
        if (!removeTree(a.dir, &err)) {
            failed = true;
            setError(err);
            CVLOGQT_WARN << "DataPurgeService: remove failed" << a.dir << err;
        }
    };
    for (const Artifact& a : artifacts)
        removeArtifact(a);
    if (failed) {
        CVLOGQT_WARN << "DataPurgeService: keep anchor serviceDir (partial failure)" << userCode << serviceId;
        return false;
    }
    removeArtifact({"serviceDir", paths.serviceDir(userCode, serviceId), paths.servicesDir(userCode)});
    return !failed;
}

// Roots and checks -------------------------------------------------------------------------------

bool DataPurgeService::deleteRoot(const QString& root, QString* error) {
    for (const Root& r : deletionRoots()) {
        if (r.path.isEmpty() || root != r.path)
            continue;
        if (!isSafeRoot(root, r.parent)) {
            if (error)
                *error = QStringLiteral("deleteRoot: unsafe root: %1").arg(root);
            CVLOGQT_ERROR << "DataPurgeService::deleteRoot: unsafe root" << root << "allowParent" << r.parent;
            return false;
        }
        return removeTree(root, error);
    }
    if (error)
        *error = QStringLiteral("deleteRoot: unrecognized root: %1").arg(root);
    CVLOGQT_ERROR << "DataPurgeService::deleteRoot: unrecognized root" << root;
    return false;
}

bool DataPurgeService::validDeleteRoots(QString* path) {
    for (const Root& r : deletionRoots()) {
        if (r.path.isEmpty() || QDir::isRelativePath(r.path)) {
            if (path)
                *path = r.path;
            return false;
        }
    }
    return true;
}

bool DataPurgeService::isSafeDeleteTarget(const QString& target, const QString& allowedParent) {
    if (target.isEmpty() || allowedParent.isEmpty())
        return false;
    const QString t = clean(target);
    const QString p = clean(allowedParent);
    if (t == p || !t.startsWith(p + QLatin1Char('/')))
        return false;
    if (isLink(t))
        return false;
    return resolvesInside(t, p);
}

bool DataPurgeService::isSafeRoot(const QString& root, const QString& allowedParent) {
    if (root.isEmpty() || allowedParent.isEmpty() || QDir::isRelativePath(root) || QDir::isRelativePath(allowedParent))
        return false;
    const QString r = clean(root);
    const QString p = clean(allowedParent);
    if (r == p || QFileInfo(r).path() != p)
        return false;
    if (isLink(r))
        return false;
    return resolvesInside(r, p);
}

bool DataPurgeService::makeTreeWritable(const QString& path) { return makeWritableRecursive(path); }

bool DataPurgeService::removeTree(const QString& path, QString* error) {
    if (path.isEmpty()) {
        if (error)
            *error = QStringLiteral("removeTree: empty path");
        return false;
    }
    if (!lexists(path))
        return true;
    const TestHooks h = hooks();
    const std::string native = QFile::encodeName(path).toStdString();
    for (int attempt = 0; attempt < 2; ++attempt) {
        makeTreeWritable(path);
        if (h.failRemoval && h.failRemoval(path))
            continue;
        if (cv_common::CvFile::removeAll(native))
            return true;
    }
    if (error)
        *error = QStringLiteral("removeTree failed: %1").arg(path);
    return false;
}

int64_t DataPurgeService::treeBytes(const QString& path) {
    int64_t bytes = 0;
    int32_t entries = 0;
    walk(QFile::encodeName(path), &bytes, &entries);
    return bytes;
}

int32_t DataPurgeService::treeEntryCount(const QString& path) {
    int64_t bytes = 0;
    int32_t entries = 0;
    walk(QFile::encodeName(path), &bytes, &entries);
    return entries;
}

// Maintenance reset ------------------------------------------------------------------------------

QStringList DataPurgeService::findNewerData() {
    QStringList out;
    const MivoPathCfg& paths = MivoPathCfg::instance();
    for (const QString& user : validSubDirs(paths.usersRoot())) {
        for (const QString& service : validSubDirs(paths.servicesDir(user))) {
            SessionInfo info;
            const bool read = SessionService::instance().read(paths.sessionJsonPath(user, service), info);
            const bool newer = read ? info.schemaVersion >= 2
                                    : lexists(paths.serviceDbPath(user, service)) && probeDb(user, service) == 2;
            if (newer)
                out << user + QLatin1Char('/') + service;
        }
    }
    return out;
}

QStringList DataPurgeService::findResiduals(const QString& root, const QString& label) {
    QStringList out;
    const MivoPathCfg& paths = MivoPathCfg::instance();
    for (const QString& user : validSubDirs(root))
        for (const QString& service : validSubDirs(QDir(root).filePath(user)))
            if (!lexists(paths.serviceDir(user, service)))
                out << QStringLiteral("%1 residual without service dir: %2/%3").arg(label, user, service);
    return out;
}

QStringList DataPurgeService::collectWarnings(bool* residualFound) {
    QStringList warnings;
    const MivoPathCfg& paths = MivoPathCfg::instance();
    for (const auto& pending : StatisticsService::instance().listPendingStats(paths.statsRoot()))
        warnings << QStringLiteral("stats pending upload: %1/%2").arg(pending.first, pending.second);
    const QStringList residuals = findResiduals(paths.statsRoot(), QStringLiteral("stats")) +
                                  findResiduals(paths.archiveRoot(), QStringLiteral("archive"));
    if (residualFound)
        *residualFound = !residuals.isEmpty();
    return warnings + residuals;
}

void DataPurgeService::measure(WipeReport& report, bool before) {
    const QList<Root> roots = deletionRoots();
    if (before) {
        report.targets.clear();
        report.totalBytes = 0;
    }
    for (int i = 0; i < roots.size(); ++i) {
        if (before) {
            WipeTarget t;
            t.path = roots.at(i).path;
            t.kind = QLatin1String(roots.at(i).kind);
            report.targets.append(t);
        }
        WipeTarget& t = report.targets[i];
        t.exists = !t.path.isEmpty() && lexists(t.path);
        t.bytes = t.exists ? treeBytes(t.path) : 0;
        if (before) {
            t.entries = t.exists ? treeEntryCount(t.path) : 0;
            report.totalBytes += t.bytes;
        }
    }
}

QStringList DataPurgeService::findUndelivered(int32_t* students) {
    const MivoPathCfg& paths = MivoPathCfg::instance();
    ExamService& exam = ExamService::instance();
    QStringList lines;
    int32_t total = 0;
    auto add = [&](const QString& user, const QString& folder, const QStringList& codes) {
        if (codes.isEmpty())
            return;
        total += codes.size();
        lines << QStringLiteral("papers not delivered: %1/%2: %3").arg(user, folder, codes.join(QLatin1Char(',')));
    };
    for (const QString& user : validSubDirs(paths.usersRoot())) {
        for (const QString& service : validSubDirs(paths.servicesDir(user))) {
            const ServicePlace place = ServicePlace::live(user, service);
            if (QFileInfo::exists(place.dbPath))
                add(user, service, exam.undeliveredStudents(place, true, nullptr));
        }
    }
    for (const QString& user : validSubDirs(paths.archiveRoot()))
        for (const ExamService::UndeliveredArchive& a : exam.undeliveredArchives(user))
            add(user, a.folder, a.students);
    if (students)
        *students = total;
    return lines;
}

int DataPurgeService::wipeAllAppData(bool reportOnly, WipeReport* report, QString* error, bool undeliveredConfirmed) {
    WipeReport r;
    auto done = [&](int code) {
        if (report)
            *report = r;
        return code;
    };
    auto refuse = [&](int code, const QString& text) {
        if (error)
            *error = text;
        CVLOGQT_WARN << "DataPurgeService::wipeAllAppData: refused, code=" + QString::number(code) << text;
        return done(code);
    };
    const MivoPathCfg& paths = MivoPathCfg::instance();
    PurgingFlag flag(*this);
    {
        ServiceOperationLocker lock;
        // The flag first: while another purge deletes, its half-removed services would read as
        // running or newer data.
        if (!reportOnly && !flag.take()) {
            CVLOGQT_WARN << "DataPurgeService::wipeAllAppData: another purge is running";
            return done(WipeBusy);
        }
        if (ServiceLifecycle::state() == ServiceState::Running || !ServiceLifecycle::isIdle())
            return refuse(WipeServiceRunning, QStringLiteral("service lifecycle running/not drained"));
        // A finish past its drain still deletes under its own registration block.
        if (!reportOnly && !ExamService::instance().finishingServiceId().isEmpty())
            return refuse(WipeServiceRunning, QStringLiteral("service lifecycle running/not drained"));
        for (const QString& user : validSubDirs(paths.usersRoot()))
            if (!ServiceRuntime::instance().listRunningServices(user).isEmpty())
                return refuse(WipeServiceRunning, QStringLiteral("running service for user %1").arg(user));
        const QStringList newer = findNewerData();
        if (!newer.isEmpty())
            return refuse(WipeNewerData, QStringLiteral("data newer than binary: %1").arg(newer.join(QLatin1Char(','))));
    }

    measure(r, true);
    r.warnings = collectWarnings(&r.finishedResidual);
    const QStringList undelivered = findUndelivered(&r.undeliveredPapers);
    r.warnings << undelivered;
    if (!reportOnly && !undelivered.isEmpty() && !undeliveredConfirmed)
        return refuse(WipeUndelivered, QStringLiteral("papers not delivered: %1").arg(r.undeliveredPapers));
    if (reportOnly) {
        CVLOGQT_INFO << "DataPurgeService::wipeAllAppData: report, totalBytes=" + QString::number(r.totalBytes) +
                            " warnings=" + QString::number(r.warnings.size());
        return done(WipeDone);
    }
    QString badRoot;
    if (!validDeleteRoots(&badRoot)) {
        CVLOGQT_ERROR << "DataPurgeService::wipeAllAppData: invalid delete root (empty/relative), abort" << badRoot;
        return refuse(WipeInvalidRoot, QStringLiteral("invalid delete root: %1").arg(badRoot));
    }

    QStringList names;
    QStringList serviceIds;
    for (const QString& user : validSubDirs(paths.usersRoot())) {
        for (const QString& service : validSubDirs(paths.servicesDir(user))) {
            names << serviceConnectionNames(user, service);
            serviceIds << service;
        }
    }
    // The upload worker's connections to the archives.
    for (const QString& user : validSubDirs(paths.archiveRoot())) {
        const QString root = paths.archiveServiceDir(user, QStringLiteral("x"));
        for (const QString& folder : QDir(QFileInfo(root).path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const ServicePlace place = ServicePlace::archive(user, folder);
            if (place.isValid())
                names << place.connectionName;
        }
    }
    {
        DbRegistrationBlock block(names);
        closeConnections(names);
        for (const QString& id : serviceIds)
            ExamService::instance().forgetHeldConnections(id);
        for (const Root& root : deletionRoots()) {
            QString err;
            if (!deleteRoot(root.path, &err)) {
                r.failures << QStringLiteral("%1: %2").arg(root.path, err);
                CVLOGQT_WARN << "DataPurgeService: deleteRoot failed" << root.path << err;
            }
        }
    }
    measure(r, false);

    AuthService::instance().clearAllSessions();
    ServiceRuntime::instance().clear();
    CommandService::instance().clearAll();
    ServerApiClient::instance().setSessionId(QString());

    r.purged = r.failures.isEmpty();
    r.restartRequired = true;
    CVLOGQT_INFO << "DataPurgeService::wipeAllAppData: purge done, purged=" << r.purged
                 << "failures=" + QString::number(r.failures.size());
    return done(WipeDone);
}

} // namespace cv_mivo

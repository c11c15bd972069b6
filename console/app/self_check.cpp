#include "console/app/self_check.h"

#include "common/cv_file.h"
#include "common/cv_log.h"
#include "common/key_store.h"
#include "common/path_cfg.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/app/console_main.h"
#include "console/app/exit_codes.h"
#include "console/db/sqlcipher_driver.h"
#include "common/update/install_record.h"
#include "common/update/install_tree.h"
#include "console/update/json_file.h"
#include "common/update/update_paths.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <vector>

namespace cv_mivo {

namespace {

constexpr const char* kStaticSubDir = "cv_tarn/static";
constexpr const char* kServiceDbName = "service.db";
constexpr int64_t kMaxExactJsonInteger = 9007199254740992LL;   // 2^53

std::atomic<unsigned long long> g_probeSerial{0};

void setError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

std::string updateFolder(const std::string& dataRoot, const std::string& app) {
    return dataRoot + "/update/" + app;
}

// The running executable's own file (the link /proc/self/exe); empty when it cannot be read.
std::string runningExecutablePath() {
    std::vector<char> buf(260);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::string();
        if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The database key of the key store; empty when the store cannot be initialised.
std::string databaseKey() {
    cv_common::KeyStore& ks = cv_common::KeyStore::instance();
    if (!ks.init()) return std::string();
    return ks.legacyKey();
}

// A build stamp goes out as a JSON number when it is a plain decimal integer that JSON readers
// hold exactly (|n| <= 2^53); anything else stays text, so no digit is ever lost.
QJsonValue buildValue(const std::string& build) {
    int64_t n = 0;
    const char* first = build.data();
    const char* last = first + build.size();
    const auto res = std::from_chars(first, last, n, 10);
    if (!build.empty() && res.ec == std::errc() && res.ptr == last && n >= -kMaxExactJsonInteger &&
        n <= kMaxExactJsonInteger)
        return QJsonValue(static_cast<qint64>(n));
    return QJsonValue(QString::fromStdString(build));
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

} // namespace

bool checkConfigPresent(const std::string& app, std::string* error) {
    const std::string resource = ":/config/" + app + ".ini";
    if (QFile::exists(qs(resource))) return true;

    cv_common::PathCfg paths;
    paths.init(kOrganisation, app);
    const std::string user = paths.cfgDir() + "/" + app + ".ini";
    if (QFileInfo::exists(qs(user))) {
        QFile f(qs(user));
        if (f.open(QIODevice::ReadOnly)) return true;
        setError(error, "config not readable: " + user);
        return false;
    }
    setError(error, "config not found (qrc=" + resource + ", user=" + user + ")");
    return false;
}

bool tryOpenServiceDb(const std::string& path, std::string* error) {
    registerSqlCipherDriver();
    const QString name = QStringLiteral("cv_self_check_%1").arg(++g_probeSerial);
    const std::string key = databaseKey();
    const bool cipher = QSqlDatabase::isDriverAvailable(QLatin1String(kSqlCipherDriverName)) && !key.empty();
    const QString driver = cipher ? QString::fromLatin1(kSqlCipherDriverName) : QStringLiteral("QSQLITE");

    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(driver, name);
        db.setDatabaseName(qs(path));
        if (cipher) db.setPassword(qs(key));
        if (db.open()) {
            // SQLite opens lazily: only reading the schema shows that the file is a database
            // (and, with the cipher, that the key fits).
            QSqlQuery q(db);
            ok = q.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) && q.next();
            if (!ok) setError(error, q.lastError().text().toStdString());
            q.finish();
            db.close();
        } else {
            setError(error, db.lastError().text().toStdString());
        }
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

bool checkServiceDatabases(const std::string& dbRoot, std::string* error) {
    std::string root = dbRoot;
    if (root.empty()) {
        cv_common::PathCfg paths;
        if (paths.init(kOrganisation, kAppId)) root = paths.appRoot() + "/cv_data/users";
    }
    if (root.empty() || !cv_common::CvFile::isDir(root)) return true;

    for (const std::string& rel : cv_common::CvFile::listFilesRecursive(root, true)) {
        if (cv_common::CvFile::safeFileName(rel) != kServiceDbName) continue;
        const std::string path = root + "/" + rel;
        if (!cv_common::CvFile::isFile(path)) continue;
        std::string probeError;
        if (!tryOpenServiceDb(path, &probeError)) {
            setError(error, probeError);
            return false;
        }
    }
    return true;
}

void writeLastFailure(const std::string& dataRoot, const std::string& app, const std::string& reason,
                      const std::string& message) {
    if (dataRoot.empty() || app.empty()) return;
    QJsonObject o;
    o.insert(QStringLiteral("schema"), 1);
    o.insert(QStringLiteral("app"), qs(app));
    o.insert(QStringLiteral("reason"), qs(reason));
    o.insert(QStringLiteral("message"), qs(message));
    o.insert(QStringLiteral("at"), static_cast<qint64>(QDateTime::currentSecsSinceEpoch()));
    std::string err;
    if (!cv_update_qt::saveJsonAtomically(updateFolder(dataRoot, app) + "/last_failure.json", o, &err))
        CVLOG_WARN << "[self-check] cannot write last_failure.json:" << err;
}

SelfCheckResult runSelfCheck(const SelfCheckOptions& options) {
    SelfCheckResult result;
    const std::pair<const std::string*, const char*> identifiers[] = {
        {&options.txid, "missing --txid"},
        {&options.expectVersion, "missing --expect-version"},
        {&options.expectBuild, "missing --expect-build"},
        {&options.nonce, "missing --nonce"},
    };
    for (const auto& id : identifiers) {
        if (id.first->empty()) {
            result.code = ExitUsage;
            result.message = id.second;
            return result;
        }
    }
    // The txid names the health file; it must be a plain file-name part.
    if (!MivoPathCfg::isValidId(QString::fromUtf8(options.txid.data(), static_cast<int>(options.txid.size())))) {
        result.code = ExitUsage;
        result.message = "invalid --txid: use 1 to 64 characters of A-Z, a-z, 0-9, '_' and '-'";
        return result;
    }

    std::string configError, dbError, filesError, entryError;
    const bool configOk = checkConfigPresent(options.app, &configError);
    const bool dbOk = checkServiceDatabases(options.dbRoot, &dbError);

    const std::string& root = options.installRoot;
    const QFileInfo rootInfo(qs(root));
    const bool filesOk = !root.empty() && rootInfo.isDir() && rootInfo.isReadable();
    if (filesOk) {
        const std::string staticDir = options.staticDir.empty() ? root + "/" + kStaticSubDir : options.staticDir;
        if (!cv_common::CvFile::exists(staticDir))
            CVLOG_WARN << "[self-check] optional static dir missing:" << staticDir;
    } else {
        filesError = "install root missing or unreadable: " + root;
    }

    const std::string entry = options.entry.empty() ? runningExecutablePath() : options.entry;
    const bool entryOk = isRegularFile(entry);
    if (!entryOk) entryError = "entry missing: " + entry;

    const bool notDevTree = cv_update::classifyInstallTree(root) != cv_update::InstallTreeKind::BuildTree;

    const struct {
        bool ok;
        const char* reason;
        const std::string& detail;
    } checks[] = {
        {configOk, "self_check_config", configError},
        {dbOk, "self_check_db", dbError},
        {filesOk, "self_check_files", filesError},
        {entryOk, "self_check_entry", entryError},
    };
    for (const auto& c : checks) {
        if (c.ok) continue;
        CVLOG_ERROR << "[self-check] check failed (written to health file):" << c.detail;
        writeLastFailure(options.dataRoot, options.app, c.reason, c.detail);
        break;
    }

    const cv_update::InstallInfo install = cv_update::currentInstallInfo(options.app, kAppVersion, kAppBuild);
    QJsonObject checkObj;
    checkObj.insert(QStringLiteral("config"), configOk);
    checkObj.insert(QStringLiteral("db"), dbOk);
    checkObj.insert(QStringLiteral("files"), filesOk);
    checkObj.insert(QStringLiteral("entry"), entryOk);
    checkObj.insert(QStringLiteral("not_development_tree"), notDevTree);

    QJsonObject health;
    health.insert(QStringLiteral("schema"), 1);
    health.insert(QStringLiteral("app"), qs(options.app));
    health.insert(QStringLiteral("txid"), qs(options.txid));
    health.insert(QStringLiteral("nonce"), qs(options.nonce));
    health.insert(QStringLiteral("mode"), QStringLiteral("binary"));
    health.insert(QStringLiteral("version"), qs(options.expectVersion));
    health.insert(QStringLiteral("build"), qs(options.expectBuild));
    health.insert(QStringLiteral("install_version"), qs(install.version));
    health.insert(QStringLiteral("install_build"), buildValue(install.build));
    health.insert(QStringLiteral("checks"), checkObj);
    health.insert(QStringLiteral("pid"), static_cast<qint64>(QCoreApplication::applicationPid()));
    health.insert(QStringLiteral("at"), static_cast<qint64>(QDateTime::currentSecsSinceEpoch()));

    const std::string healthPath = updateFolder(options.dataRoot, options.app) + "/health." + options.txid + ".ok";
    std::string writeError;
    if (!cv_update_qt::saveJsonAtomically(healthPath, health, &writeError)) {
        result.code = ExitSelfCheckHealthNotWritable;
        result.message = writeError;
        CVLOG_ERROR << "[self-check] cannot write health file:" << writeError;
        writeLastFailure(options.dataRoot, options.app, "self_check_write", writeError);
        return result;
    }
    result.code = ExitOk;
    result.healthPath = healthPath;
    CVLOG_INFO << "[self-check] wrote" << healthPath
               << "(checks are recorded in the file; exit code is 0 unless the file itself cannot be written)";
    return result;
}

} // namespace cv_mivo

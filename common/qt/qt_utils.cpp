#include "common/qt/qt_utils.h"

#include "common/qt/cv_log_qt.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>
#include <QTime>
#include <QTimeZone>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace cv_common_qt {

namespace {

const char kVersionResource[] = ":/config/version.json";
const char kDateTimePattern[] = "yyyy-MM-dd hh:mm:ss";
constexpr int64_t kMaxSleepMs = 120000;
constexpr int kHashBlock = 65536;

struct VersionCache {
    QMutex mutex;
    bool loaded = false;
    QJsonObject doc;
};

VersionCache& versionCache() {
    static VersionCache cache;
    return cache;
}

// Asia/Shanghai has kept UTC+8 without daylight saving since 1991; the fixed offset stands in
// only when the system has no zone data.
const QTimeZone& fixedZone() {
    static const QTimeZone zone = [] {
        QTimeZone tz(QByteArrayLiteral("Asia/Shanghai"));
        return tz.isValid() ? tz : QTimeZone(8 * 3600);
    }();
    return zone;
}
// The zone is created at program start, so the first caller does not pay for the lookup.
[[maybe_unused]] const bool g_zoneCreated = fixedZone().isValid();

std::mutex& sleeperMutex() {
    static std::mutex m;
    return m;
}

CvSleep::BlockingSleep& blockingSleeper() {
    static CvSleep::BlockingSleep sleeper;
    return sleeper;
}

void defaultBlockingSleep(int64_t ms) {
    QThread::msleep(static_cast<unsigned long>(ms));
}

} // namespace

// ---- Version -------------------------------------------------------------------------------

void Version::load() {
    VersionCache& cache = versionCache();
    QMutexLocker lock(&cache.mutex);
    if (cache.loaded) return;
    QFile f(QString::fromLatin1(kVersionResource));
    if (f.open(QIODevice::ReadOnly)) {
        const QJsonDocument doc = QJsonDocument::fromJson(f.readAll());
        if (doc.isObject()) {
            cache.doc = doc.object();
            cache.loaded = true;
            return;
        }
    }
    CVLOGQT_ERROR << "[Version] version.json not found in QRC resources";
}

QJsonObject Version::appEntry(const QString& app) {
    load();
    VersionCache& cache = versionCache();
    QMutexLocker lock(&cache.mutex);
    if (!cache.loaded) return QJsonObject();
    return cache.doc.value(QStringLiteral("apps")).toObject().value(app).toObject();
}

QString Version::appVersion(const QString& app) {
    return appEntry(app).value(QStringLiteral("version")).toString();
}

// ---- Hashes --------------------------------------------------------------------------------

bool fileHash(const QString& path, QCryptographicHash::Algorithm algorithm, QByteArray* digest) {
    if (digest) digest->clear();
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        CVLOGQT_ERROR << "[fileHash] file open failed:" << path;
        return false;
    }
    QCryptographicHash hash(algorithm);
    for (;;) {
        const QByteArray block = f.read(kHashBlock);
        if (block.isEmpty()) {
            if (f.error() != QFileDevice::NoError) {
                CVLOGQT_ERROR << "[fileHash] file read failed:" << path;
                return false;
            }
            break;
        }
        hash.addData(block);
    }
    if (digest) *digest = hash.result();
    return true;
}

bool fileMd5Hex(const QString& path, QString* hex) {
    if (hex) hex->clear();
    QByteArray digest;
    if (!fileHash(path, QCryptographicHash::Md5, &digest)) return false;
    if (hex) *hex = QString::fromLatin1(digest.toHex());
    return true;
}

bool readFileMd5Hex(const QString& path, QByteArray* contents, QString* hex) {
    contents->clear();
    hex->clear();
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        CVLOGQT_ERROR << "[fileHash] file open failed:" << path;
        return false;
    }
    QByteArray bytes = f.readAll();
    if (f.error() != QFileDevice::NoError) {
        CVLOGQT_ERROR << "[fileHash] file read failed:" << path;
        return false;
    }
    *hex = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
    *contents = std::move(bytes);
    return true;
}

QString md5Hex(const QString& text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

// ---- Files and folders ---------------------------------------------------------------------

bool copyDir(const QString& srcDir, const QString& dstDir, bool overwrite) {
    const QFileInfo srcInfo(srcDir);
    if (!srcInfo.exists() || !srcInfo.isDir()) {
        CVLOGQT_WARN << "copyDir: src dir not exists:" << srcDir;
        return false;
    }
    if (dstDir.isEmpty()) {
        CVLOGQT_WARN << "copyDir: empty dst dir";
        return false;
    }
    if (!QDir(dstDir).exists() && !QDir().mkpath(dstDir)) {
        CVLOGQT_WARN << "copyDir: failed to mkpath dst:" << dstDir;
        return false;
    }

    bool ok = true;
    const QFileInfoList entries =
        QDir(srcDir).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        const QString target = dstDir + QLatin1Char('/') + entry.fileName();
        if (entry.isDir()) {
            if (!copyDir(entry.filePath(), target, overwrite)) ok = false;
            continue;
        }
        if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
            if (!overwrite) continue;
            if (!QFile::remove(target)) {
                CVLOGQT_WARN << "copyDir: failed to remove existing dst:" << target;
                ok = false;
                continue;
            }
        }
        if (!QFile::copy(entry.filePath(), target)) {
            CVLOGQT_WARN << "copyDir: failed to copy file:" << entry.filePath() << "->" << target;
            ok = false;
        }
    }
    return ok;
}

bool deletePath(const QString& path) {
    if (path.isEmpty()) return false;
    const QFileInfo info(path);
    // A link is removed itself, whether or not its target exists; its target is never touched.
    if (info.isSymLink()) return QFile::remove(path);
    if (!info.exists()) return true;
    if (info.isFile()) return QFile::remove(path);
    if (!info.isDir()) return false;

    bool ok = true;
    QStringList files;
    QDirIterator fileIt(path, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (fileIt.hasNext()) files << fileIt.next();
    for (const QString& f : files) {
        if (!QFile::remove(f)) {
            CVLOGQT_WARN << "deletePath: failed to remove file:" << f;
            ok = false;
        }
    }

    // The listing names each folder before the folders inside it; reversed, inner ones come first.
    QStringList dirs;
    QDirIterator dirIt(path, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (dirIt.hasNext()) dirs << dirIt.next();
    std::reverse(dirs.begin(), dirs.end());
    dirs << path;
    for (const QString& d : dirs) {
        if (QFileInfo(d).isSymLink()) {
            // A linked folder: drop the link, keep what it points to.
            if (!QFile::remove(d)) {
                CVLOGQT_WARN << "deletePath: failed to remove dir:" << d;
                ok = false;
            }
            continue;
        }
        if (QDir().rmdir(d)) continue;
        if (!QDir(d).removeRecursively()) {
            CVLOGQT_WARN << "deletePath: failed to remove dir:" << d;
            ok = false;
        }
    }
    return ok;
}

bool fileExists(const QString& path) {
    return !path.isEmpty() && QFileInfo::exists(path);
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        CVLOGQT_WARN << "readAll: failed to open:" << path;
        return QByteArray();
    }
    return f.readAll();
}

QVariantMap readJson(const QString& path) {
    const QByteArray bytes = readAll(path);
    if (bytes.isEmpty()) return QVariantMap();
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        CVLOGQT_WARN << "readJson: parse failed:" << path << "err:" << err.errorString();
        return QVariantMap();
    }
    return doc.object().toVariantMap();
}

// ---- Sleep ---------------------------------------------------------------------------------

void CvSleep::msleep(int64_t ms) {
    if (ms <= 0) return;
    if (ms > kMaxSleepMs) {
        CVLOGQT_WARN << "[CvSleep] msleep clamped from" << static_cast<long long>(ms)
                     << "ms to 120000ms";
        BlockingSleep sleeper;
        {
            std::lock_guard<std::mutex> lock(sleeperMutex());
            sleeper = blockingSleeper();
        }
        if (sleeper) sleeper(kMaxSleepMs);
        else defaultBlockingSleep(kMaxSleepMs);
        return;
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::msleep(10);
    }
}

CvSleep::BlockingSleep CvSleep::setBlockingSleep(BlockingSleep sleeper) {
    std::lock_guard<std::mutex> lock(sleeperMutex());
    BlockingSleep previous = std::move(blockingSleeper());
    blockingSleeper() = std::move(sleeper);
    return previous;
}

// ---- Time text -----------------------------------------------------------------------------

QString nowText(const QString& pattern) {
    return QDateTime::currentDateTimeUtc().toTimeZone(fixedZone()).toString(pattern);
}

QString epochSecsToText(int64_t secs) {
    return QDateTime::fromSecsSinceEpoch(secs, fixedZone())
        .toString(QString::fromLatin1(kDateTimePattern));
}

int64_t textToEpochSecs(const QString& text) {
    // Date and time are parsed apart, so that the machine's own zone (and its daylight-saving
    // gaps) never takes part.
    const int space = text.indexOf(QLatin1Char(' '));
    if (space < 0 || text.indexOf(QLatin1Char(' '), space + 1) >= 0) return 0;
    const QDate date = QDate::fromString(text.left(space), QStringLiteral("yyyy-MM-dd"));
    const QTime time = QTime::fromString(text.mid(space + 1), QStringLiteral("hh:mm:ss"));
    if (!date.isValid() || !time.isValid()) return 0;
    const QDateTime dt(date, time, fixedZone());
    if (!dt.isValid()) return 0;
    return dt.toSecsSinceEpoch();
}

// ---- Lenient numbers -----------------------------------------------------------------------

int64_t truncToInt64(double d) {
    if (std::isnan(d)) return 0;
    const double t = std::trunc(d);
    if (t >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (t <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(t);
}

int32_t truncToInt32(double d) {
    const int64_t t = truncToInt64(d);
    if (t > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (t < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(t);
}

QString CvNumber::toString(const QJsonValue& value) {
    if (value.isString()) return value.toString();
    if (value.isDouble()) {
        const double d = value.toDouble();
        if (std::isfinite(d) && d > -9223372036854775808.0 && d < 9223372036854775807.0) {
            const auto i = static_cast<int64_t>(d);
            if (static_cast<double>(i) == d) return QString::number(static_cast<qlonglong>(i));
        }
        return QString::number(d, 'f', 6);
    }
    return QString();
}

double CvNumber::toDouble(const QJsonValue& value) {
    if (value.isString()) {
        bool ok = false;
        const double d = value.toString().toDouble(&ok);
        // "nan" and "inf" are no decimal numbers (Qt reads them as such).
        return ok && std::isfinite(d) ? d : 0.0;
    }
    if (value.isDouble()) return value.toDouble();
    if (value.isNull() || value.isUndefined()) return 0.0;
    CVLOGQT_WARN << "[CvNumber] Double: value is not string or double";
    return 0.0;
}

int64_t CvNumber::toInt(const QJsonValue& value) {
    if (value.isString()) {
        bool ok = false;
        const int i = value.toString().toInt(&ok, 10);
        return ok ? static_cast<int64_t>(i) : 0;
    }
    if (value.isDouble()) return truncToInt64(value.toDouble());
    if (value.isNull() || value.isUndefined()) return 0;
    CVLOGQT_WARN << "[CvNumber] Int: value is not string or int";
    return 0;
}

} // namespace cv_common_qt

// Small Qt helpers shared by the console: the suite's version table (":/config/version.json"),
// file hashes, directory copy and delete, whole-file and JSON reads, an event-pumping sleep,
// time text in the fixed zone Asia/Shanghai, and lenient JSON-to-number conversion.
//
// Failures come back as empty values or false and are logged through CvLogQtStream; nothing here
// throws. Apart from the cached version document and the time zone, nothing keeps state.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>

namespace cv_common_qt {

// The built-in version table: {"product": ..., "apps": {"<name>": {"version": "x.y.z"}, ...}}.
// Read once per process; a failed read is not cached, so the next lookup tries again.
class Version {
public:
    static void load();
    // apps.<name>, empty when missing.
    static QJsonObject appEntry(const QString& app);
    // apps.<name>.version, empty when missing.
    static QString appVersion(const QString& app);
};

// Raw digest of the file's bytes, read in 64 KiB blocks. False (and an empty digest) when the
// file cannot be opened or read. `digest` may be null.
bool fileHash(const QString& path, QCryptographicHash::Algorithm algorithm, QByteArray* digest);
// Lower-case hexadecimal MD5 of the file; empty text on failure. `hex` may be null.
bool fileMd5Hex(const QString& path, QString* hex);
// The file's bytes and their lower-case hexadecimal MD5, from one read; false (both empty) when
// the file cannot be opened or read, logged as fileHash does.
bool readFileMd5Hex(const QString& path, QByteArray* contents, QString* hex);
// Lower-case hexadecimal MD5 of the text's UTF-8 bytes.
QString md5Hex(const QString& text);

// Copies the visible files and folders of `srcDir` into `dstDir` (created when missing).
// Existing target files are kept unless `overwrite`. Goes on after a failure and then
// returns false.
bool copyDir(const QString& srcDir, const QString& dstDir, bool overwrite);
// Removes a file, a symbolic link (never what it points to) or a whole folder tree.
// A missing path counts as removed; an empty path is false.
bool deletePath(const QString& path);
// True for a non-empty path naming an existing file or folder.
bool fileExists(const QString& path);
// The whole file; empty (with a warning) when it cannot be opened.
QByteArray readAll(const QString& path);
// The file's JSON object as a map; empty for an empty file, a parse error or a non-object.
QVariantMap readJson(const QString& path);

class CvSleep {
public:
    // Waits `ms` while processing the calling thread's events every 10 ms. Values above
    // 120000 are clamped to 120000 and then block without processing events.
    static void msleep(int64_t ms);

    // Replaces the blocking sleep used for clamped waits (tests); an empty function restores
    // the default. Returns the previous one.
    using BlockingSleep = std::function<void(int64_t ms)>;
    static BlockingSleep setBlockingSleep(BlockingSleep sleeper);
};

// Current time in Asia/Shanghai, formatted with a QDateTime pattern.
QString nowText(const QString& pattern);
// "yyyy-MM-dd hh:mm:ss" in Asia/Shanghai.
QString epochSecsToText(int64_t secs);
// Parses "yyyy-MM-dd hh:mm:ss" as Asia/Shanghai time; 0 when the text is not such a valid time.
int64_t textToEpochSecs(const QString& text);

class CvNumber {
public:
    // A string as it is; an integral number in decimal; another number with 6 decimals;
    // anything else empty.
    static QString toString(const QJsonValue& value);
    // A string read as a decimal number (0 when it is not one); a number as it is; null or
    // undefined 0; other types 0 with a warning.
    static double toDouble(const QJsonValue& value);
    // A string read as a 32-bit decimal integer (0 when it is not one); a number truncated
    // toward zero; null or undefined 0; other types 0 with a warning.
    static int64_t toInt(const QJsonValue& value);
};

// A JSON number as an integer: truncated toward zero, values beyond the type's range saturate,
// NaN gives 0 (a plain cast of such a double is undefined behaviour).
int64_t truncToInt64(double d);
int32_t truncToInt32(double d);

} // namespace cv_common_qt

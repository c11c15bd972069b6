#include "common/qt/qt_utils.h"

#include "common/cv_log.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>
#include "tests/support/log_capture.h"
#include "tests/support/qt_test_app.h"
#include "tests/support/qt_test_helpers.h"

using namespace cv_common_qt;

namespace {

using cv_test::q;

void ensureApp() { cv_test::ensureQtApp(); }

// Log lines land on standard error while the facade is not initialised.
using cv_test::LogCapture;

using cv_test::countOf;

bool writeBytes(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray readBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

} // namespace

// ---- Version -------------------------------------------------------------------------------

// Runs first: the version document is cached for the rest of the process once it loads.
TEST(QtUtilsVersion, MissingResourceIsLoggedOnEveryLookupAndRetried) {
    Q_CLEANUP_RESOURCE(resources);
    LogCapture cap;
    EXPECT_EQ(Version::appVersion(QStringLiteral("cv_mivo")), QString());
    EXPECT_EQ(Version::appVersion(QStringLiteral("cv_mivo")), QString());
    const std::string log = cap.take();
    Q_INIT_RESOURCE(resources);
    EXPECT_EQ(countOf(log, "[Version] version.json not found in QRC resources"), 2) << log;
    EXPECT_EQ(Version::appVersion(QStringLiteral("cv_mivo")), QStringLiteral("3.0.0"));
}

TEST(QtUtilsVersion, LooksUpApplicationsOfTheSuite) {
    struct Case { const char* app; const char* version; };
    const Case cases[] = {
        {"cv_mivo", "3.0.0"}, {"cv_agent_mivo", "3.0.0"}, {"cv_updater", "2.0.0"},
        {"no_such_app", ""}, {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Version::appVersion(QString::fromUtf8(c.app)), QString::fromUtf8(c.version)) << c.app;
    }
    EXPECT_EQ(Version::appEntry(QStringLiteral("cv_mivo")).value(QStringLiteral("version")).toString(),
              QStringLiteral("3.0.0"));
    EXPECT_TRUE(Version::appEntry(QStringLiteral("no_such_app")).isEmpty());
}

// ---- Hashes --------------------------------------------------------------------------------

TEST(QtUtilsHash, Md5OfTextsAndFiles) {
    EXPECT_EQ(md5Hex(QStringLiteral("abc")), QStringLiteral("900150983cd24fb0d6963f7d28e17f72"));
    EXPECT_EQ(md5Hex(QString()), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
    const QString chinese = QStringLiteral("考试服务");
    EXPECT_EQ(md5Hex(chinese),
              QString::fromLatin1(QCryptographicHash::hash(chinese.toUtf8(), QCryptographicHash::Md5).toHex()));

    // Several blocks and a partial last one.
    cv_test::TempDir dir;
    const QString path = q(dir.file("big.bin"));
    QByteArray data(65536 * 5 + 123, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i) data[i] = static_cast<char>(QRandomGenerator::global()->bounded(256));
    ASSERT_TRUE(writeBytes(path, data));
    QString hex;
    ASSERT_TRUE(fileMd5Hex(path, &hex));
    EXPECT_EQ(hex, QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex()));
    QByteArray sha;
    ASSERT_TRUE(fileHash(path, QCryptographicHash::Sha256, &sha));
    EXPECT_EQ(sha, QCryptographicHash::hash(data, QCryptographicHash::Sha256));
}

TEST(QtUtilsHash, MissingFileGivesFalseEmptyDigestAndError) {
    cv_test::TempDir dir;
    const QString path = q(dir.file("none.bin"));
    LogCapture cap;
    QString hex = QStringLiteral("stale");
    EXPECT_FALSE(fileMd5Hex(path, &hex));
    QByteArray digest("stale");
    EXPECT_FALSE(fileHash(path, QCryptographicHash::Md5, &digest));
    const std::string log = cap.take();
    EXPECT_TRUE(hex.isEmpty());
    EXPECT_TRUE(digest.isEmpty());
    EXPECT_EQ(countOf(log, "[ERROR] [fileHash] file open failed: " + path.toStdString()), 2) << log;
}

// One read gives the bytes and their digest; a missing file or a folder gives false, both empty,
// and fileHash's log line.
TEST(QtUtilsHash, ReadFileMd5HexGivesTheBytesAndTheirDigest) {
    cv_test::TempDir dir;
    QByteArray big(65536 * 3 + 17, Qt::Uninitialized);
    for (int i = 0; i < big.size(); ++i) big[i] = static_cast<char>(QRandomGenerator::global()->bounded(256));
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const Case cases[] = {{"empty.bin", QByteArray()}, {"nul.bin", QByteArray("a\0b\r\n", 5)}, {"big.bin", big}};
    for (const Case& c : cases) {
        const QString path = q(dir.file(c.name));
        ASSERT_TRUE(writeBytes(path, c.bytes)) << c.name;
        QByteArray contents("stale");
        QString hex = QStringLiteral("stale");
        ASSERT_TRUE(readFileMd5Hex(path, &contents, &hex)) << c.name;
        EXPECT_EQ(contents, c.bytes) << c.name;
        EXPECT_EQ(hex, QString::fromLatin1(QCryptographicHash::hash(c.bytes, QCryptographicHash::Md5).toHex()))
            << c.name;
    }
    for (const QString& path : {q(dir.file("none.bin")), q(dir.path())}) {
        LogCapture cap;
        QByteArray contents("stale");
        QString hex = QStringLiteral("stale");
        EXPECT_FALSE(readFileMd5Hex(path, &contents, &hex)) << path.toStdString();
        const std::string log = cap.take();
        EXPECT_TRUE(contents.isEmpty());
        EXPECT_TRUE(hex.isEmpty());
        EXPECT_NE(log.find("[ERROR] [fileHash] file "), std::string::npos) << log;
    }
}

// ---- copyDir -------------------------------------------------------------------------------

class QtUtilsCopyDir : public ::testing::Test {
protected:
    void SetUp() override {
        src = q(dir.file("src"));
        dst = q(dir.file("dst"));
        ASSERT_TRUE(writeBytes(src + "/a.txt", "new-a"));
        ASSERT_TRUE(writeBytes(src + "/sub/deep/b.txt", "new-b"));
        ASSERT_TRUE(writeBytes(src + "/.hidden", "h"));
        ASSERT_TRUE(writeBytes(dst + "/a.txt", "old-a"));
    }
    cv_test::TempDir dir;
    QString src, dst;
};

TEST_F(QtUtilsCopyDir, KeepsOrReplacesExistingFiles) {
    struct Case { bool overwrite; const char* a; };
    for (const Case& c : {Case{false, "old-a"}, Case{true, "new-a"}}) {
        ASSERT_TRUE(writeBytes(dst + "/a.txt", "old-a"));
        EXPECT_TRUE(copyDir(src, dst, c.overwrite)) << c.overwrite;
        EXPECT_EQ(readBytes(dst + "/a.txt"), QByteArray(c.a)) << c.overwrite;
        EXPECT_EQ(readBytes(dst + "/sub/deep/b.txt"), QByteArray("new-b"));
        EXPECT_FALSE(QFileInfo::exists(dst + "/.hidden"));   // hidden entries are not listed
    }
}

TEST_F(QtUtilsCopyDir, UnremovableTargetFailsButTheRestIsCopied) {
    // A folder where the file should go cannot be removed as a file (whoever runs the test).
    QFile::remove(dst + "/a.txt");
    ASSERT_TRUE(writeBytes(dst + "/a.txt/inner", "x"));
    LogCapture cap;
    EXPECT_FALSE(copyDir(src, dst, true));
    const std::string log = cap.take();
    EXPECT_NE(log.find("copyDir: failed to remove existing dst: " + (dst + "/a.txt").toStdString()),
              std::string::npos) << log;
    EXPECT_EQ(readBytes(dst + "/sub/deep/b.txt"), QByteArray("new-b"));
}

TEST_F(QtUtilsCopyDir, RefusesBadFolders) {
    ASSERT_TRUE(writeBytes(q(dir.file("plain.txt")), "x"));
    struct Case { QString from; QString to; const char* warning; };
    const Case cases[] = {
        {q(dir.file("nope")), dst, "copyDir: src dir not exists:"},
        {q(dir.file("plain.txt")), dst, "copyDir: src dir not exists:"},
        {src, QString(), "copyDir: empty dst dir"},
        {src, q(dir.file("plain.txt")) + "/below", "copyDir: failed to mkpath dst:"},
    };
    for (const Case& c : cases) {
        LogCapture cap;
        EXPECT_FALSE(copyDir(c.from, c.to, false)) << c.warning;
        const std::string log = cap.take();
        EXPECT_NE(log.find(std::string("[WARN] ") + c.warning), std::string::npos) << log;
    }
}

// ---- deletePath ----------------------------------------------------------------------------

TEST(QtUtilsDeletePath, EmptyMissingFileAndTree) {
    cv_test::TempDir dir;
    EXPECT_FALSE(deletePath(QString()));
    EXPECT_TRUE(deletePath(q(dir.file("missing"))));

    const QString file = q(dir.file("one.txt"));
    ASSERT_TRUE(writeBytes(file, "1"));
    EXPECT_TRUE(deletePath(file));
    EXPECT_FALSE(QFileInfo::exists(file));

    const QString tree = q(dir.file("tree"));
    ASSERT_TRUE(writeBytes(tree + "/f1", "1"));
    ASSERT_TRUE(writeBytes(tree + "/a/f2", "2"));
    ASSERT_TRUE(writeBytes(tree + "/a/b/c/f3", "3"));
    ASSERT_TRUE(writeBytes(tree + "/a/.hidden/f4", "4"));
    ASSERT_TRUE(QDir().mkpath(tree + "/empty/nested"));
    EXPECT_TRUE(deletePath(tree));
    EXPECT_FALSE(QFileInfo::exists(tree));
}

TEST(QtUtilsDeletePath, LinksAreRemovedWithoutTheirTargets) {
    cv_test::TempDir dir;
    const QString outside = q(dir.file("outside"));
    ASSERT_TRUE(writeBytes(outside + "/keep.txt", "keep"));
    const QString tree = q(dir.file("tree"));
    ASSERT_TRUE(writeBytes(tree + "/f", "1"));
    ASSERT_EQ(::symlink(outside.toUtf8().constData(), (tree + "/linkdir").toUtf8().constData()), 0);
    ASSERT_EQ(::symlink((outside + "/keep.txt").toUtf8().constData(), (tree + "/linkfile").toUtf8().constData()), 0);
    const QString dangling = q(dir.file("dangling"));
    ASSERT_EQ(::symlink(q(dir.file("gone")).toUtf8().constData(), dangling.toUtf8().constData()), 0);

    EXPECT_TRUE(deletePath(tree));
    EXPECT_FALSE(QFileInfo::exists(tree));
    EXPECT_EQ(readBytes(outside + "/keep.txt"), QByteArray("keep"));

    EXPECT_TRUE(deletePath(dangling));
    EXPECT_FALSE(QFileInfo(dangling).isSymLink());
}

// ---- Reads ---------------------------------------------------------------------------------

TEST(QtUtilsRead, FileExistsReadAllAndReadJson) {
    cv_test::TempDir dir;
    const QString obj = q(dir.file("obj.json"));
    ASSERT_TRUE(writeBytes(obj, R"({"a": 1, "b": "x", "c": [1, 2]})"));
    ASSERT_TRUE(writeBytes(q(dir.file("array.json")), "[1, 2]"));
    ASSERT_TRUE(writeBytes(q(dir.file("broken.json")), "{\"a\":"));
    ASSERT_TRUE(writeBytes(q(dir.file("empty.json")), ""));

    EXPECT_FALSE(fileExists(QString()));
    EXPECT_FALSE(fileExists(q(dir.file("none"))));
    EXPECT_TRUE(fileExists(obj));
    EXPECT_TRUE(fileExists(q(dir.path())));

    const QVariantMap map = readJson(obj);
    EXPECT_EQ(map.value("a").toInt(), 1);
    EXPECT_EQ(map.value("b").toString(), QStringLiteral("x"));
    EXPECT_EQ(map.value("c").toList().size(), 2);

    struct Case { const char* file; const char* warning; };
    const Case cases[] = {
        {"array.json", "[WARN] readJson: parse failed:"},
        {"broken.json", "[WARN] readJson: parse failed:"},
        {"empty.json", nullptr},
        {"none.json", "[WARN] readAll: failed to open:"},
    };
    for (const Case& c : cases) {
        LogCapture cap;
        EXPECT_TRUE(readJson(q(dir.file(c.file))).isEmpty()) << c.file;
        const std::string log = cap.take();
        if (c.warning) EXPECT_EQ(countOf(log, c.warning), 1) << c.file << ": " << log;
        else EXPECT_EQ(log, "") << c.file;
    }
    LogCapture cap;
    EXPECT_TRUE(readAll(q(dir.file("none.json"))).isEmpty());
    EXPECT_NE(cap.take().find("readAll: failed to open: " + dir.file("none.json")), std::string::npos);
}

// ---- CvSleep -------------------------------------------------------------------------------

TEST(QtUtilsSleep, ShortWaitsProcessEventsLongOnesAreClampedAndBlock) {
    ensureApp();
    auto ran = std::make_shared<int>(0);
    auto post = [ran] {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [ran] { ++*ran; }, Qt::QueuedConnection);
    };

    // Nothing at all for zero or negative waits.
    for (int64_t ms : {int64_t(0), int64_t(-5)}) {
        post();
        QElapsedTimer t;
        t.start();
        CvSleep::msleep(ms);
        EXPECT_LT(t.elapsed(), 5);
        EXPECT_EQ(*ran, 0);
        QCoreApplication::processEvents();
        EXPECT_EQ(*ran, 1);
        *ran = 0;
    }

    // Above the limit: one warning, then a blocking wait of the limit without events.
    std::vector<int64_t> slept;
    CvSleep::setBlockingSleep([&slept](int64_t ms) { slept.push_back(ms); });
    post();
    {
        LogCapture cap;
        CvSleep::msleep(300000);
        const std::string log = cap.take();
        EXPECT_NE(log.find("[WARN] [CvSleep] msleep clamped from 300000 ms to 120000ms"), std::string::npos) << log;
    }
    CvSleep::setBlockingSleep(nullptr);
    EXPECT_EQ(slept, std::vector<int64_t>{120000});
    EXPECT_EQ(*ran, 0);
    QCoreApplication::processEvents();
    *ran = 0;

    // A normal wait runs queued work of this thread while it waits.
    post();
    QElapsedTimer t;
    t.start();
    CvSleep::msleep(40);
    EXPECT_GE(t.elapsed(), 40);
    EXPECT_EQ(*ran, 1);
}

// ---- Time text -----------------------------------------------------------------------------

TEST(QtUtilsTime, FixedZoneWhateverTheMachineZone) {
    struct Case { const char* text; int64_t secs; };
    const Case valid[] = {
        {"1970-01-01 08:00:00", 0},
        {"2026-12-15 09:05:07", 1797296707},
        {"2026-03-08 02:30:00", 1772908200},   // inside New York's spring-forward gap
    };
    const char* invalid[] = {
        "", "1970-01-01", "1970/01/01 08:00:00", "1970-01-01T08:00:00", "2026-02-30 10:00:00",
        "2026-01-01 25:00:00", "2026-01-01  08:00:00", "08:00:00 1970-01-01",
    };
    for (const char* zone : {"UTC", "America/New_York", "Asia/Tokyo", "Europe/London"}) {
        cv_test::ScopedEnv tz("TZ", std::string(zone));
        ::tzset();
        for (const Case& c : valid) {
            EXPECT_EQ(textToEpochSecs(QString::fromLatin1(c.text)), c.secs) << zone << " " << c.text;
            EXPECT_EQ(epochSecsToText(c.secs), QString::fromLatin1(c.text)) << zone;
        }
        for (const char* text : invalid) {
            EXPECT_EQ(textToEpochSecs(QString::fromLatin1(text)), 0) << zone << " '" << text << "'";
        }
        const int64_t now = textToEpochSecs(nowText(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
        EXPECT_LE(std::llabs(now - QDateTime::currentSecsSinceEpoch()), 2) << zone;
    }
    ::tzset();
}

// ---- CvNumber ------------------------------------------------------------------------------

TEST(QtUtilsNumber, LenientConversions) {
    const char* intWarn = "[WARN] [CvNumber] Int: value is not string or int";
    const char* dblWarn = "[WARN] [CvNumber] Double: value is not string or double";
    struct Case {
        QJsonValue value;
        const char* text;
        int64_t asInt;
        double asDouble;
        bool warns;   // bool, array and object
    };
    const Case cases[] = {
        {QJsonValue(3.0), "3", 3, 3.0, false},
        {QJsonValue(2.5), "2.500000", 2, 2.5, false},
        {QJsonValue(3.9), "3.900000", 3, 3.9, false},
        {QJsonValue(-3.9), "-3.900000", -3, -3.9, false},
        {QJsonValue(-7), "-7", -7, -7.0, false},
        {QJsonValue(1e15), "1000000000000000", 1000000000000000LL, 1e15, false},
        {QJsonValue(QStringLiteral("42")), "42", 42, 42.0, false},
        {QJsonValue(QStringLiteral("12abc")), "12abc", 0, 0.0, false},
        {QJsonValue(QStringLiteral("2.75")), "2.75", 0, 2.75, false},
        {QJsonValue(QStringLiteral("3000000000")), "3000000000", 0, 3e9, false},
        // Qt reads these texts as numbers; they are no decimal numbers (found by fuzzing).
        {QJsonValue(QStringLiteral("nAn")), "nAn", 0, 0.0, false},
        {QJsonValue(QStringLiteral("inf")), "inf", 0, 0.0, false},
        {QJsonValue(QStringLiteral("-INF")), "-INF", 0, 0.0, false},
        {QJsonValue(), "", 0, 0.0, false},
        {QJsonValue(QJsonValue::Undefined), "", 0, 0.0, false},
        {QJsonValue(true), "", 0, 0.0, true},
        {QJsonValue(QJsonArray{1, 2}), "", 0, 0.0, true},
        {QJsonValue(QJsonObject{{"a", 1}}), "", 0, 0.0, true},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        LogCapture cap;
        EXPECT_EQ(CvNumber::toString(c.value), QString::fromLatin1(c.text)) << i;
        EXPECT_EQ(CvNumber::toInt(c.value), c.asInt) << i;
        EXPECT_DOUBLE_EQ(CvNumber::toDouble(c.value), c.asDouble) << i;
        const std::string log = cap.take();
        EXPECT_EQ(countOf(log, intWarn), c.warns ? 1 : 0) << i << ": " << log;
        EXPECT_EQ(countOf(log, dblWarn), c.warns ? 1 : 0) << i << ": " << log;
    }
}

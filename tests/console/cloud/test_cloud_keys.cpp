// Cloud object keys and remote file names: validation of every part, the location trees, the
// local-zone stamps (run under two time zones).
#include "console/cloud/cloud_keys.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonDocument>

#include <string>

namespace CK = cv_mivo::CloudKeys;
using cv_mivo::CloudProfile;

namespace {

int64_t local(int y, int mo, int d, int h, int mi, int s) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime).toSecsSinceEpoch();
}

const int64_t kMarch = local(2025, 3, 7, 14, 5, 9);

std::string str(const QString& s) { return s.toStdString(); }

using cv_test::obj;

} // namespace

TEST(CloudKeys, StampAndMonthFolderAreLocalTime) {
    EXPECT_EQ(str(CK::stampOf(kMarch)), "250307_140509");
    EXPECT_EQ(str(CK::monthDirOf(kMarch)), "2025/03");
    EXPECT_EQ(str(CK::stampOf(local(2025, 12, 31, 23, 59, 58))), "251231_235958");
    // 23:30 on the last day of a month is filed under that month whatever the UTC date.
    const int64_t lateJanuary = local(2025, 1, 31, 23, 30, 0);
    EXPECT_EQ(str(CK::monthDirOf(lateJanuary)), "2025/01");
    EXPECT_EQ(str(CK::objectKey("paper", "T01", "S9", "a.enz", lateJanuary)), "/cv_mivo/paper/2025/01/T01/S9/a.enz");
    EXPECT_EQ(str(CK::monthDirOf(local(2024, 2, 29, 0, 0, 1))), "2024/02");
}

TEST(CloudKeys, ObjectKeyTakesOnlyValidParts) {
    const QString long64(64, QLatin1Char('a'));
    const QString long65(65, QLatin1Char('a'));
    struct Case {
        const char* kind;
        QString user;
        const char* service;
        const char* file;
        const char* want;
    };
    const Case cases[] = {
        {"paper", "T01", "S9", "a.enz", "/cv_mivo/paper/2025/03/T01/S9/a.enz"},
        {"doc", "T01", "S9", "作业 (1).docx", "/cv_mivo/doc/2025/03/T01/S9/作业 (1).docx"},
        {"video", "T_-1", "9", "v.webm", "/cv_mivo/video/2025/03/T_-1/9/v.webm"},
        {"trace", "T01", "S9", "t", "/cv_mivo/trace/2025/03/T01/S9/t"},
        {"screen", "T01", "S9", "s", "/cv_mivo/screen/2025/03/T01/S9/s"},
        {"stats", "T01", "S9", "s", "/cv_mivo/stats/2025/03/T01/S9/s"},
        {"parsed", "T01", "S9", "p", "/cv_mivo/parsed/2025/03/T01/S9/p"},
        {"Paper", "T01", "S9", "a.enz", ""},
        {"media", "T01", "S9", "a.enz", ""},
        {"", "T01", "S9", "a.enz", ""},
        {"paper", long65, "S9", "a.enz", ""},
        {"paper", "T01", "", "a.enz", ""},
        {"paper", "T01", "S.9", "a.enz", ""},
        {"paper", "T 01", "S9", "a.enz", ""},
        {"paper", "T01", "S9", "a/b.json", ""},
        {"paper", "T01", "S9", "a\\b.json", ""},
        {"paper", "T01", "S9", "..x", ""},
        {"paper", "T01", "S9", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + str(c.user) + " " + c.service + " " + c.file);
        EXPECT_EQ(str(CK::objectKey(QString::fromUtf8(c.kind), c.user, QString::fromUtf8(c.service),
                                    QString::fromUtf8(c.file), kMarch)),
                  c.want);
    }
    EXPECT_FALSE(CK::objectKey("paper", long64, "S9", "a", kMarch).isEmpty());
}

TEST(CloudKeys, LocationKeysFallBackToPlaceholdersAndTheDateTree) {
    CloudProfile full{"E7", "3301", "330106", "SCH-1"};
    EXPECT_EQ(str(CK::parsedKey(full, "C1", "S001", "p.json", kMarch)),
              "/cv_mivo/parsed/eval/E7/3301/330106/SCH-1/C1/S001/p.json");
    EXPECT_EQ(str(CK::statsKey(full, "S9", "s.json", kMarch)), "/cv_mivo/stats/eval/E7/3301/330106/SCH-1/S9/overview/s.json");

    // A profile read from JSON: white space trimmed, no evalId, an area holding a slash.
    const CloudProfile p = CK::profileFromJson(obj(R"({"cityCode":" 3301 ","areaCode":"33/01","schoolCode":"   "})"));
    EXPECT_EQ(str(CK::parsedKey(p, "", "S 1", "p.json", kMarch)), "/cv_mivo/parsed/date/2025/03/3301/000/000/000/000/p.json");
    EXPECT_EQ(str(CK::statsKey(p, "S.9", "s.json", kMarch)), "/cv_mivo/stats/date/2025/03/3301/000/000/000/overview/s.json");

    for (const char* bad : {"", "a/b", "a\\b", ".."}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(CK::parsedKey(full, "C1", "S001", bad, kMarch).isEmpty());
        EXPECT_TRUE(CK::statsKey(full, "S9", bad, kMarch).isEmpty());
    }
}

TEST(CloudKeys, ProfileMembersFromStringsAndNumbers) {
    struct Case {
        const char* json;
        const char* evalId;
    };
    const Case cases[] = {
        {R"({"evalId":77.9})", "77"},
        {R"({"evalId":42})", "42"},
        {R"({"evalId":42.0})", "42"},
        {R"({"evalId":-3.7})", "-3"},
        {R"({"evalId":"  E-1 "})", "E-1"},
        {R"({"evalId":true})", ""},
        {R"({"evalId":null})", ""},
        {R"({"evalId":[1]})", ""},
        {R"({})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(str(CK::profileFromJson(obj(c.json)).evalId), c.evalId);
    }
    const CloudProfile p = CK::profileFromJson(obj(R"({"evalId":true,"cityCode":3301,"areaCode":"a","schoolCode":1.5})"));
    EXPECT_EQ(str(p.cityCode), "3301");
    EXPECT_EQ(str(p.areaCode), "a");
    EXPECT_EQ(str(p.schoolCode), "1");
    // An evalId of true means the date tree.
    EXPECT_EQ(str(CK::parsedKey(p, "C", "S", "f", kMarch)), "/cv_mivo/parsed/date/2025/03/3301/a/1/C/S/f");
}

TEST(CloudKeys, RemoteFileNames) {
    EXPECT_EQ(str(CK::paperFileName("S001", kMarch)), "paper_S001_250307_140509.json.enz");
    EXPECT_EQ(str(CK::paperFileName("S 0(1)", kMarch)), "paper_S 0(1)_250307_140509.json.enz");
    for (const char* bad : {"", "a/b", "a\\b", "a..b"})
        EXPECT_TRUE(CK::paperFileName(bad, kMarch).isEmpty()) << bad;

    EXPECT_EQ(str(CK::parsedFileName("S9", "S001", kMarch)), "parsed_S9_S001_250307_140509.json");
    EXPECT_EQ(str(CK::parsedFileName("S9", "S 001", kMarch)), "parsed_S9_000_250307_140509.json");
    EXPECT_EQ(str(CK::parsedFileName("", "../x", kMarch)), "parsed_000_000_250307_140509.json");

    EXPECT_EQ(str(CK::statsFileName("S9", kMarch, 7)), "stats_S9_250307_140509_7.json");
    EXPECT_EQ(str(CK::statsFileName("S/9", kMarch, 0)), "stats_000_250307_140509_0.json");
}

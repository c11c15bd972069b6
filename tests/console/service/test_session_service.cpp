// session.json: reading rules, the eleven keys, atomic replacement.
#include "console/service/session_service.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

#include <climits>
#include <string>

using cv_mivo::SessionInfo;
using cv_mivo::SessionService;

namespace {

class SessionTest : public ::testing::Test {
protected:
    QString path(const char* rel = "svc/session.json") const { return QString::fromStdString(dir.file(rel)); }
    void put(const char* content) {
        QDir().mkpath(QFileInfo(path()).absolutePath());
        ASSERT_TRUE(cv_test::writeFile(path().toStdString(), content));
    }
    bool read(SessionInfo& out) { return SessionService::instance().read(path(), out); }

    cv_test::TempDir dir{"cvsession"};
};

} // namespace

TEST_F(SessionTest, ReadingRules) {
    put(R"({"state":"closed"})");
    SessionInfo info;
    ASSERT_TRUE(read(info));
    EXPECT_EQ(info.state, "closed");
    EXPECT_TRUE(info.serviceId.isEmpty());
    EXPECT_EQ(info.schemaVersion, 1);
    EXPECT_EQ(info.examFrom, 0);
    EXPECT_FALSE(info.hasPassingScore);
    EXPECT_FALSE(info.hasTotalScore);

    put(R"({"serviceId":"s1","name":5,"state":"running","lastActiveAt":8589934593,"schemaVersion":"x",)"
        R"("examFrom":21,"classnames":"A,B","showAnalysis":1,"showResult":2,"passingScore":60,"totalScore":null})");
    ASSERT_TRUE(read(info));
    EXPECT_EQ(info.serviceId, "s1");
    EXPECT_TRUE(info.name.isEmpty());   // not a string
    EXPECT_EQ(info.lastActiveAt, 8589934593LL);
    EXPECT_EQ(info.schemaVersion, 1);
    EXPECT_EQ(std::make_tuple(info.examFrom, info.showAnalysis, info.showResult), std::make_tuple(21, 1, 2));
    EXPECT_EQ(info.classnames, "A,B");
    EXPECT_TRUE(info.hasPassingScore);
    EXPECT_DOUBLE_EQ(info.passingScore, 60.0);
    EXPECT_FALSE(info.hasTotalScore);

    put(R"({"totalScore":"abc","state":"closed"})");
    ASSERT_TRUE(read(info));
    EXPECT_TRUE(info.hasTotalScore);
    EXPECT_DOUBLE_EQ(info.totalScore, 0.0);
}

// Numbers a hand-edited or damaged file may hold: beyond the field's range they saturate instead
// of being cast (undefined behaviour), fractions are cut toward zero.
TEST_F(SessionTest, NumbersBeyondTheirRangeSaturate) {
    struct Case { const char* number; int32_t asInt32; int64_t asInt64; };
    const Case cases[] = {
        {"1e300", INT32_MAX, INT64_MAX},
        {"-1e300", INT32_MIN, INT64_MIN},
        {"9999999999999999999999999999999990", INT32_MAX, INT64_MAX},
        {"3000000000", INT32_MAX, 3000000000LL},
        {"-3000000000", INT32_MIN, -3000000000LL},
        {"2.9", 2, 2},
        {"-2.9", -2, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        const std::string json = std::string(R"({"state":"closed","showResult":)") + c.number +
                                 R"(,"examFrom":)" + c.number + R"(,"lastActiveAt":)" + c.number + "}";
        put(json.c_str());
        SessionInfo info;
        ASSERT_TRUE(read(info));
        EXPECT_EQ(info.showResult, c.asInt32);
        EXPECT_EQ(info.examFrom, c.asInt32);
        EXPECT_EQ(info.lastActiveAt, c.asInt64);
    }
}

TEST_F(SessionTest, FalseResults) {
    SessionInfo untouched;
    untouched.name = QStringLiteral("keep");
    SessionInfo out = untouched;

    testing::internal::CaptureStderr();
    EXPECT_FALSE(read(out));   // no file, no folder
    put("[]");
    EXPECT_FALSE(read(out));
    put("{broken");
    EXPECT_FALSE(read(out));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("SessionService::read: not found yet"), std::string::npos);
    EXPECT_NE(log.find("SessionService::read: corrupt json"), std::string::npos);
    EXPECT_EQ(out.name, "keep");

    QFile::remove(path());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read(out));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("service dir exists, possible orphan"), std::string::npos);

    for (const char* noState : {R"({"serviceId":"s2","name":"n"})", R"({"serviceId":"s2","name":"n","state":""})"}) {
        put(noState);
        out = untouched;
        EXPECT_FALSE(read(out)) << noState;
        EXPECT_EQ(out.state, "unknown");
        EXPECT_EQ(out.serviceId, "s2");
        EXPECT_EQ(out.name, "n");
    }
}

TEST_F(SessionTest, WritesTheElevenKeysCompactAndReadsThemBack) {
    SessionInfo info;
    info.serviceId = QStringLiteral("26121501");
    info.name = QStringLiteral("期末");
    info.state = QLatin1String(cv_mivo::kSessionStateRunning);
    info.lastActiveAt = 4294967296LL + 5;
    info.examFrom = 1;
    info.classnames = QStringLiteral("高一(1)班");
    info.showResult = 1;
    info.hasPassingScore = true;
    info.passingScore = 60.5;
    // The service folder does not exist yet.
    ASSERT_TRUE(SessionService::instance().write(path("new/deeper/session.json"), info));
    const std::string bytes = cv_test::readFile(dir.file("new/deeper/session.json"));
    EXPECT_EQ(bytes.find('\n'), std::string::npos);
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(bytes)).object();
    EXPECT_EQ(o.keys(), (QStringList{"classnames", "examFrom", "lastActiveAt", "name", "passingScore", "schemaVersion",
                                     "serviceId", "showAnalysis", "showResult", "state", "totalScore"}));
    EXPECT_TRUE(o.value("totalScore").isNull());

    SessionInfo back;
    ASSERT_TRUE(SessionService::instance().read(path("new/deeper/session.json"), back));
    EXPECT_EQ(cv_mivo::sessionInfoToJson(back), cv_mivo::sessionInfoToJson(info));
    EXPECT_EQ(back.lastActiveAt, info.lastActiveAt);
}

TEST_F(SessionTest, AFailedWriteLeavesWhatWasThere) {
    // The target is a folder that cannot be replaced: the commit fails and nothing changes.
    ASSERT_TRUE(QDir().mkpath(path() + "/occupied"));
    SessionInfo info;
    info.state = QStringLiteral("closed");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(SessionService::instance().write(path(), info));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("SessionService::write: commit failed"), std::string::npos);
    EXPECT_TRUE(QFileInfo(path() + "/occupied").isDir());
    EXPECT_EQ(QDir(QFileInfo(path()).absolutePath()).entryList(QDir::Files).size(), 0);   // no temporary file left

    // A folder that cannot be created.
    ASSERT_TRUE(cv_test::writeFile(dir.file("plain"), "x"));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(SessionService::instance().write(path("plain/svc/session.json"), info));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("SessionService::write: mkpath failed"), std::string::npos);
}

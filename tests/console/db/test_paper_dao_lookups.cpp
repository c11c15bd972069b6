// Paper rows, students' paper snapshots and the one-statement lookups on a real service.db.
#include "console/db/paper_dao.h"
#include "console/db/service_lookups.h"

#include "db_test_support.h"

#include <gtest/gtest.h>

using cv_mivo::PaperDao;
using dbtest::ServiceDb;
using dbtest::ServiceDbSpec;

namespace {

class PaperDaoTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.ok()) << svc.error();
        conn = std::make_unique<cv_mivo::DbConnectionGuard>(svc.connectionName(), svc.dbPath(),
                                                            cv_mivo::serviceDbSchema(), false);
        ASSERT_TRUE(conn->ok());
    }
    void snapshot(const QString& student, const QString& paperId, const QVariant& paper, qint64 updateSecs) {
        ASSERT_TRUE(svc.exec("INSERT OR REPLACE INTO student_paper (student_code, paper_id, paper_title, total_score, "
                             "score, paper, create_secs, update_secs) VALUES (?,?,?,?,?,?,?,?)",
                             {student, paperId, "title " + paperId, 100.0, 12.5, paper, updateSecs, updateSecs}));
    }

    ServiceDb svc;
    std::unique_ptr<cv_mivo::DbConnectionGuard> conn;
    PaperDao dao{svc.userCode(), svc.serviceId()};
};

} // namespace

TEST_F(PaperDaoTest, NewestSnapshotAsTextOrBytes) {
    EXPECT_TRUE(dao.latestSnapshot("S2026001").isEmpty());
    snapshot("S2026001", "T-100", QStringLiteral("{\"v\":\"旧\"}"), 10);
    snapshot("S2026001", "T-200", QByteArray("{\"v\":\"新\"}"), 20);
    EXPECT_EQ(dao.latestSnapshot("S2026001"), QStringLiteral("{\"v\":\"新\"}"));
    snapshot("S2026002", "T-100", QStringLiteral("{\"v\":\"新\"}"), 5);
    EXPECT_EQ(dao.latestSnapshot("S2026002"), dao.latestSnapshot("S2026001"));

    EXPECT_TRUE(dao.deleteSnapshot(svc.connectionName(), "S2026001"));
    EXPECT_TRUE(dao.latestSnapshot("S2026001").isEmpty());
    EXPECT_TRUE(dao.deleteSnapshot(svc.connectionName(), "S2026001"));   // nothing to delete
}

TEST_F(PaperDaoTest, PaperListAndJson) {
    svc.exec("UPDATE paper SET score = 99.6 WHERE paper_id = 'T-100'");
    svc.exec("UPDATE paper SET score = 99.4 WHERE paper_id = 'T-200'");
    svc.exec("INSERT INTO paper (paper_id, title, json_str, create_secs, update_secs) VALUES ('E', 'empty', '', 0, 0)");
    QMap<QString, int> scores;
    for (const cv_mivo::PaperBrief& b : dao.listPapers())
        scores.insert(b.paperId, b.score);
    EXPECT_EQ(scores, (QMap<QString, int>{{"T-100", 100}, {"T-200", 99}, {"E", 0}}));

    EXPECT_EQ(dao.paperJsonList("").size(), 2);   // the empty json_str is left out
    EXPECT_EQ(dao.paperJsonList("T-200"), QStringList{svc.fixture().papers.at(1).jsonStr});
    EXPECT_TRUE(dao.paperJsonList("nope").isEmpty());

    PaperDao missing(svc.userCode(), "66666666");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(missing.listPapers().isEmpty());
    EXPECT_TRUE(missing.latestSnapshot("S2026001").isEmpty());
    EXPECT_TRUE(missing.paperJsonList("").isEmpty());
    const std::string log = testing::internal::GetCapturedStderr();
    for (const char* text : {"PaperDao::listPapers registerConnection failed: ",
                             "PaperDao::latestSnapshot registerConnection failed: ",
                             "PaperDao::paperJsonList registerConnection failed: "})
        EXPECT_NE(log.find(text), std::string::npos) << text;
}

TEST_F(PaperDaoTest, ServiceAndStudentLookups) {
    const QString c = svc.connectionName();
    QString otherInfo, cloudClass;
    EXPECT_TRUE(cv_mivo::loadServiceCloudInfo(c, &otherInfo, &cloudClass));
    EXPECT_EQ(otherInfo, svc.fixture().otherInfo);
    EXPECT_EQ(cloudClass, svc.fixture().cloudClass);

    // The class table's name wins; without a class row, or with an empty name there, the
    // student's own class name.
    cv_mivo::StudentProfile p;
    ASSERT_TRUE(cv_mivo::loadStudentProfile(c, "S2026002", &p));
    EXPECT_TRUE(p.found);
    EXPECT_EQ(std::make_tuple(p.studentCode, p.name, p.sex, p.classId, p.className, p.siteCode, p.tenantId, p.areaId),
              std::make_tuple(QString("S2026002"), QString::fromUtf8("张华"), 1, QString("2001"),
                              QString::fromUtf8("高一(1)班"), QString("SCH33010601"), 1, QString("330106")));
    svc.exec("UPDATE class SET name = 'Class A'");
    cv_mivo::loadStudentProfile(c, "S2026002", &p);
    EXPECT_EQ(p.className, "Class A");
    svc.exec("UPDATE class SET name = ''");
    cv_mivo::loadStudentProfile(c, "S2026002", &p);
    EXPECT_EQ(p.className, QString::fromUtf8("高一(1)班"));
    svc.exec("UPDATE student_base SET class_id = 'gone', class_name = 'Own' WHERE student_code = 'S2026002'");
    cv_mivo::loadStudentProfile(c, "S2026002", &p);
    EXPECT_EQ(p.className, "Own");
    EXPECT_TRUE(cv_mivo::loadStudentProfile(c, "nobody", &p));
    EXPECT_FALSE(p.found);
    EXPECT_TRUE(p.name.isEmpty());

    cv_mivo::StudentPaperRow row;
    EXPECT_TRUE(cv_mivo::loadStudentPaperRow(c, "S2026001", &row));
    EXPECT_FALSE(row.found);
    snapshot("S2026001", "T-100", QByteArray("{\"a\":1}"), 3);
    ASSERT_TRUE(cv_mivo::loadStudentPaperRow(c, "S2026001", &row));
    EXPECT_EQ(std::make_tuple(row.found, row.paperId, row.paperTitle, row.totalScore, row.score, row.paper),
              std::make_tuple(true, QString("T-100"), QString("title T-100"), 100.0, 12.5, QString("{\"a\":1}")));

    // Times: valid only when both are set.
    struct Case {
        qint64 start, end;
        bool valid;
        int duration;
    } cases[] = {{0, 0, false, 0}, {100, 0, false, 0}, {0, 50, false, 0}, {100, 1300, true, 1200}};
    for (const Case& t : cases) {
        svc.exec("INSERT OR REPLACE INTO student_state (student_code, start_time, end_time, update_secs) VALUES "
                 "('S2026003', ?, ?, 0)",
                 {t.start, t.end});
        int32_t duration = -1;
        bool valid = true;
        EXPECT_TRUE(cv_mivo::loadStudentTimes(c, "S2026003", &duration, &valid));
        EXPECT_EQ(std::make_pair(valid, duration), std::make_pair(t.valid, t.duration)) << t.start << "/" << t.end;
    }
}

TEST(ServiceLookups, AServiceWithoutServiceInfoHasNoCloudInfo) {
    ServiceDbSpec spec = ServiceDbSpec::demo();
    spec.withServiceInfo = false;
    ServiceDb svc(spec);
    ASSERT_TRUE(svc.ok()) << svc.error();
    cv_mivo::DbConnectionGuard conn(svc.connectionName(), svc.dbPath(), cv_mivo::serviceDbSchema(), false);
    QString otherInfo = "x", cloudClass = "y";
    EXPECT_FALSE(cv_mivo::loadServiceCloudInfo(conn.name(), &otherInfo, &cloudClass));
    EXPECT_TRUE(otherInfo.isEmpty());
    EXPECT_TRUE(cloudClass.isEmpty());
}

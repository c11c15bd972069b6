// The statistics' read of a real service.db, inside a read transaction on the statistics
// connection: submitted students with a paper only, one paper id per scan, early stops, the last
// row's single values, and question analyses including sub-questions kept inside "body".
#include "console/db/stats_dao.h"

#include "db_test_support.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <optional>

using cv_mivo::StatsDao;

namespace {

// S1..S7 in class 2001; S7 has no student_state row.
dbtest::ServiceDbSpec statsSpec() {
    dbtest::ServiceDbSpec spec = dbtest::ServiceDbSpec::demo();
    spec.students.clear();
    for (int i = 1; i <= 7; ++i) {
        dbtest::FixtureStudent s;
        s.studentCode = QStringLiteral("S%1").arg(i);
        s.name = QStringLiteral("N%1").arg(i);
        s.classId = QStringLiteral("2001");
        s.className = QStringLiteral("One");
        s.sex = i % 2;
        spec.students << s;
    }
    return spec;
}

class StatsDaoTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(svc.ok()) << svc.error();
        // S1, S2 submitted on paper P1, S3 submitted on P2, S4 submitted with an empty paper,
        // S5 submitted with a NULL paper, S6 in the exam with a paper.
        const struct {
            const char* code;
            int examState;
            const char* paperId;
            QVariant paper;
        } rows[] = {
            {"S1", 2, "P1", QStringLiteral("{\"a\":1}")}, {"S2", 2, "P1", QStringLiteral("{\"a\":2}")},
            {"S3", 2, "P2", QStringLiteral("{\"a\":3}")}, {"S4", 2, "P3", QStringLiteral("")},
            {"S5", 2, "P4", QVariant()},                  {"S6", 1, "P5", QStringLiteral("{\"a\":6}")},
        };
        for (const auto& r : rows) {
            ASSERT_TRUE(svc.exec("INSERT INTO student_state (student_code, exam_state, start_time, end_time, "
                                 "update_secs) VALUES (?,?,10,20,1)",
                                 {QLatin1String(r.code), r.examState}));
            ASSERT_TRUE(svc.exec("INSERT INTO student_paper (student_code, paper_id, paper, create_secs, update_secs) "
                                 "VALUES (?,?,?,1,1)",
                                 {QLatin1String(r.code), QLatin1String(r.paperId), r.paper}));
        }
        ASSERT_TRUE(conn.ok()) << dbtest::manager().lastError().toStdString();
        tx.emplace(name);
        ASSERT_TRUE(tx->active());
    }
    void TearDown() override { tx.reset(); }

    static StatsDao::RowCallback collect(QList<QVariantList>* out, int stopAfter = -1) {
        return [out, stopAfter](const QVariantList& row) {
            out->append(row);
            return stopAfter < 0 || out->size() < stopAfter;
        };
    }

    dbtest::ServiceDb svc{statsSpec()};
    const QString name = cv_mivo::statsReadConnectionName(svc.userCode(), svc.serviceId());
    cv_mivo::DbConnectionGuard conn{name, svc.dbPath(), cv_mivo::serviceDbSchema(), false};
    std::optional<cv_mivo::DbReadTransactionGuard> tx;
};

} // namespace

TEST_F(StatsDaoTest, OnlySubmittedStudentsWithAPaperAreCountedAndScanned) {
    EXPECT_EQ(StatsDao::countExamined(name), 3);

    QList<QVariantList> ids;
    ASSERT_TRUE(StatsDao::paperIdSet(name, collect(&ids)));
    QStringList idTexts;
    for (const QVariantList& r : ids) {
        ASSERT_EQ(r.size(), 1);
        idTexts << r.first().toString();
    }
    idTexts.sort();
    EXPECT_EQ(idTexts, (QStringList{"P1", "P2"}));

    QList<QVariantList> papers;
    ASSERT_TRUE(StatsDao::forEachSubmittedPaper(name, QStringLiteral("P1"), collect(&papers)));
    ASSERT_EQ(papers.size(), 2);
    QStringList students;
    for (const QVariantList& r : papers) {
        ASSERT_EQ(r.size(), 2);
        students << r.at(0).toString();
        EXPECT_TRUE(r.at(1).toString().startsWith("{\"a\":"));
    }
    students.sort();
    EXPECT_EQ(students, (QStringList{"S1", "S2"}));

    papers.clear();
    EXPECT_TRUE(StatsDao::forEachSubmittedPaper(name, QStringLiteral("P5"), collect(&papers)));   // S6 is not submitted
    EXPECT_TRUE(papers.isEmpty());
    // A callback that stops the scan is a success.
    EXPECT_TRUE(StatsDao::forEachSubmittedPaper(name, QStringLiteral("P1"), collect(&papers, 1)));
    EXPECT_EQ(papers.size(), 1);
}

TEST_F(StatsDaoTest, RosterAndClassesStreamTheirColumns) {
    QList<QVariantList> roster;
    ASSERT_TRUE(StatsDao::loadRoster(name, collect(&roster)));
    ASSERT_EQ(roster.size(), svc.fixture().students.size());
    for (const QVariantList& r : roster) {
        ASSERT_EQ(r.size(), 8);
        if (r.at(0).toString() == QLatin1String("S7")) {
            // No student_state row: state and times are NULL.
            EXPECT_TRUE(r.at(5).isNull() && r.at(6).isNull() && r.at(7).isNull());
        } else {
            EXPECT_FALSE(r.at(5).isNull());
            EXPECT_EQ(r.at(6).toLongLong(), 10);
            EXPECT_EQ(r.at(7).toLongLong(), 20);
        }
        EXPECT_EQ(r.at(2).toString().toStdString(), "2001");
        EXPECT_EQ(r.at(3).toString().toStdString(), "One");
    }
    QList<QVariantList> classes;
    ASSERT_TRUE(StatsDao::loadClasses(name, collect(&classes)));
    ASSERT_EQ(classes.size(), 1);
    EXPECT_EQ(classes.first(), (QVariantList{QStringLiteral("2001"), QStringLiteral("高一(1)班")}));
}

TEST_F(StatsDaoTest, SingleValuesTakeTheLastRow) {
    EXPECT_EQ(StatsDao::loadServiceName(name), svc.fixture().serviceName);
    EXPECT_EQ(StatsDao::loadServiceOtherInfo(name), svc.fixture().otherInfo);
    EXPECT_EQ(StatsDao::loadDurationSeconds(name), 3600);
    cv_mivo::PassingScoreResult pass = StatsDao::loadPassingScore(name);
    EXPECT_TRUE(pass.ok && pass.hasValue);
    EXPECT_DOUBLE_EQ(pass.value, 60.0);

    tx.reset();
    ASSERT_TRUE(svc.exec("INSERT INTO service_info (id, name, other_info, create_secs, update_secs) VALUES "
                         "('zz', 'Second', 'other2', 1, 1)"));
    ASSERT_TRUE(svc.exec("INSERT INTO service_config (id, passing_score, duration_seconds, create_secs, update_secs) "
                         "VALUES ('zz', NULL, -5, 1, 1)"));
    tx.emplace(name);
    ASSERT_TRUE(tx->active());
    // Rows come in rowid order: the second row is the last one.
    EXPECT_EQ(StatsDao::loadServiceName(name).toStdString(), "Second");
    EXPECT_EQ(StatsDao::loadServiceOtherInfo(name).toStdString(), "other2");
    EXPECT_EQ(StatsDao::loadDurationSeconds(name), 0);   // -5 gives 0
    // A NULL value is skipped, not kept: the earlier 60 stays the value read.
    pass = StatsDao::loadPassingScore(name);
    EXPECT_TRUE(pass.ok && pass.hasValue);

    tx.reset();
    ASSERT_TRUE(svc.exec("DELETE FROM service_config"));
    ASSERT_TRUE(svc.exec("INSERT INTO service_config (id, passing_score, create_secs, update_secs) VALUES "
                         "('zz', NULL, 1, 1)"));
    ASSERT_TRUE(svc.exec("UPDATE service_info SET name = '' "));
    tx.emplace(name);
    pass = StatsDao::loadPassingScore(name);
    EXPECT_TRUE(pass.ok);
    EXPECT_FALSE(pass.hasValue);
    EXPECT_EQ(pass.value, 0.0);
    cv_test::LogCapture log;
    EXPECT_TRUE(StatsDao::loadServiceName(name).isEmpty());
    EXPECT_NE(log.take().find("StatsDao::loadServiceName: empty/no row"), std::string::npos);
}

TEST_F(StatsDaoTest, QuestionAnalysesIncludeSubQuestionsOfTheBody) {
    tx.reset();
    const struct {
        const char* id;
        const char* json;
    } questions[] = {
        {"Q1", R"({"analysis":"plain"})"},
        {"Q2", R"({"analysis":"top","subQuestionList":[{"id":7,"analysis":"s7"},{"id":"8","analysis":""}]})"},
        {"Q3", R"({"subQuestionList":[],"body":{"subQuestionList":[{"id":"b1","analysis":"inBody"}]}})"},
        {"Q4", R"([1,2])"},
        {"Q5", R"(not json)"},
    };
    ASSERT_TRUE(svc.exec("DELETE FROM question"));
    for (const auto& q : questions)
        ASSERT_TRUE(svc.exec("INSERT INTO question (question_id, type, json_str, create_secs, update_secs) VALUES "
                             "(?, 20, ?, 1, 1)",
                             {QLatin1String(q.id), QString::fromUtf8(q.json)}));
    tx.emplace(name);
    const QMap<QString, QString> map = StatsDao::loadQuestionAnalysis(name);
    const QMap<QString, QString> expected{{QStringLiteral("Q1"), QStringLiteral("plain")},
                                          {QStringLiteral("Q2"), QStringLiteral("top")},
                                          {StatsDao::analysisKey("Q2", "7"), QStringLiteral("s7")},
                                          {StatsDao::analysisKey("Q3", "b1"), QStringLiteral("inBody")}};
    EXPECT_EQ(map, expected);
    EXPECT_EQ(StatsDao::analysisKey("Q", "1"), QStringLiteral("Q") + QChar(0x1F) + QStringLiteral("1"));
}

TEST(StatsDaoFailure, AConnectionNotRegisteredFailsEveryOperationWithItsResult) {
    dbtest::manager();
    const QString none = QStringLiteral("mivo_stats_read_nobody_none");
    cv_test::LogCapture log;
    EXPECT_EQ(StatsDao::countExamined(none), -1);
    EXPECT_FALSE(StatsDao::paperIdSet(none, [](const QVariantList&) { return true; }));
    EXPECT_FALSE(StatsDao::forEachSubmittedPaper(none, QStringLiteral("P1"), [](const QVariantList&) { return true; }));
    EXPECT_FALSE(StatsDao::loadRoster(none, [](const QVariantList&) { return true; }));
    EXPECT_FALSE(StatsDao::loadClasses(none, [](const QVariantList&) { return true; }));
    EXPECT_TRUE(StatsDao::loadServiceName(none).isEmpty());
    EXPECT_EQ(StatsDao::loadDurationSeconds(none), 0);
    const cv_mivo::PassingScoreResult pass = StatsDao::loadPassingScore(none);
    EXPECT_FALSE(pass.ok);
    EXPECT_FALSE(pass.hasValue);
    EXPECT_TRUE(StatsDao::loadQuestionAnalysis(none).isEmpty());
    const std::string text = log.take();
    for (const char* line : {"StatsDao::countExamined failed:", "StatsDao::paperIdSet failed:",
                             "StatsDao::forEachSubmittedPaper failed:", "StatsDao::loadRoster failed:",
                             "StatsDao::loadPassingScore failed:", "StatsDao::loadQuestionAnalysis failed:"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

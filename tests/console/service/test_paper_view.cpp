// The student's view of his paper: saved answers merged into the reloaded paper, the question
// types of the service's papers for his agent, and the analysis reply after submission.
#include "console/service/paper_service.h"
#include "console/service/service_runtime.h"

#include "service_test_support.h"

#include "tests/support/log_capture.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

using cv_mivo::PaperService;
using cv_mivo::WorkCopy;

namespace {

using cv_test::obj;
std::string text(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }

WorkCopy copy(const char* answer, const char* details = "{}") {
    WorkCopy w;
    w.studentAnswer = QString::fromUtf8(answer);
    w.answerDetails = obj(details);
    return w;
}

// One module, one group, the given questions.
QJsonObject paperWith(const char* questions) {
    return obj((std::string(R"({"moduleList":[{"title":"M","groupList":[{"questionList":)") + questions + "}]}]}")
                   .c_str());
}

} // namespace

TEST(MergeAnswers, SetsAnswersAndExtraInfoWhereWorkCopiesExist) {
    const struct {
        const char* what;
        const char* questions;
        QHash<QString, WorkCopy> copies;
        const char* expected;
    } cases[] = {
        {"numeric id matches its text key; a numeric extraInfo is not copied",
         R"([{"id":1001,"type":1},{"id":"q2","type":4}])",
         {{"1001", copy("A", R"({"extraInfo":5})")}},
         R"([{"id":1001,"studentAnswer":"A","type":1},{"id":"q2","type":4}])"},
        {"an object or text extraInfo is copied",
         R"([{"id":"q1","type":21},{"id":"q2","type":4}])",
         {{"q1", copy("", R"({"extraInfo":{"doc":"x"}})")}, {"q2", copy("b", R"({"extraInfo":"t"})")}},
         R"([{"extraInfo":{"doc":"x"},"id":"q1","studentAnswer":"","type":21},)"
         R"({"extraInfo":"t","id":"q2","studentAnswer":"b","type":4}])"},
        {"sub-questions in the body go back into the body; the composite's own record is never applied",
         R"([{"id":1001,"type":20,"title":"T","body":{"stem":"s","subQuestionList":[{"id":7},{"id":8}]}}])",
         {{"1001", copy("composite")}, {"1001:7", copy("x")}},
         R"([{"body":{"stem":"s","subQuestionList":[{"id":7,"studentAnswer":"x"},{"id":8}]},"id":1001,"title":"T",)"
         R"("type":20}])"},
        {"sub-questions in both places: only the top-level list is used",
         R"([{"id":"c","type":20,"subQuestionList":[{"id":"1"}],"body":{"subQuestionList":[{"id":"1"}]}}])",
         {{"c:1", copy("top")}},
         R"([{"body":{"subQuestionList":[{"id":"1"}]},"id":"c","subQuestionList":[{"id":"1","studentAnswer":"top"}],)"
         R"("type":20}])"},
        {"a composite without sub-questions is left alone",
         R"([{"id":"c","type":20}])",
         {{"c", copy("x")}},
         R"([{"id":"c","type":20}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QJsonObject paper = paperWith(c.questions);
        cv_mivo::mergeAnswersIntoPaper(paper, c.copies);
        EXPECT_EQ(text(paper), text(paperWith(c.expected)));
    }

    // Without "moduleList" nothing changes, work copies or not.
    QJsonObject noModules = obj(R"({"title":"x","questionList":[{"id":"q1"}]})");
    const QJsonObject before = noModules;
    cv_mivo::mergeAnswersIntoPaper(noModules, {{"q1", copy("A")}});
    EXPECT_EQ(noModules, before);
}

namespace {

// Papers whose types are known: P1 uses 1 and 4, P2 uses 20 (with a sub-question of type 3).
dbtest::ServiceDbSpec typedSpec() {
    dbtest::ServiceDbSpec spec = dbtest::ServiceDbSpec::demo();
    auto paper = [](const char* id, const char* json) {
        dbtest::FixturePaper p;
        p.paperId = QLatin1String(id);
        p.title = p.paperId;
        p.jsonStr = QString::fromUtf8(json);
        return p;
    };
    spec.papers = {paper("P1", R"({"moduleList":[{"groupList":[{"questionList":[{"type":1},{"type":4}]}]}]})"),
                   paper("P2", R"({"moduleList":[{"groupList":[{"questionList":[{"type":20,)"
                               R"("subQuestionList":[{"type":3}]}]}]}]})")};
    return spec;
}

} // namespace

TEST(EnvQuesTypes, OnePaperOrAllByManualTypeAndPaperId) {
    dbtest::ServiceDb svc(typedSpec());
    ASSERT_TRUE(svc.ok()) << svc.error();
    auto types = [&](const char* paperId, int manualType) {
        return cv_mivo::envQuesTypes(svc.userCode(), svc.serviceId(), QLatin1String(paperId), manualType).toVariantList();
    };
    const QVariantList all = types("", 0);
    EXPECT_EQ(types("P1", 0), (QVariantList{1, 4}));
    EXPECT_EQ(types("P1", 1), all);   // manualType 1 reads every paper
    EXPECT_FALSE(all.isEmpty());
    EXPECT_TRUE(all.contains(1) && all.contains(4) && all.contains(20));

    cv_test::LogCapture log;
    EXPECT_TRUE(types("P9", 0).isEmpty());
    EXPECT_NE(log.take().find("envQuesTypes: no question types derived, serviceId=26121501 paperId=P9 manualType=0 "
                              "papers=0"),
              std::string::npos);
    EXPECT_TRUE(cv_mivo::envQuesTypes(svc.userCode(), QStringLiteral("77777777"), QString(), 0).isEmpty());
}

namespace {

using svctest::kS1;

// A final paper: module A holds 2.5 + 2.5 full marks with 2.5 + 0.125 got; module B a composite
// question whose sub-questions got 1.5 and 2 (its own studentScore says 9).
const char* const kFinalPaper = R"({"totalScore":12,"paperScore":6.125,"moduleList":[
  {"id":"mA","title":"A","groupList":[{"questionList":[
     {"id":"1","type":1,"score":2.5,"studentScore":2.5},{"id":"2","type":4,"score":2.5,"studentScore":0.125}]}]},
  {"title":"B","groupList":[{"questionList":[
     {"id":"3","type":20,"score":7,"studentScore":9,"body":{"subQuestionList":[{"studentScore":1.5},{"studentScore":2}]}},
     {"id":"4","type":1,"score":2.675,"studentScore":2.675}]}]}]})";

class AnalysisTest : public svctest::RunningServiceTest {
protected:
    explicit AnalysisTest(int showAnalysis = 1, int showResult = 1)
        : RunningServiceTest([&] {
              dbtest::ServiceDbSpec spec = dbtest::ServiceDbSpec::demo();
              spec.showAnalysis = showAnalysis;
              spec.showResult = showResult;
              return spec;
          }()) {}

    void snapshot(const QString& paper, qint64 updateSecs, const char* paperId = "T-100") {
        ASSERT_TRUE(svc.exec("INSERT OR REPLACE INTO student_paper (student_code, paper_id, paper, create_secs, "
                             "update_secs) VALUES (?,?,?,?,?)",
                             {kS1, QLatin1String(paperId), paper, updateSecs, updateSecs}));
    }
    QJsonObject analysis() { return PaperService::instance().buildAnalysisData(svc.userCode(), svc.serviceId(), kS1); }
};

class AnalysisResultOnly : public AnalysisTest {
protected:
    AnalysisResultOnly() : AnalysisTest(0, 1) {}
};
class AnalysisOff : public AnalysisTest {
protected:
    AnalysisOff() : AnalysisTest(0, 0) {}
};

} // namespace

TEST_F(AnalysisTest, NoSnapshotIsEmptyAndAStudentViewIsNotSubmitted) {
    cv_test::LogCapture log;
    EXPECT_TRUE(analysis().isEmpty());
    EXPECT_NE(log.take().find("PaperService::buildAnalysisData: no paper snapshot / parse failure for student"),
              std::string::npos);
    snapshot(QStringLiteral(R"({"moduleList":[]})"), 10);
    EXPECT_EQ(text(analysis()), R"({"available":false,"reason":"not_submitted"})");
    // The newest snapshot counts.
    snapshot(QString::fromUtf8(kFinalPaper), 20, "T-200");
    EXPECT_TRUE(analysis().value("available").toBool());
    // A submitted paper without modules gives an empty object.
    snapshot(QStringLiteral(R"({"totalScore":1,"moduleList":[]})"), 30, "T-300");
    EXPECT_TRUE(analysis().isEmpty());
}

TEST_F(AnalysisTest, ScoresPerModuleRoundHalvesUpwardAndCompositesSumTheirSubQuestions) {
    snapshot(QString::fromUtf8(kFinalPaper), 10);
    const QJsonObject reply = analysis();
    EXPECT_TRUE(reply.value("available").toBool());
    EXPECT_EQ(reply.value("showAnalysis").toInt(), 1);
    EXPECT_EQ(reply.value("showResult").toInt(), 1);
    EXPECT_EQ(reply.value("totalScore").toDouble(), 12);
    EXPECT_EQ(reply.value("paperScore").toDouble(), 6.125);   // unrounded
    EXPECT_EQ(reply.value("paper").toObject(), obj(kFinalPaper));
    const QJsonArray modules = reply.value("moduleScoreList").toArray();
    ASSERT_EQ(modules.size(), 2);
    EXPECT_EQ(text(modules.at(0).toObject()), R"({"id":"A","studentScore":2.63,"title":"A","totalScore":5})");
    // 7 + 2.675 full marks; 1.5 + 2 + 2.675 got, halves upward: 9.675 and 6.175 give 9.68 and 6.18.
    const QJsonObject b = modules.at(1).toObject();
    EXPECT_EQ(b.value("id").toString().toStdString(), "B");
    EXPECT_DOUBLE_EQ(b.value("totalScore").toDouble(), 9.68);
    EXPECT_DOUBLE_EQ(b.value("studentScore").toDouble(), 6.18);
}

TEST_F(AnalysisResultOnly, ScoresWithoutThePaper) {
    snapshot(QString::fromUtf8(kFinalPaper), 10);
    const QJsonObject reply = analysis();
    EXPECT_TRUE(reply.value("available").toBool());
    EXPECT_EQ(reply.value("showAnalysis").toInt(), 0);
    EXPECT_FALSE(reply.contains("paper"));
    EXPECT_EQ(reply.value("moduleScoreList").toArray().size(), 2);
}

TEST_F(AnalysisOff, BothSwitchesOffShowNothing) {
    snapshot(QString::fromUtf8(kFinalPaper), 10);
    EXPECT_EQ(text(analysis()), R"({"available":false,"reason":"analysis_disabled"})");
}

TEST_F(AnalysisTest, OnlyTheSnapshotOfThisServiceGivesTheSwitches) {
    snapshot(QString::fromUtf8(kFinalPaper), 10);
    ASSERT_TRUE(analysis().value("available").toBool());

    // Another service of the teacher becomes the running one; its switches are on too.
    dbtest::ServiceDbSpec other = dbtest::ServiceDbSpec::demo();
    other.serviceId = QStringLiteral("26121502");
    QString error;
    ASSERT_TRUE(dbtest::writeServiceDb(other, cv_mivo::MivoPathCfg::instance().serviceDbPath(other.userCode,
                                                                                             other.serviceId),
                                       &error))
        << error.toStdString();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(svc.writeSession("closed", now));
    ASSERT_TRUE(svc.writeSession("running", now, other.serviceId));
    cv_mivo::ServiceRuntime::instance().refresh(svc.userCode());
    ASSERT_EQ(cv_mivo::ServiceRuntime::instance().serviceId(), other.serviceId);
    EXPECT_EQ(text(analysis()), R"({"available":false,"reason":"analysis_disabled"})");

    cv_mivo::ServiceRuntime::instance().clear();   // no snapshot at all
    EXPECT_EQ(text(analysis()), R"({"available":false,"reason":"analysis_disabled"})");
}

TEST(AnalysisFailure, AMissingDatabaseIsAnEmptyObject) {
    dbtest::ServiceDb svc;
    ASSERT_TRUE(svc.ok()) << svc.error();
    cv_test::LogCapture log;
    EXPECT_TRUE(PaperService::instance().buildAnalysisData(svc.userCode(), QStringLiteral("77777777"), kS1).isEmpty());
    EXPECT_NE(log.take().find("PaperService::buildAnalysisData: open db failed"), std::string::npos);
}

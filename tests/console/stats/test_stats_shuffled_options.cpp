// Option statistics against the real paper assembly and submission: three students' papers
// built from one template with shuffled options (single and multiple choice, and a choice inside
// a composite), answered by option content, submitted into a service.db, read back as the
// submitted-paper query delivers them and scanned. Each option counts the students who chose its
// content whatever letter it had on their paper, and the same papers without shuffling give the
// same analysis.
#include "console/cloud/report_service.h"
#include "console/db/answer_dao.h"
#include "console/paper/paper_builder.h"
#include "console/scoring/scoring_engine.h"
#include "console/service/exam_service.h"
#include "console/service/paper_service.h"
#include "console/service/service_lifecycle.h"
#include "console/service/service_runtime.h"
#include "console/stats/stats_question_info.h"
#include "console/stats/stats_scan.h"

#include "tests/console/db/db_test_support.h"
#include "tests/console/stats/stats_test_support.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringList>

namespace {

using namespace cv_mivo;

const char* const kTemplate = R"({"id": "T-300", "title": "Shuffled", "score": 16, "minute": "60", "moduleList": [
  {"title": "M", "groupList": [
    {"questionType": 1, "questionTypeCaption": "单选", "optionOrder": %1,
     "examinationPaperQuestions": [{"questionId": "c1-0", "score": 2}]},
    {"questionType": 2, "questionTypeCaption": "多选", "optionOrder": %1,
     "examinationPaperQuestions": [{"questionId": "m1-0", "score": 4}]},
    {"questionType": 20, "questionTypeCaption": "综合", "optionOrder": %1,
     "examinationPaperQuestions": [{"questionId": null, "id": "cp-0", "score": 10}]}]}]})";

const QStringList kStudents = {QStringLiteral("S2026001"), QStringLiteral("S2026002"), QStringLiteral("S2026003")};

// Bank option contents each student chooses (question, sub-question, contents; "?" is a token
// that names no option).
struct Choice {
    const char* question;
    const char* sub;
    int type;
    std::vector<QStringList> perStudent;
};
const std::vector<Choice>& choices() {
    static const std::vector<Choice> c = {
        {"c1-0", "", 1, {{"opt1"}, {"opt2"}, {"opt1"}}},
        {"m1-0", "", 2, {{"opt0", "opt1"}, {"opt0", "opt3"}, {"opt1", "?"}}},
        {"cp-0", "a", 20, {{"opt0"}, {"opt0"}, {"opt3"}}},
    };
    return c;
}

// The options of a question (or of its sub-question) in a paper snapshot.
QJsonArray optionsIn(const QJsonObject& paper, const QString& question, const QString& sub) {
    for (const QJsonValue& m : paper.value(QStringLiteral("moduleList")).toArray())
        for (const QJsonValue& g : m.toObject().value(QStringLiteral("groupList")).toArray())
            for (const QJsonValue& qv : g.toObject().value(QStringLiteral("questionList")).toArray()) {
                const QJsonObject q = qv.toObject();
                if (q.value(QStringLiteral("id")).toVariant().toString() != question)
                    continue;
                if (sub.isEmpty())
                    return q.value(QStringLiteral("optionList")).toArray();
                QJsonArray subs = q.value(QStringLiteral("subQuestionList")).toArray();
                if (subs.isEmpty())
                    subs = q.value(QStringLiteral("body")).toObject().value(QStringLiteral("subQuestionList")).toArray();
                for (const QJsonValue& s : subs)
                    if (s.toObject().value(QStringLiteral("id")).toVariant().toString() == sub)
                        return s.toObject().value(QStringLiteral("optionList")).toArray();
            }
    return QJsonArray();
}

struct Outcome {
    QJsonObject questionInfo;
    QStringList warnings;
    int relabelled = 0;   // options whose letter on a student's paper is not the bank's
    std::string error;
};

// One service with the template, three students through assembly, answers and hand-in, then the
// scan of what the submitted-paper query returns.
Outcome runExam(bool shuffle) {
    Outcome out;
    dbtest::ServiceDbSpec spec = dbtest::ServiceDbSpec::demo();
    dbtest::FixturePaper paper;
    paper.paperId = QStringLiteral("T-300");
    paper.title = QStringLiteral("Shuffled");
    paper.score = 16;
    paper.totalTime = 60;
    paper.jsonStr = QString::fromLatin1(kTemplate).arg(shuffle ? 1 : 0);
    spec.papers = {paper};
    spec.paperId = paper.paperId;
    dbtest::ServiceDb svc(spec);
    if (!svc.ok()) {
        out.error = "service.db: " + svc.error();
        return out;
    }
    cv_question::scoring::ScoringEngine::registerDefaults(cv_question::scoring::ScoringEngine::registry());
    ServiceLifecycle::resetNode(QString(), ServiceState::Finished);
    svc.writeSession(QStringLiteral("running"), QDateTime::currentSecsSinceEpoch());
    ServiceRuntime::instance().refresh(svc.userCode());
    for (const QString& s : kStudents)
        ReportService::instance().discardForStudent(svc.serviceId(), s);
    svc.holdConnection(AnswerDao(svc.userCode(), svc.serviceId()).connectionName());

    for (int i = 0; i < kStudents.size(); ++i) {
        const QString& student = kStudents.at(i);
        const cv_paper::PaperBuildResult built =
            PaperService::instance().assemble(svc.userCode(), svc.serviceId(), paper.paperId, student);
        if (built.code != 0) {
            out.error = "assemble: " + built.message.toStdString();
            break;
        }
        const QJsonObject snapshot = QJsonDocument::fromJson(
            svc.scalar(QStringLiteral("SELECT paper FROM student_paper WHERE student_code = ?"), {student})
                .toString().toUtf8()).object();
        for (const Choice& c : choices()) {
            const QJsonArray options = optionsIn(snapshot, QLatin1String(c.question), QLatin1String(c.sub));
            QStringList codes;
            for (const QString& content : c.perStudent.at(static_cast<size_t>(i))) {
                QString code = QStringLiteral("Z");
                for (const QJsonValue& o : options)
                    if (o.toObject().value(QStringLiteral("content")).toString() == content)
                        code = o.toObject().value(QStringLiteral("code")).toString();
                codes << code;
            }
            for (const QJsonValue& o : options) {
                const QString bank = o.toObject().value(QLatin1String(cv_paper::kOptionBankCode)).toString();
                if (!bank.isEmpty() && bank != o.toObject().value(QStringLiteral("code")).toString())
                    ++out.relabelled;
            }
            int code = -1;
            if (!ExamService::instance().submitAnswer(svc.userCode(), svc.serviceId(), student,
                                                      QLatin1String(c.question), QLatin1String(c.sub), c.type,
                                                      codes.join(QLatin1Char(',')), &code))
                out.error = "submitAnswer " + std::string(c.question) + " code " + std::to_string(code);
        }
        if (!ExamService::instance().submitPaper(svc.userCode(), svc.serviceId(), student))
            out.error = "submitPaper " + student.toStdString();
    }

    StatsAccumulator acc;
    QSet<QString> seen;
    if (out.error.empty()) {
        const QString name = QStringLiteral("stats_read_test");
        DbConnectionGuard conn(name, svc.dbPath(), serviceDbSchema(), false);
        // The rows of the submitted-paper query: submitted students with a paper of this paper id.
        const int rc = DbManager::instance().queryForwardOnly(
            name,
            QStringLiteral("SELECT p.student_code, p.paper FROM student_paper p JOIN student_state s "
                           "ON s.student_code = p.student_code WHERE p.paper_id = ? AND p.paper IS NOT NULL "
                           "AND p.paper <> '' AND s.exam_state = 2"),
            {paper.paperId}, makePaperRowScanner(acc, seen, PaperSizeLimits()));
        if (rc != 0 || seen.size() != kStudents.size())
            out.error = "scan rows: " + std::to_string(seen.size());
    }
    fillPointDrawCounts(acc);
    out.questionInfo = buildQuestionInfo(acc);
    out.warnings = acc.warnings;
    ServiceRuntime::instance().clear();
    ServiceLifecycle::resetNode(QString(), ServiceState::Finished);
    return out;
}

QJsonObject rowOf(const QJsonObject& info, const char* list, const char* id) {
    for (const QJsonValue& v : info.value(QLatin1String(list)).toArray())
        if (v.toObject().value(QStringLiteral("questionId")).toString() == QLatin1String(id))
            return v.toObject();
    return QJsonObject();
}

// code:count:isCorrect of every listed option.
QStringList optionSummary(const QJsonObject& row) {
    QStringList out;
    for (const QJsonValue& v : row.value(QStringLiteral("optionStats")).toArray()) {
        const QJsonObject o = v.toObject();
        out << QStringLiteral("%1:%2:%3:%4")
                   .arg(o.value(QStringLiteral("code")).toString(), o.value(QStringLiteral("content")).toString())
                   .arg(o.value(QStringLiteral("count")).toInt())
                   .arg(o.value(QStringLiteral("isCorrect")).toBool() ? QStringLiteral("right") : QStringLiteral("-"));
    }
    return out;
}

TEST(StatsShuffledOptions, CountsFollowTheChosenOptionsWhateverTheirLetters) {
    const Outcome shuffled = runExam(true);
    ASSERT_EQ(shuffled.error, "");
    EXPECT_GT(shuffled.relabelled, 0) << "no option was relabelled: the case proves nothing";

    const QJsonObject single = rowOf(shuffled.questionInfo, "objectiveList", "c1-0");
    EXPECT_EQ(optionSummary(single), (QStringList{"A:opt0:0:-", "B:opt1:2:right", "C:opt2:1:-", "D:opt3:0:-"}));
    EXPECT_EQ(single.value(QStringLiteral("rightAnswer")).toString(), QStringLiteral("B"));
    EXPECT_EQ(single.value(QStringLiteral("unmatchedCount")), QJsonValue(0));
    EXPECT_EQ(single.value(QStringLiteral("answerCount")), QJsonValue(3));
    EXPECT_EQ(single.value(QStringLiteral("correctCount")), QJsonValue(2));

    const QJsonObject multiple = rowOf(shuffled.questionInfo, "objectiveList", "m1-0");
    EXPECT_EQ(optionSummary(multiple),
              (QStringList{"A:opt0:2:right", "B:opt1:2:right", "C:opt2:0:-", "D:opt3:1:-", "E:opt4:0:-"}));
    EXPECT_EQ(multiple.value(QStringLiteral("rightAnswer")).toString(), QStringLiteral("A,B"));
    EXPECT_EQ(multiple.value(QStringLiteral("unmatchedCount")), QJsonValue(1));   // only the unknown "Z"
    EXPECT_EQ(multiple.value(QStringLiteral("correctCount")), QJsonValue(1));

    const QJsonObject composite = rowOf(shuffled.questionInfo, "combinationList", "cp-0");
    QJsonObject sub;
    for (const QJsonValue& v : composite.value(QStringLiteral("subList")).toArray())
        if (v.toObject().value(QStringLiteral("subQuestionId")).toString() == QLatin1String("a"))
            sub = v.toObject();
    EXPECT_EQ(optionSummary(sub), (QStringList{"A:opt0:2:right", "B:opt1:0:-", "C:opt2:0:-", "D:opt3:1:-"}));
    EXPECT_EQ(sub.value(QStringLiteral("rightAnswer")).toString(), QStringLiteral("A"));
    EXPECT_EQ(sub.value(QStringLiteral("unmatchedCount")), QJsonValue(0));
    EXPECT_EQ(sub.value(QStringLiteral("correctCount")), QJsonValue(2));

    const Outcome plain = runExam(false);
    ASSERT_EQ(plain.error, "");
    EXPECT_EQ(plain.relabelled, 0);
    EXPECT_EQ(statstest::compact(plain.questionInfo), statstest::compact(shuffled.questionInfo));
    EXPECT_EQ(plain.warnings, shuffled.warnings);
}

} // namespace

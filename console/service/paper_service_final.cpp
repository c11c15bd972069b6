// PaperService: the final paper of a submitted student.
#include "console/service/paper_service.h"

#include "common/qt/cv_log_qt.h"
#include "console/db/db_binds.h"
#include "console/db/paper_dao.h"
#include "console/paper/json_number.h"
#include "console/paper/score_rounding.h"
#include "console/scoring/score_strategy.h"
#include "console/service/answer_static_provider.h"
#include "console/service/paper_json_fields.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

namespace cv_mivo {

namespace {

using paper_fields::kModuleList;
using paper_fields::kGroupList;
using paper_fields::kQuestionList;
using paper_fields::kSubQuestionList;
using paper_fields::kStudentScore;
const QString kCorrectState = QStringLiteral("correctState");

using paper_fields::numberOr0;

class Filler {
public:
    Filler(const cv_paper::AnswerMap& seeds, const QMap<QString, QString>& standards)
        : seeds_(seeds), standards_(standards) {}

    // The answer row's values on the item; nothing without a row for the key.
    void fill(QJsonObject& item, const QString& key) const {
        const auto seed = seeds_.constFind(key);
        if (seed == seeds_.constEnd())
            return;
        const cv_paper::AnswerSeed& s = seed.value();
        item.insert(QStringLiteral("studentAnswer"), s.studentAnswer.isEmpty() ? s.extraInfo : s.studentAnswer);
        item.insert(kStudentScore, cv_paper::roundScore2(s.studentScore));
        item.insert(kCorrectState, s.correctState);
        item.insert(QStringLiteral("state"), s.state);
        item.insert(QStringLiteral("upCloudState"), s.upCloudState);
        if (!s.answerDetails.isEmpty())
            item.insert(QStringLiteral("answerDetails"), s.answerDetails);
        const auto standard = standards_.constFind(key);
        if (standard != standards_.constEnd()) {
            item.insert(QStringLiteral("rightAnswer"), standard.value());
            const int type = cv_paper::json_number::toInt(item.value(QStringLiteral("type")));
            if (type >= 1 && type <= 4)
                item.insert(QStringLiteral("answer"), standard.value());
        }
    }

private:
    const cv_paper::AnswerMap& seeds_;
    const QMap<QString, QString>& standards_;
};

} // namespace

bool PaperService::composeFinalPaper(DbManager& db, const QString& connectionName, const QString& studentCode,
                                     QJsonObject& finalPaper, double& paperScore) const {
    const QVariant stored = firstValue(db.query(
        connectionName,
        QStringLiteral("SELECT paper FROM %1 WHERE student_code = ? ORDER BY update_secs DESC LIMIT 1")
            .arg(kTableStudentPaper()),
        {bindText(studentCode)}));
    QByteArray bytes = stored.toByteArray();
    if (bytes.isEmpty())
        bytes = stored.toString().toUtf8();
    QJsonObject paper = QJsonDocument::fromJson(bytes).object();
    if (paper.isEmpty() || !paper.contains(kModuleList)) {
        CVLOGQT_ERROR << "PaperService::composeFinalPaper: no snapshot for student" << studentCode;
        return false;
    }

    const AnswerStaticProvider provider(db, connectionName, studentCode);
    const cv_paper::AnswerMap seeds = provider.seeds();
    const Filler filler(seeds, provider.standardAnswers);

    double fullMarks = 0.0;
    double studentTotal = 0.0;
    QJsonArray modules = paper.value(kModuleList).toArray();
    for (int mi = 0; mi < modules.size(); ++mi) {
        QJsonObject module = modules.at(mi).toObject();
        QJsonArray groups = module.value(kGroupList).toArray();
        for (int gi = 0; gi < groups.size(); ++gi) {
            QJsonObject group = groups.at(gi).toObject();
            QJsonArray questions = group.value(kQuestionList).toArray();
            for (int qi = 0; qi < questions.size(); ++qi) {
                QJsonObject question = questions.at(qi).toObject();
                const QString qid = cv_paper::json_number::toText(question.value(QStringLiteral("id")));
                const int type = cv_paper::json_number::toInt(question.value(QStringLiteral("type")));
                fullMarks += numberOr0(question.value(QStringLiteral("score")));

                if (type == cv_paper::question_type::Composite) {
                    QJsonArray subs = question.value(kSubQuestionList).toArray();
                    const bool inBody = subs.isEmpty();
                    QJsonObject body = question.value(QStringLiteral("body")).toObject();
                    if (inBody)
                        subs = body.value(kSubQuestionList).toArray();
                    if (subs.isEmpty()) {
                        questions[qi] = question;
                        continue;
                    }
                    double sum = 0.0;
                    int correct = 0;
                    for (int si = 0; si < subs.size(); ++si) {
                        QJsonObject sub = subs.at(si).toObject();
                        filler.fill(sub, qid + QLatin1Char(':') +
                                             cv_paper::json_number::toText(sub.value(QStringLiteral("id"))));
                        const double score = numberOr0(sub.value(kStudentScore));
                        sum += score;
                        studentTotal += score;
                        if (sub.value(kCorrectState).toInt() == 1)
                            ++correct;
                        subs[si] = sub;
                    }
                    question.insert(kStudentScore, cv_paper::roundScore2(sum));
                    question.insert(kCorrectState, cv_question::scoring::stateFromCounts(correct, subs.size()));
                    if (inBody) {
                        body.insert(kSubQuestionList, subs);
                        question.insert(QStringLiteral("body"), body);
                    } else {
                        question.insert(kSubQuestionList, subs);
                    }
                } else {
                    filler.fill(question, qid);
                    studentTotal += numberOr0(question.value(kStudentScore));
                }
                questions[qi] = question;
            }
            group.insert(kQuestionList, questions);
            groups[gi] = group;
        }
        module.insert(kGroupList, groups);
        modules[mi] = module;
    }
    paper.insert(kModuleList, modules);

    const double rounded = cv_paper::roundScore2(studentTotal);
    paper.insert(QStringLiteral("totalScore"), cv_paper::roundScore2(fullMarks));
    paper.insert(QStringLiteral("paperScore"), rounded);
    paper.insert(QStringLiteral("studentCode"), studentCode);
    paper.insert(QStringLiteral("studentName"),
                 firstValue(db.query(connectionName,
                                     QStringLiteral("SELECT name FROM %1 WHERE student_code = ?").arg(kTableStudentBase()),
                                     {bindText(studentCode)}))
                     .toString());
    finalPaper = paper;
    paperScore = rounded;
    return true;
}

} // namespace cv_mivo

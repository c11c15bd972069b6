// Fuzz target: the paper model's JSON (papers from the platform and stored snapshots, single
// questions with the bodies of every question type) through the bounded parse: read, the student
// view without answers, the body's own form read again, and the question types of the text.
#include "common/qt/bounded_json_qt.h"
#include "console/paper/paper.h"
#include "console/paper/question_body.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Nothing a student receives still holds an answer of the question.
void checkStudentView(const QJsonObject& q) {
    for (const char* k : {"answerList", "studentAnswer", "rightAnswer", "answerDetails", "wpsRuleString",
                          "analysis", "questionAnswer", "subQuestionAnswerList"}) {
        if (q.contains(QLatin1String(k))) std::abort();
    }
    const QJsonValue answer = q.value(QStringLiteral("answer"));
    if (!answer.isUndefined() && answer != QJsonValue(QString())) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    QJsonParseError error {};
    const QJsonDocument doc = cv_common_qt::parseBoundedJson(bytes, &error);
    (void)cv_paper::collectQuestionTypes(QList<QByteArray>{bytes});
    const cv_paper::Paper paper = cv_paper::paperFromJsonBytes(bytes);
    (void)cv_paper::paperToStudentJsonBytes(paper);
    if (!doc.isObject()) return 0;

    const QJsonObject obj = doc.object();
    const cv_paper::Paper fromObject = cv_paper::paperFromJson(obj);
    (void)cv_paper::paperToStudentJson(fromObject);
    (void)cv_paper::isInSelectGroup(fromObject, QStringLiteral("1"));

    const cv_paper::Question q = cv_paper::questionFromJson(obj);
    checkStudentView(cv_paper::questionToStudentJson(q));
    QJsonObject stripped = obj;
    cv_paper::stripAnswers(stripped);
    checkStudentView(stripped);
    if (q.body) {
        const QJsonObject bodyJson = q.body->toJson();
        std::shared_ptr<cv_paper::QuestionBody> again = cv_paper::createQuestionBody(q.type);
        if (again) {
            again->fromJson(bodyJson);
            (void)again->toJson();
        }
    }
    return 0;
}

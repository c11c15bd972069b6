// Fuzz target: the readers of answer texts from outside: a student's structured answer as the
// scorers get it, and a question bank json_str (from the platform) with its sub-question
// standards, extraInfo texts, choice options and composite records.
#include "console/db/answer_text.h"
#include "console/paper/paper.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    cv_mivo::normalizeAnswerJsonForScoring(text);
    const QMap<QString, QString> answers = cv_mivo::subQuestionAnswers(text);
    cv_mivo::subQuestionExtraInfo(text, QString());
    for (auto it = answers.constBegin(); it != answers.constEnd(); ++it)
        cv_mivo::subQuestionExtraInfo(text, it.key());

    // The same bytes as a question of a built paper.
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (doc.isObject()) {
        const cv_paper::Question q = cv_paper::questionFromJson(doc.object());
        cv_mivo::mapChoiceStandard(q, q.rightAnswer, QStringLiteral("fuzz"));
        cv_mivo::mapChoiceStandard(q, QStringLiteral("A, B,,C"), QStringLiteral("fuzz"));
        cv_mivo::compositeStandardRecord(q, text, QStringLiteral("fuzz"));
    }
    return 0;
}

// Fuzz target: the answer routes' reading of a request body (the student's fields, question and
// sub-question ids, both types, the answer as text) and the rewriting of links to the console in
// the answer text, on the body itself as well, so long texts full of near-links are tried too.
#include "common/qt/bounded_json_qt.h"
#include "common/question_kinds.h"
#include "console/controller/answer_fields.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const QJsonDocument doc = cv_common_qt::parseBoundedJson(bytes);
    const QJsonObject body = doc.isObject() ? doc.object() : QJsonObject();
    const cv_mivo::SubmitAnswerRequest r = cv_mivo::readSubmitAnswerRequest(body);
    (void)cv_kind::isAnswerable(r.questionType);
    (void)cv_kind::isAnswerable(cv_mivo::effectiveAnswerType(r));
    const QString base = QStringLiteral("http://192.0.2.1:29292");
    (void)cv_mivo::normaliseAnswerLinks(r.answer, 29292, base);
    (void)cv_mivo::normaliseAnswerLinks(QString::fromUtf8(bytes), 29292, base);
    return 0;
}

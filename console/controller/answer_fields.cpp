#include "console/controller/answer_fields.h"

#include "common/qt/qt_utils.h"
#include "common/question_kinds.h"
#include "console/controller/json_whole_int.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

namespace cv_mivo {

namespace {

QString answerText(const QJsonValue& value) {
    if (value.isString()) return value.toString();
    if (value.isObject()) return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray()) return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    return QString();
}

bool isHostChar(QChar c) {
    return c != QLatin1Char('/') && c != QLatin1Char('\\') && c != QLatin1Char('"') && c != QLatin1Char('\'') &&
           c != QLatin1Char('<') && c != QLatin1Char('>') && !c.isSpace();
}

// True when the path at `pos` is one of the console's served folders, followed by "/" or the end.
bool servedFolderAt(const QString& text, int pos) {
    static const QString kFolders[] = {QStringLiteral("urlfile"), QStringLiteral("avatar"), QStringLiteral("web_wps")};
    for (const QString& folder : kFolders) {
        if (text.midRef(pos, folder.size()) != folder) continue;
        const int after = pos + folder.size();
        if (after == text.size() || text.at(after) == QLatin1Char('/')) return true;
    }
    return false;
}

} // namespace

SubmitAnswerRequest readSubmitAnswerRequest(const QJsonObject& body) {
    SubmitAnswerRequest r;
    r.auth = studentAuthFields(body);
    r.questionId = cv_common_qt::CvNumber::toString(body.value(QStringLiteral("questionId")));
    r.subId = cv_common_qt::CvNumber::toString(body.value(QStringLiteral("subId")));
    r.questionType = jsonWholeIntOr(body.value(QStringLiteral("questionType")), 0);
    if (!r.subId.isEmpty() && body.contains(QStringLiteral("subType")))
        r.subType = jsonWholeIntOr(body.value(QStringLiteral("subType")), 0);
    const QJsonValue answer = body.value(QStringLiteral("answer"));
    r.answerIsScalar = answer.isDouble() || answer.isBool();
    r.answer = answerText(answer);
    return r;
}

qint64 maxAnswerBytes(int32_t t) {
    if (cv_kind::isChoice(t) || t == cv_kind::Judge) return 1LL << 10;
    if (t == cv_kind::Blank) return 64LL << 10;
    if (cv_kind::isOperationClass(t)) return kMaxAnswerBytes;
    return 256LL << 10;
}

int32_t effectiveAnswerType(const SubmitAnswerRequest& request) {
    return !request.subId.isEmpty() && request.subType > 0 ? request.subType : request.questionType;
}

QString normaliseAnswerLinks(const QString& text, int port, const QString& placeholderBase) {
    static const QString kScheme = QStringLiteral("http://");
    const QString portPart = QLatin1Char(':') + QString::number(port);
    QString out;
    int copied = 0;   // text before this index is in `out` (or still to be copied as it is)
    int from = 0;
    while (true) {
        const int start = text.indexOf(kScheme, from);
        if (start < 0) break;
        const int hostStart = start + kScheme.size();
        // The host and port run up to the first "/"; a character a host cannot hold ends the
        // attempt at this start.
        int end = hostStart;
        while (end < text.size() && isHostChar(text.at(end))) ++end;
        const bool slash = end < text.size() && text.at(end) == QLatin1Char('/');
        if (slash && end - hostStart > portPart.size() &&
            text.midRef(end - portPart.size(), portPart.size()) == portPart && servedFolderAt(text, end + 1)) {
            out += text.midRef(copied, start - copied);
            out += placeholderBase;
            out += QLatin1Char('/');
            copied = end + 1;
            from = copied;
        } else {
            // Another link can start inside this span only just before the "//" that ends it, so
            // the scans stay linear over the text.
            from = start + 1;
        }
    }
    if (copied == 0) return text;
    out += text.midRef(copied);
    return out;
}

} // namespace cv_mivo

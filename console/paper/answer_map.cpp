#include "console/paper/answer_map.h"

#include "common/question_kinds.h"
#include "console/paper/question_body.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace cv_paper {

void fillAnswerSeed(const Question& item, AnswerSeed& seed) {
    const int t = item.type;
    const QString kAnswerList = QStringLiteral("answerList");
    const QString kExtraInfo = QStringLiteral("extraInfo");

    if (cv_kind::isOfficeOperation(t)) {
        if (auto* body = bodyAs<OperationBody>(item)) {
            const QString text = item.extra.value(kExtraInfo).toString();
            if (body->answerDetails.contains(kAnswerList) && body->answerDetails.contains(kExtraInfo)) {
                QJsonObject details = body->answerDetails;
                details.insert(kExtraInfo, text);
                seed.answerDetails = details;
            } else {
                seed.answerDetails = QJsonObject{{kAnswerList, body->answerDetails}, {kExtraInfo, text}};
            }
            seed.extraInfo = text;
        }
        return;
    }
    if (cv_kind::isWeb(t)) {
        if (auto* body = bodyAs<WebBody>(item)) {
            seed.answerDetails = QJsonObject{{kAnswerList, body->items}, {kExtraInfo, body->weightType}};
            seed.extraInfo = body->weightType;
        }
        return;
    }
    if (t == cv_kind::Browser) {
        if (auto* body = bodyAs<BrowserBody>(item))
            seed.answerDetails = QJsonObject{{kAnswerList, body->items}, {kExtraInfo, QString()}};
        return;
    }
    if (t == cv_kind::BankComposite) {
        seed.answerDetails = QJsonObject{{QStringLiteral("isComposite"), true}};
        return;
    }
    if (cv_kind::isShow(t)) {
        if (!bodyAs<ShowBody>(item))
            return;
        const QString text = item.extra.value(kExtraInfo).toString();
        if (t == cv_kind::ShowPlain)
            return;
        seed.answerDetails = QJsonObject{{kAnswerList, QJsonArray()}, {kExtraInfo, text}};
        seed.extraInfo = text;
    }
}

QString webStandardRecord(const Question& item) {
    QJsonArray items;
    QString weightType;
    if (const auto* body = bodyAs<WebBody>(item)) {
        weightType = body->weightType;
        for (const QJsonValue& v : body->items) {
            const QJsonObject source = v.toObject();
            QJsonObject stored{{QStringLiteral("itemId"), source.value(QStringLiteral("itemId")).toString()}};
            const QJsonValue weight = source.value(QStringLiteral("weight"));
            if (weight.isDouble())
                stored.insert(QStringLiteral("weight"), weight);
            const QJsonValue answer = source.value(QStringLiteral("answer"));
            if (answer.isString())
                stored.insert(QStringLiteral("answer"), answer);
            items.append(stored);
        }
    }
    const QJsonObject record{{QStringLiteral("items"), items}, {QStringLiteral("weightType"), weightType}};
    return QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact));
}

} // namespace cv_paper

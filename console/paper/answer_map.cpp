#include "console/paper/answer_map.h"

#include "console/paper/question_body.h"

#include <QJsonArray>

namespace cv_paper {

void fillAnswerSeed(const Question& item, AnswerSeed& seed)
{
    const int t = item.type;
    const QString kAnswerList = QStringLiteral("answerList");
    const QString kExtraInfo = QStringLiteral("extraInfo");

    if (question_type::isOperation(t)) {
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
    if (question_type::isWeb(t)) {
        if (auto* body = bodyAs<WebBody>(item)) {
            seed.answerDetails = QJsonObject{{kAnswerList, body->items}, {kExtraInfo, body->weightType}};
            seed.extraInfo = body->weightType;
        }
        return;
    }
    if (t == question_type::Browser) {
        if (auto* body = bodyAs<BrowserBody>(item))
            seed.answerDetails = QJsonObject{{kAnswerList, body->items}, {kExtraInfo, QString()}};
        return;
    }
    if (t == 99) {
        seed.answerDetails = QJsonObject{{QStringLiteral("isComposite"), true}};
        return;
    }
    if (t >= 100 && t <= 110) {
        if (!bodyAs<ShowBody>(item))
            return;
        const QString text = item.extra.value(kExtraInfo).toString();
        if (t == question_type::ShowPlain)
            return;
        seed.answerDetails = QJsonObject{{kAnswerList, QJsonArray()}, {kExtraInfo, text}};
        seed.extraInfo = text;
    }
}

} // namespace cv_paper

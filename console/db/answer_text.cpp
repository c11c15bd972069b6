#include "console/db/answer_text.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/qt_utils.h"
#include "common/question_kinds.h"
#include "console/paper/paper_builder.h"
#include "console/paper/question_body.h"
#include "console/scoring/score_strategy.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cmath>
#include <string>

namespace cv_mivo {

namespace {

QString idText(const QJsonValue& v) { return cv_common_qt::CvNumber::toString(v); }

QJsonObject objectOf(const QString& jsonStr) {
    if (jsonStr.isEmpty())
        return QJsonObject();
    const QJsonDocument doc = QJsonDocument::fromJson(jsonStr.toUtf8());
    return doc.isObject() ? doc.object() : QJsonObject();
}

// "subQuestionList" of the object, else of its "body" object.
QJsonArray subListOf(const QJsonObject& obj) {
    const QJsonValue direct = obj.value(QStringLiteral("subQuestionList"));
    if (direct.isArray())
        return direct.toArray();
    const QJsonValue body = obj.value(QStringLiteral("body"));
    if (body.isObject()) {
        const QJsonValue inner = body.toObject().value(QStringLiteral("subQuestionList"));
        if (inner.isArray())
            return inner.toArray();
    }
    return QJsonArray();
}

QMap<QString, QString> answersOfList(const QJsonArray& list) {
    QMap<QString, QString> out;
    for (const QJsonValue& v : list) {
        if (!v.isObject())
            continue;
        const QJsonObject el = v.toObject();
        const QString id = idText(el.value(QStringLiteral("id")));
        if (id.isEmpty())
            continue;
        QString answer = el.value(QStringLiteral("answer")).toString();
        if (answer.isEmpty()) {
            const QJsonValue body = el.value(QStringLiteral("body"));
            if (body.isObject())
                answer = body.toObject().value(QStringLiteral("answer")).toString();
        }
        if (!answer.isEmpty())
            out.insert(id, answer);
    }
    return out;
}

QJsonObject findById(const QJsonArray& list, const QString& id) {
    for (const QJsonValue& v : list) {
        if (!v.isObject())
            continue;
        const QJsonObject el = v.toObject();
        if (idText(el.value(QStringLiteral("id"))) == id)
            return el;
    }
    return QJsonObject();
}

} // namespace

QMap<QString, QString> subQuestionAnswers(const QString& jsonStr) {
    return answersOfList(subListOf(objectOf(jsonStr)));
}

ExtraInfos extraInfosOf(const QString& jsonStr) {
    ExtraInfos out;
    const QJsonObject obj = objectOf(jsonStr);
    if (obj.isEmpty())
        return out;
    out.own = obj.value(QStringLiteral("extraInfo")).toString();
    for (const QJsonValue& v : subListOf(obj)) {
        if (!v.isObject())
            continue;
        const QJsonObject el = v.toObject();
        const QString id = idText(el.value(QStringLiteral("id")));
        if (!id.isEmpty() && !out.bySub.contains(id))
            out.bySub.insert(id, el.value(QStringLiteral("extraInfo")).toString());
    }
    return out;
}

QString subQuestionExtraInfo(const QString& jsonStr, const QString& subId) {
    return extraInfosOf(jsonStr).of(subId);
}

QString mapChoiceStandard(const cv_paper::Question& question, const QString& bankAnswer, const QString& context) {
    if (!cv_kind::isChoice(question.type) || bankAnswer.isEmpty())
        return bankAnswer;
    const auto* body = cv_paper::bodyAs<cv_paper::ChoiceBody>(question);
    if (!body || body->optionList.isEmpty())
        return bankAnswer;

    const QString kBank = QLatin1String(cv_paper::kOptionBankCode);
    QHash<QString, QString> toShown;
    for (int p = 0; p < body->optionList.size(); ++p) {
        const QJsonObject opt = body->optionList.at(p).toObject();
        QString code = cv_common_qt::CvNumber::toString(opt.value(QStringLiteral("code")));
        if (code.isEmpty())
            code = cv_paper::optionCodeForPosition(p);
        QString bank = opt.value(kBank).toString();
        if (bank.isEmpty())
            bank = code;
        if (!toShown.contains(bank))
            toShown.insert(bank, code);
    }

    // A token no option knows stays as it is.
    auto mapOne = [&](const QString& token, const QString& unmapped) -> QString {
        const auto it = toShown.constFind(token);
        if (it != toShown.constEnd())
            return it.value();
        CVLOGQT_WARN << "AnswerDao::initAnswerRows: standard answer token matches no option, kept:" << token
                     << context << "question=" << question.id;
        return unmapped;
    };

    if (question.type == cv_kind::SingleChoice)
        return mapOne(bankAnswer.trimmed(), bankAnswer);
    QStringList mapped;
    for (const std::string& piece : cv_question::scoring::splitTrimmed(bankAnswer.toStdString(), ",")) {
        const QString token = QString::fromStdString(piece);
        mapped << mapOne(token, token);
    }
    return mapped.join(QLatin1Char(','));
}

QString compositeStandardRecord(const cv_paper::Question& sub, const QString& jsonStr, const QString& context) {
    QJsonArray record;
    const auto* body = cv_paper::bodyAs<cv_paper::CompositeBody>(sub);
    if (body && !body->subQuestionList.isEmpty()) {
        const QJsonObject bankSub = findById(subListOf(objectOf(jsonStr)), sub.id);
        const QMap<QString, QString> standards = answersOfList(subListOf(bankSub));
        for (const cv_paper::Question& nested : body->subQuestionList) {
            QJsonObject item;
            item.insert(QStringLiteral("id"), nested.id);
            item.insert(QStringLiteral("type"), static_cast<int>(nested.type));
            item.insert(QStringLiteral("answer"), mapChoiceStandard(nested, standards.value(nested.id), context));
            item.insert(QStringLiteral("score"), nested.score);
            record.append(item);
        }
    }
    return QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact));
}

QString normalizeAnswerJsonForScoring(const QString& rawAnswer) {
    if (rawAnswer.isEmpty())
        return rawAnswer;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(rawAnswer.toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || (!doc.isObject() && !doc.isArray()))
        return rawAnswer;

    QJsonObject root;
    QString listKey;
    QJsonArray items;
    if (doc.isObject()) {
        root = doc.object();
        if (root.value(QStringLiteral("answerList")).isArray())
            listKey = QStringLiteral("answerList");
        else if (root.value(QStringLiteral("items")).isArray())
            listKey = QStringLiteral("items");
        else
            return rawAnswer;
        items = root.value(listKey).toArray();
    } else {
        items = doc.array();
    }

    bool changed = false;
    const QString kWeight = QStringLiteral("weight");
    for (int i = 0; i < items.size(); ++i) {
        if (!items.at(i).isObject())
            continue;
        QJsonObject item = items.at(i).toObject();
        bool itemChanged = false;

        const QJsonValue weight = item.value(kWeight);
        if (weight.isString()) {
            bool ok = false;
            const double w = weight.toString().toDouble(&ok);
            if (ok && std::isfinite(w)) {
                item.insert(kWeight, w);
            } else {
                CVLOGQT_WARN << "normalizeAnswerJsonForScoring: unparseable weight string -> 0.0:" << weight.toString();
                item.insert(kWeight, 0.0);
            }
            itemChanged = true;
        }

        QString flagKey;
        if (item.contains(QStringLiteral("isCorrect")))
            flagKey = QStringLiteral("isCorrect");
        else if (item.contains(QStringLiteral("isRight")))
            flagKey = QStringLiteral("isRight");
        if (!flagKey.isEmpty() && item.value(flagKey).isString()) {
            const QString text = item.value(flagKey).toString();
            if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ||
                text.compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0 || text == QLatin1String("1")) {
                item.insert(flagKey, true);
                itemChanged = true;
            } else if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 ||
                       text.compare(QLatin1String("no"), Qt::CaseInsensitive) == 0 || text == QLatin1String("0") ||
                       text.isEmpty()) {
                item.insert(flagKey, false);
                itemChanged = true;
            }
        }
        if (itemChanged) {
            items.replace(i, item);
            changed = true;
        }
    }

    if (doc.isObject()) {
        const QJsonValue weightType = root.value(QStringLiteral("weightType"));
        if (weightType.isDouble()) {
            root.insert(QStringLiteral("weightType"), cv_common_qt::CvNumber::toString(weightType));
            changed = true;
        }
    }
    if (!changed)
        return rawAnswer;
    if (doc.isObject()) {
        root.insert(listKey, items);
        return QString::fromUtf8(QJsonDocument(root).toJson(QJsonDocument::Compact));
    }
    return QString::fromUtf8(QJsonDocument(items).toJson(QJsonDocument::Compact));
}

} // namespace cv_mivo

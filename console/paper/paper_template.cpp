#include "console/paper/paper_template.h"

#include "common/qt/bounded_json_qt.h"
#include "console/paper/json_number.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace cv_paper {

namespace {

using json_number::toDouble;
using json_number::toInt;
using json_number::extraOf;
using json_number::toText;

StrategyEntry strategyFromJson(const QJsonObject& obj) {
    StrategyEntry e;
    e.abilityId = toText(obj.value(QStringLiteral("abilityId")));
    e.knowledgeIds = toText(obj.value(QStringLiteral("knowledgeIds")));
    e.difficultyLevels = toText(obj.value(QStringLiteral("difficultyLevels")));
    e.score = toDouble(obj.value(QStringLiteral("score")));
    return e;
}

FixedQuestionRef fixedRefFromJson(const QJsonObject& obj) {
    FixedQuestionRef r;
    const QJsonValue qid = obj.value(QStringLiteral("questionId"));
    if (!qid.isUndefined() && !qid.isNull())
        r.questionId = toText(qid);
    else
        r.questionId = toText(obj.value(QStringLiteral("id")));
    r.score = toDouble(obj.value(QStringLiteral("score")));
    return r;
}

TemplateGroup templateGroupFromJson(const QJsonObject& obj) {
    TemplateGroup g;
    g.questionType = static_cast<QuestionType>(toInt(obj.value(QStringLiteral("questionType"))));
    g.questionTypeCaption = obj.value(QStringLiteral("questionTypeCaption")).toString();
    g.optionOrder = toInt(obj.value(QStringLiteral("optionOrder")));
    g.questionOrder = toInt(obj.value(QStringLiteral("questionOrder")));
    g.selectType = toInt(obj.value(QStringLiteral("selectType")));
    for (const QJsonValue& v : obj.value(QStringLiteral("strategyList")).toArray())
        g.strategyList.append(strategyFromJson(v.toObject()));
    for (const QJsonValue& v : obj.value(QStringLiteral("examinationPaperQuestions")).toArray())
        g.examinationPaperQuestions.append(fixedRefFromJson(v.toObject()));
    g.extra = extraOf(obj, {"questionType", "questionTypeCaption", "optionOrder", "questionOrder",
                            "selectType", "strategyList", "examinationPaperQuestions",
                            "questionList"});
    return g;
}

TemplateModule templateModuleFromJson(const QJsonObject& obj) {
    TemplateModule m;
    m.title = obj.value(QStringLiteral("title")).toString();
    m.moduleDesc = obj.value(QStringLiteral("moduleDesc")).toString();
    const QJsonValue type = obj.value(QStringLiteral("type"));
    m.type = type.isDouble() ? QString::number(type.toInt()) : type.toString();
    for (const QJsonValue& v : obj.value(QStringLiteral("groupList")).toArray())
        m.groupList.append(templateGroupFromJson(v.toObject()));
    m.extra = extraOf(obj, {"title", "type", "moduleDesc", "groupList"});
    return m;
}

} // namespace

PaperTemplate templateFromJson(const QJsonObject& obj) {
    PaperTemplate t;
    t.id = toText(obj.value(QStringLiteral("id")));
    t.title = obj.value(QStringLiteral("title")).toString();
    t.score = toDouble(obj.value(QStringLiteral("score")));
    t.minute = toInt(obj.value(QStringLiteral("minute")));
    for (const QJsonValue& v : obj.value(QStringLiteral("moduleList")).toArray())
        t.moduleList.append(templateModuleFromJson(v.toObject()));
    t.extra = extraOf(obj, {"id", "title", "score", "minute", "moduleList"});

    bool hasSelectOne = false;
    for (const TemplateModule& m : t.moduleList)
        for (const TemplateGroup& g : m.groupList)
            if (g.selectType == 1)
                hasSelectOne = true;
    t.mode = hasSelectOne ? QStringLiteral("6") : QStringLiteral("1");
    return t;
}

PaperTemplate templateFromJsonBytes(const QByteArray& utf8) {
    const QJsonDocument doc = cv_common_qt::parseBoundedJson(utf8);
    if (!doc.isObject())
        return PaperTemplate();
    return templateFromJson(doc.object());
}

} // namespace cv_paper

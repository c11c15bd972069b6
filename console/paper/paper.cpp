#include "console/paper/paper.h"

#include "common/qt/bounded_json_qt.h"
#include "common/question_kinds.h"
#include "console/paper/json_number.h"
#include "console/paper/question_body.h"

#include <QJsonDocument>
#include <QSet>

#include <set>

namespace cv_paper {

namespace {

using json_number::toDouble;
using json_number::toInt;
using json_number::extraOf;
using json_number::toText;

// A module's "type": the decimal text of an integral JSON number (0 for a fraction), else the
// string value.
QString moduleTypeFromJson(const QJsonValue& v) {
    if (v.isDouble())
        return QString::number(v.toInt());
    return v.toString();
}

QJsonValue moduleTypeToJson(const QString& type) {
    bool ok = false;
    const int n = type.toInt(&ok, 10);
    if (ok)
        return QJsonValue(n);
    return QJsonValue(type);
}

// The further keys that the question reader knows for a type, besides the common ones.
QStringList typeKnownKeys(int t) {
    using namespace cv_kind;
    if (isChoice(t))
        return {QStringLiteral("answer"), QStringLiteral("optionList")};
    if (t == Judge || t == Blank)
        return {QStringLiteral("answer")};
    if (t == Composite)
        return {QStringLiteral("subQuestionList")};
    if (isOfficeOperation(t))
        return {QStringLiteral("answer"), QStringLiteral("answerList"), QStringLiteral("answerDetails")};
    if (isWeb(t))
        return {QStringLiteral("answer"), QStringLiteral("items"), QStringLiteral("weightType")};
    if (t == Browser)
        return {QStringLiteral("items")};
    if (hasShowBody(t))
        return {};
    return {QStringLiteral("answer")};
}

// materialUrl: materialAttach.pathUrl, else extraInfo (a JSON text) -> matData (a JSON text)
// -> materialUrl, else the top-level materialUrl.
QString materialUrlOf(const QJsonObject& obj) {
    const QString attach =
        obj.value(QStringLiteral("materialAttach")).toObject().value(QStringLiteral("pathUrl")).toString();
    if (!attach.isEmpty())
        return attach;
    const QString extraInfo = obj.value(QStringLiteral("extraInfo")).toString();
    if (!extraInfo.isEmpty()) {
        const QJsonObject info = cv_common_qt::parseBoundedJson(extraInfo.toUtf8()).object();
        const QString matData = info.value(QStringLiteral("matData")).toString();
        if (!matData.isEmpty()) {
            const QString url = cv_common_qt::parseBoundedJson(matData.toUtf8())
                                    .object()
                                    .value(QStringLiteral("materialUrl"))
                                    .toString();
            if (!url.isEmpty())
                return url;
        }
    }
    return obj.value(QStringLiteral("materialUrl")).toString();
}

QuestionGroup groupFromJson(const QJsonObject& obj) {
    QuestionGroup g;
    g.questionType = static_cast<QuestionType>(toInt(obj.value(QStringLiteral("questionType"))));
    g.questionTypeCaption = obj.value(QStringLiteral("questionTypeCaption")).toString();
    g.optionOrder = toInt(obj.value(QStringLiteral("optionOrder")));
    g.questionOrder = toInt(obj.value(QStringLiteral("questionOrder")));
    g.selectType = toInt(obj.value(QStringLiteral("selectType")));
    const QJsonArray list = obj.value(QStringLiteral("questionList")).toArray();
    g.questionList.reserve(list.size());
    for (const QJsonValue& v : list)
        g.questionList.append(questionFromJson(v.toObject()));
    g.extra = extraOf(obj, {"questionType", "questionTypeCaption", "optionOrder", "questionOrder",
                            "selectType", "questionList"});
    return g;
}

QuestionModule moduleFromJson(const QJsonObject& obj) {
    QuestionModule m;
    m.title = obj.value(QStringLiteral("title")).toString();
    m.moduleDesc = obj.value(QStringLiteral("moduleDesc")).toString();
    m.type = moduleTypeFromJson(obj.value(QStringLiteral("type")));
    const QJsonArray list = obj.value(QStringLiteral("groupList")).toArray();
    m.groupList.reserve(list.size());
    for (const QJsonValue& v : list)
        m.groupList.append(groupFromJson(v.toObject()));
    m.extra = extraOf(obj, {"title", "type", "moduleDesc", "groupList"});
    return m;
}

QJsonObject groupToStudentJson(const QuestionGroup& g) {
    QJsonObject o = g.extra;
    o.insert(QStringLiteral("questionType"), static_cast<int>(g.questionType));
    o.insert(QStringLiteral("questionTypeCaption"), g.questionTypeCaption);
    o.insert(QStringLiteral("optionOrder"), g.optionOrder);
    o.insert(QStringLiteral("questionOrder"), g.questionOrder);
    o.insert(QStringLiteral("selectType"), g.selectType);
    QJsonArray list;
    for (const Question& q : g.questionList)
        list.append(questionToStudentJson(q));
    o.insert(QStringLiteral("questionList"), list);
    return o;
}

QJsonObject moduleToStudentJson(const QuestionModule& m) {
    QJsonObject o = m.extra;
    o.insert(QStringLiteral("title"), m.title);
    o.insert(QStringLiteral("moduleDesc"), m.moduleDesc);
    o.insert(QStringLiteral("type"), moduleTypeToJson(m.type));
    QJsonArray list;
    for (const QuestionGroup& g : m.groupList)
        list.append(groupToStudentJson(g));
    o.insert(QStringLiteral("groupList"), list);
    return o;
}

// An integral JSON number, else -1.
int integralType(const QJsonValue& v) {
    return v.toInt(-1);
}

void walkQuestionTypes(const QJsonValue& value, int depth, std::set<int>& types) {
    if (depth > 8 || !value.isArray())
        return;
    const QJsonArray arr = value.toArray();
    for (const QJsonValue& el : arr) {
        if (!el.isObject())
            continue;
        const QJsonObject q = el.toObject();
        const int t = integralType(q.value(QStringLiteral("type")));
        if (t > 0)
            types.insert(t);
        walkQuestionTypes(q.value(QStringLiteral("subQuestionList")), depth + 1, types);
        const QJsonObject body = q.value(QStringLiteral("body")).toObject();
        if (!body.isEmpty())
            walkQuestionTypes(body.value(QStringLiteral("subQuestionList")), depth + 1, types);
    }
}

} // namespace

Paper paperFromJson(const QJsonObject& obj) {
    Paper p;
    p.id = toText(obj.value(QStringLiteral("id")));
    p.title = obj.value(QStringLiteral("title")).toString();
    p.mode = obj.value(QStringLiteral("mode")).toString();
    p.score = toDouble(obj.value(QStringLiteral("score")));
    p.minute = toInt(obj.value(QStringLiteral("minute")));
    const QJsonArray list = obj.value(QStringLiteral("moduleList")).toArray();
    p.moduleList.reserve(list.size());
    for (const QJsonValue& v : list)
        p.moduleList.append(moduleFromJson(v.toObject()));
    p.waitSelectQuesIds = obj.value(QStringLiteral("waitSelectQuesIds")).toString();
    p.extra = extraOf(obj, {"id", "title", "score", "minute", "mode", "moduleList"});
    return p;
}

Paper paperFromJsonBytes(const QByteArray& utf8) {
    const QJsonDocument doc = cv_common_qt::parseBoundedJson(utf8);
    if (!doc.isObject())
        return Paper();
    return paperFromJson(doc.object());
}

Question questionFromJson(const QJsonObject& obj) {
    Question q;
    q.id = toText(obj.value(QStringLiteral("id")));
    q.type = static_cast<QuestionType>(toInt(obj.value(QStringLiteral("type"))));
    q.questionTypeCaption = obj.value(QStringLiteral("questionTypeCaption")).toString();
    q.score = toDouble(obj.value(QStringLiteral("score")));
    q.weight = toDouble(obj.value(QStringLiteral("weight")));
    q.materialUrl = materialUrlOf(obj);
    q.state = toInt(obj.value(QStringLiteral("state")));
    q.correctState = toInt(obj.value(QStringLiteral("correctState")));
    q.upCloudState = toInt(obj.value(QStringLiteral("upCloudState")));
    q.studentScore = toDouble(obj.value(QStringLiteral("studentScore")));
    q.studentAnswer = obj.value(QStringLiteral("studentAnswer")).toString();
    q.rightAnswer = obj.value(QStringLiteral("rightAnswer")).toString();
    q.answerDetails = obj.value(QStringLiteral("answerDetails")).toObject();

    q.body = createQuestionBody(q.type);
    q.body->fromJson(obj);

    QJsonObject extra = extraOf(obj, {"id", "type", "questionTypeCaption", "score", "state",
                                      "correctState", "upCloudState", "studentScore", "studentAnswer",
                                      "rightAnswer", "answerDetails", "materialUrl", "weight"});
    for (const QString& k : typeKnownKeys(q.type))
        extra.remove(k);
    const QString resourceUrl =
        obj.value(QStringLiteral("resourceAttach")).toObject().value(QStringLiteral("pathUrl")).toString();
    if (!resourceUrl.isEmpty())
        extra.insert(QStringLiteral("resourceUrl"), resourceUrl);
    q.extra = extra;
    return q;
}

Question cloneQuestion(const Question& question) {
    Question copy = question;
    if (copy.body)
        copy.body = copy.body->clone();
    return copy;
}

QJsonObject paperToStudentJson(const Paper& paper) {
    QJsonObject o = paper.extra;
    o.insert(QStringLiteral("id"), paper.id);
    o.insert(QStringLiteral("title"), paper.title);
    o.insert(QStringLiteral("score"), paper.score);
    o.insert(QStringLiteral("minute"), paper.minute);
    o.insert(QStringLiteral("mode"), paper.mode);
    QJsonArray list;
    for (const QuestionModule& m : paper.moduleList)
        list.append(moduleToStudentJson(m));
    o.insert(QStringLiteral("moduleList"), list);
    o.insert(QStringLiteral("waitSelectQuesIds"), paper.waitSelectQuesIds);
    return o;
}

QByteArray paperToStudentJsonBytes(const Paper& paper) {
    return QJsonDocument(paperToStudentJson(paper)).toJson(QJsonDocument::Compact);
}

QJsonObject questionToStudentJson(const Question& q) {
    // The body's own keys, then the question's caption and material where the body has none; the
    // question's extra keys and the values the paper placed it with win over both (a body that
    // keeps the bank object's own keys, as web, browser, show and generic bodies do, carries the
    // bank's id, type and score, while the paper placed the question at its own score). The
    // answer fields go last.
    static const QString kCaption = QStringLiteral("questionTypeCaption");
    static const QString kMaterial = QStringLiteral("materialUrl");
    QJsonObject o = q.body ? q.body->toJson() : QJsonObject();
    if (!o.contains(kCaption))
        o.insert(kCaption, q.questionTypeCaption);
    if (!q.materialUrl.isEmpty() && !o.contains(kMaterial))
        o.insert(kMaterial, q.materialUrl);
    for (auto it = q.extra.begin(); it != q.extra.end(); ++it)
        o.insert(it.key(), it.value());
    o.insert(QStringLiteral("id"), q.id);
    o.insert(QStringLiteral("type"), static_cast<int>(q.type));
    o.insert(QStringLiteral("score"), q.score);
    o.insert(QStringLiteral("weight"), q.weight);
    stripAnswers(o);
    return o;
}

namespace {

// Applies `change` to every object element of the array under `key`, when there is one; the
// array is written back only when `change` changed an element.
template <class F>
void changeEachObject(QJsonObject& q, const QString& key, F change) {
    const QJsonValue value = q.value(key);
    if (!value.isArray())
        return;
    QJsonArray arr = value.toArray();
    bool changed = false;
    for (int i = 0; i < arr.size(); ++i) {
        if (!arr.at(i).isObject())
            continue;
        QJsonObject element = arr.at(i).toObject();
        if (!change(element))
            continue;
        arr.replace(i, element);
        changed = true;
    }
    if (changed)
        q.insert(key, arr);
}

} // namespace

void stripAnswers(QJsonObject& q) {
    static const char* const removed[] = {"answerList", "studentAnswer", "rightAnswer",
                                          "answerDetails", "wpsRuleString", "analysis",
                                          "questionAnswer", "subQuestionAnswerList"};
    for (const char* k : removed)
        q.remove(QLatin1String(k));
    q.insert(QStringLiteral("answer"), QString());

    changeEachObject(q, QStringLiteral("optionList"), [](QJsonObject& opt) {
        if (!opt.contains(QLatin1String("isSelected")))
            return false;
        opt.remove(QLatin1String("isSelected"));
        return true;
    });
    // The tasks of a web (or browser) question keep their texts; their reference answers go.
    changeEachObject(q, QStringLiteral("items"), [](QJsonObject& item) {
        if (!item.contains(QLatin1String("answer")))
            return false;
        item.insert(QStringLiteral("answer"), QString());
        return true;
    });
    changeEachObject(q, QStringLiteral("subQuestionList"), [](QJsonObject& sub) {
        stripAnswers(sub);
        return true;
    });
}

bool isInSelectGroup(const Paper& paper, const QString& questionId) {
    if (questionId.isEmpty())
        return false;
    for (const QuestionModule& m : paper.moduleList)
        for (const QuestionGroup& g : m.groupList) {
            if (g.selectType != 1)
                continue;
            for (const Question& q : g.questionList)
                if (q.id == questionId)
                    return true;
        }
    return false;
}

QJsonArray collectQuestionTypes(const QList<QByteArray>& paperJsonTexts) {
    std::set<int> types;
    for (const QByteArray& text : paperJsonTexts) {
        QJsonParseError err;
        const QJsonDocument doc = cv_common_qt::parseBoundedJson(text, &err);
        if (err.error != QJsonParseError::NoError || !doc.isObject())
            continue;
        const QJsonArray modules = doc.object().value(QStringLiteral("moduleList")).toArray();
        for (const QJsonValue& mv : modules) {
            const QJsonArray groups = mv.toObject().value(QStringLiteral("groupList")).toArray();
            for (const QJsonValue& gv : groups) {
                const QJsonObject g = gv.toObject();
                const int gt = integralType(g.value(QStringLiteral("questionType")));
                if (gt > 0)
                    types.insert(gt);
                walkQuestionTypes(g.value(QStringLiteral("examinationPaperQuestions")), 0, types);
                walkQuestionTypes(g.value(QStringLiteral("questionList")), 0, types);
            }
        }
    }
    QJsonArray out;
    for (int t : types)
        out.append(t);
    return out;
}

QString fromUtf8Append(const QByteArray& bytes, const QString& tail) {
    return QString::fromUtf8(bytes) + tail;
}

} // namespace cv_paper

#include "console/paper/question_body.h"

#include "common/question_kinds.h"

namespace cv_paper {

QJsonObject ChoiceBody::toJson() const {
    QJsonObject o;
    o.insert(QStringLiteral("optionList"), optionList);
    o.insert(QStringLiteral("answer"), answer);
    return o;
}

void ChoiceBody::fromJson(const QJsonObject& q) {
    optionList = q.value(QStringLiteral("optionList")).toArray();
    answer = q.value(QStringLiteral("answer")).toString();
}

QJsonObject JudgeBody::toJson() const {
    return QJsonObject{{QStringLiteral("answer"), answer}};
}

void JudgeBody::fromJson(const QJsonObject& q) {
    answer = q.value(QStringLiteral("answer")).toString();
}

QJsonObject BlankBody::toJson() const {
    return QJsonObject{{QStringLiteral("answer"), answer}};
}

void BlankBody::fromJson(const QJsonObject& q) {
    answer = q.value(QStringLiteral("answer")).toString();
}

QJsonObject CompositeBody::toJson() const {
    QJsonArray subs;
    for (const Question& s : subQuestionList)
        subs.append(questionToStudentJson(s));
    return QJsonObject{{QStringLiteral("subQuestionList"), subs}};
}

std::shared_ptr<QuestionBody> CompositeBody::clone() const {
    auto copy = std::make_shared<CompositeBody>(*this);
    for (Question& s : copy->subQuestionList)
        s = cloneQuestion(s);
    return copy;
}

void CompositeBody::fromJson(const QJsonObject& q) {
    subQuestionList.clear();
    const QJsonArray subs = q.value(QStringLiteral("subQuestionList")).toArray();
    subQuestionList.reserve(subs.size());
    for (const QJsonValue& v : subs)
        subQuestionList.append(questionFromJson(v.toObject()));
}

QJsonObject OperationBody::toJson() const {
    QJsonObject o;
    o.insert(QStringLiteral("answer"), answer);
    o.insert(QStringLiteral("answerList"), answerList);
    o.insert(QStringLiteral("answerDetails"), answerDetails);
    return o;
}

void OperationBody::fromJson(const QJsonObject& q) {
    answer = q.value(QStringLiteral("answer")).toString();
    answerList = q.value(QStringLiteral("answerList")).toArray();
    answerDetails = q.value(QStringLiteral("answerDetails")).toObject();
}

QJsonObject WebBody::toJson() const {
    QJsonObject o = rest;
    o.insert(QStringLiteral("answer"), answer);
    o.insert(QStringLiteral("items"), items);
    o.insert(QStringLiteral("weightType"), weightType);
    return o;
}

void WebBody::fromJson(const QJsonObject& q) {
    answer = q.value(QStringLiteral("answer")).toString();
    items = q.value(QStringLiteral("items")).toArray();
    weightType = q.value(QStringLiteral("weightType")).toString();
    rest = q;
    rest.remove(QStringLiteral("answer"));
    rest.remove(QStringLiteral("items"));
    rest.remove(QStringLiteral("weightType"));
}

QJsonObject BrowserBody::toJson() const {
    QJsonObject o = rest;
    o.insert(QStringLiteral("items"), items);
    return o;
}

void BrowserBody::fromJson(const QJsonObject& q) {
    items = q.value(QStringLiteral("items")).toArray();
    rest = q;
    rest.remove(QStringLiteral("items"));
}

QJsonObject ShowBody::toJson() const {
    return whole;
}

void ShowBody::fromJson(const QJsonObject& q) {
    whole = q;
}

QJsonObject GenericBody::toJson() const {
    QJsonObject o = rest;
    o.insert(QStringLiteral("answer"), answer);
    return o;
}

void GenericBody::fromJson(const QJsonObject& q) {
    answer = q.value(QStringLiteral("answer")).toString();
    rest = q;
    rest.remove(QStringLiteral("answer"));
}

std::shared_ptr<QuestionBody> createQuestionBody(QuestionType type) {
    using namespace cv_kind;
    if (isChoice(type))
        return std::make_shared<ChoiceBody>();
    if (type == Judge)
        return std::make_shared<JudgeBody>();
    if (type == Blank)
        return std::make_shared<BlankBody>();
    if (type == Composite)
        return std::make_shared<CompositeBody>();
    if (isOfficeOperation(type))
        return std::make_shared<OperationBody>();
    if (isWeb(type))
        return std::make_shared<WebBody>();
    if (type == Browser)
        return std::make_shared<BrowserBody>();
    if (hasShowBody(type))
        return std::make_shared<ShowBody>();
    return std::make_shared<GenericBody>();
}

} // namespace cv_paper

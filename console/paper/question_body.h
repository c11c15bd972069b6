// The type-specific part of a question: options, sub-questions, operation answer lists, web
// items and so on. One small class per kind; createQuestionBody picks it from the type code.
#pragma once

#include "console/paper/paper.h"
#include "console/paper/question_type.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QVector>

#include <memory>

namespace cv_paper {

class QuestionBody {
public:
    virtual ~QuestionBody() = default;
    // The body's keys for the student view.
    virtual QJsonObject toJson() const = 0;
    // Reads the body's keys from the whole question object.
    virtual void fromJson(const QJsonObject& question) = 0;
    // A body of its own with the same content (the sub-questions of a composite included), so
    // that changing one never changes the other.
    virtual std::shared_ptr<QuestionBody> clone() const = 0;
};

class ChoiceBody : public QuestionBody {
public:
    QJsonArray optionList;
    QString answer;
    QJsonObject toJson() const override;
    void fromJson(const QJsonObject& question) override;
    std::shared_ptr<QuestionBody> clone() const override { return std::make_shared<ChoiceBody>(*this); }
};

class JudgeBody : public QuestionBody {
public:
    QString answer;
    QJsonObject toJson() const override;
    void fromJson(const QJsonObject& question) override;
    std::shared_ptr<QuestionBody> clone() const override { return std::make_shared<JudgeBody>(*this); }
};

class BlankBody : public QuestionBody {
public:
    QString answer;
    QJsonObject toJson() const override;
    void fromJson(const QJsonObject& question) override;
    std::shared_ptr<QuestionBody> clone() const override { return std::make_shared<BlankBody>(*this); }
};

class CompositeBody : public QuestionBody {
public:
    QVector<Question> subQuestionList;
    QJsonObject toJson() const override;
    void fromJson(const QJsonObject& question) override;
    std::shared_ptr<QuestionBody> clone() const override;
};

class OperationBody : public QuestionBody {
public:
    QString answer;
    QJsonArray answerList;
    QJsonObject answerDetails;
    QJsonObject toJson() const override;
    void fromJson(const QJsonObject& question) override;
    std::shared_ptr<QuestionBody> clone() const override { return std::make_shared<OperationBody>(*this); }
};

class WebBody : public QuestionBody {
public:
    QString answer;
    QJsonArray items;
    QString weightType;
    QJsonObject rest;   // the question object without "answer", "items" and "weightType"
    QJsonObject toJson() const override;
    void fromJson(const QJsonObject& question) override;
    std::shared_ptr<QuestionBody> clone() const override { return std::make_shared<WebBody>(*this); }
};

class BrowserBody : public QuestionBody {
public:
    QJsonArray items;
    QJsonObject rest;   // the question object without "items"
    QJsonObject toJson() const override;
    void fromJson(const QJsonObject& question) override;
    std::shared_ptr<QuestionBody> clone() const override { return std::make_shared<BrowserBody>(*this); }
};

class ShowBody : public QuestionBody {
public:
    QJsonObject whole;  // the whole question object
    QJsonObject toJson() const override;
    void fromJson(const QJsonObject& question) override;
    std::shared_ptr<QuestionBody> clone() const override { return std::make_shared<ShowBody>(*this); }
};

class GenericBody : public QuestionBody {
public:
    QString answer;
    QJsonObject rest;   // the question object without "answer"
    QJsonObject toJson() const override;
    void fromJson(const QJsonObject& question) override;
    std::shared_ptr<QuestionBody> clone() const override { return std::make_shared<GenericBody>(*this); }
};

// A new, empty body of the class that the type code selects.
std::shared_ptr<QuestionBody> createQuestionBody(QuestionType type);

// Checked downcast; null when the question has no body of that class.
template <class T>
T* bodyAs(const Question& q) {
    return dynamic_cast<T*>(q.body.get());
}

} // namespace cv_paper

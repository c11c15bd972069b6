// A question bank for the paper tests: questions read from a JSON fixture, each with a test-only
// "level" key. Every fetch hands out freshly read questions, as the database-backed bank does,
// and the calls are recorded.
#pragma once

#include "console/paper/paper.h"
#include "console/paper/question_provider.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

namespace cv_paper_test {

inline QByteArray readFixture(const QString& name) {
    QFile f(QStringLiteral(CV_TEST_DATA_DIR "/") + name);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

inline QJsonObject fixtureObject(const QString& name) {
    return QJsonDocument::fromJson(readFixture(name)).object();
}

class FakeQuestionProvider : public cv_paper::IQuestionProvider {
public:
    FakeQuestionProvider() = default;
    explicit FakeQuestionProvider(const QJsonArray& questions) {
        for (const QJsonValue& v : questions)
            bank.append(v.toObject());
    }
    static FakeQuestionProvider fromFixture(const QString& name = QStringLiteral("bank.json")) {
        return FakeQuestionProvider(fixtureObject(name).value(QStringLiteral("questions")).toArray());
    }

    void add(const QJsonObject& q) { bank.append(q); }

    QVector<cv_paper::Question> fetchByStrategy(const QString& abilityId, const QString& knowledgeIds,
                                                const QString& level,
                                                cv_paper::QuestionType type) override {
        strategyCalls.append(QStringLiteral("%1/%2").arg(static_cast<int>(type)).arg(level));
        QVector<cv_paper::Question> out;
        for (const QJsonObject& q : bank) {
            if (q.value(QStringLiteral("type")).toInt() != type)
                continue;
            if (q.value(QStringLiteral("level")).toString() != level)
                continue;
            if (!abilityId.isEmpty() && q.value(QStringLiteral("abilityId")).toString() != abilityId)
                continue;
            Q_UNUSED(knowledgeIds);
            out.append(cv_paper::questionFromJson(q));
        }
        return out;
    }

    cv_paper::Question fetchById(const QString& questionId) override {
        idCalls.append(questionId);
        for (const QJsonObject& q : bank)
            if (q.value(QStringLiteral("id")).toVariant().toString() == questionId)
                return cv_paper::questionFromJson(q);
        return cv_paper::Question();
    }

    QVector<QJsonObject> bank;
    QStringList strategyCalls;
    QStringList idCalls;
};

} // namespace cv_paper_test

// QuestionDao: the question bank of one exam service (the table question), read through its own
// connection ("<service connection>_q"), opened for each call and released at its end. It is the
// paper builder's question provider and gives the operation-question route its rule object.
// It never writes.
#pragma once

#include "console/paper/question_provider.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVector>

namespace cv_mivo {

class QuestionDao : public cv_paper::IQuestionProvider {
public:
    QuestionDao(const QString& userCode, const QString& serviceId);

    // Candidates of one strategy entry: questions of the type at difficulty level "1", "2" or
    // "3" (stored as difficulty_level 0, 1, 2), of the ability when one is given, of any of the
    // comma-separated knowledge ids when some are given; each question once, in database order.
    QVector<cv_paper::Question> fetchByStrategy(const QString& abilityId, const QString& knowledgeIds,
                                                const QString& difficultyLevel,
                                                cv_paper::QuestionType questionType) override;
    // The question, or a Question with an empty id. The bank's rows are read from the file once
    // per service (a lab's papers draw the same questions); forgetBank drops what was kept once
    // the service's bank is written anew.
    cv_paper::Question fetchById(const QString& questionId) override;
    static void forgetBank(const QString& userCode, const QString& serviceId);

    // The "wpsRuleString" object (or the object its text holds) of an operation question, with
    // "questionId" added when missing; empty when there is none. dbError (may be null) tells a
    // database failure from a question without a rule.
    QJsonObject fetchOpRule(const QString& questionId, bool* dbError = nullptr);

    QString connectionName() const;

    // The rows of a read of the bank (the table question only) on a registered connection of the
    // service's file, read once per service, statement and values like the rows by id; `ok` (may
    // be null) tells a failed read (which is not kept) from no rows.
    QList<QVariant> bankQuery(const QString& connection, const QString& sql, const QVariantList& binds,
                              bool* ok = nullptr) const;

private:
    QString dbPath() const;

    QString userCode_;
    QString serviceId_;
};

} // namespace cv_mivo

// AnswerStaticProvider: a submitted student's answer rows (table answer_static) in memory, keyed
// like the answer map ("q", or "q:sub" for a composite question's sub-question), for composing
// the final paper. It reads on a connection the caller has registered, once, and holds no lock.
#pragma once

#include "console/db/db_manager.h"
#include "console/paper/answer_map.h"

#include <QMap>
#include <QString>

namespace cv_mivo {

class AnswerStaticProvider {
public:
    // Stores the three and loads at once.
    AnswerStaticProvider(DbManager& db, const QString& connectionName, const QString& studentCode);

    // Empties both maps and fills them from the database (no rows on a failed query).
    void load();
    cv_paper::AnswerMap seeds() const { return seeds_; }

    // Key -> the row's standard answer.
    QMap<QString, QString> standardAnswers;

private:
    DbManager& db_;
    QString connectionName_;
    QString studentCode_;
    cv_paper::AnswerMap seeds_;
};

} // namespace cv_mivo

// PaperDao: the papers of an exam service (table paper, filled when the service is created) and
// the students' paper snapshots (table student_paper: the paper JSON handed to a student). The
// reads register the service's general connection for the call; deleteSnapshot runs on the
// caller's connection, inside its transaction.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace cv_mivo {

// Table names and statements several data-access objects share.
QString kTableStudentPaper();   // "student_paper"
QString kTableAnswerStatic();   // "answer_static"
QString kTablePaper();          // "paper"
QString kTableStudentBase();    // "student_base"
QString kTableServiceInfo();    // "service_info"
QString kSqlListPapers();       // "SELECT paper_id, title, score FROM %1"

struct PaperBrief {
    QString paperId;
    QString title;
    int score = 0;   // rounded to the nearest integer
};

class PaperDao {
public:
    PaperDao(const QString& userCode, const QString& serviceId);

    const QString& connectionName() const { return connectionName_; }
    const QString& dbPath() const { return dbPath_; }
    // After a read: true when its connection or its statement failed (its empty answer is then
    // no answer), false when it read what is stored.
    bool failed() const { return failed_; }

    // The paper JSON of the student's newest snapshot; empty when there is none.
    QString latestSnapshot(const QString& studentCode) const;
    QList<PaperBrief> listPapers() const;
    // json_str of that paper, or of every paper for an empty id; empty texts left out.
    QStringList paperJsonList(const QString& paperId) const;
    // Deletes every snapshot of the student; deleting nothing is success.
    bool deleteSnapshot(const QString& connectionName, const QString& studentCode) const;

private:
    QString connectionName_;
    QString dbPath_;
    mutable bool failed_ = false;
};

} // namespace cv_mivo

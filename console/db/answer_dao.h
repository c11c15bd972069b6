// AnswerDao: the answer rows of one exam service (table answer_dynamic while a student works).
//
// A student's rows are seeded from his built paper when he starts (one row per plain question,
// one per sub-question of a composite question), inside the caller's write transaction. Each
// answer the exam page sends is checked against the student's exam state, graded by the scoring
// registry and stored with its score in the file's next group commit (DbManager::write), through
// the answer connection ("<service connection>_a").
//
// The object holds only the two ids; each operation registers its connection on entry and
// releases it on return. A missing database file is never created. Nothing throws.
#pragma once

#include "console/paper/paper.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVector>

namespace cv_mivo {

// Outcome codes of AnswerDao::saveStudentAnswer.
enum AnswerSaveOutcome : int {
    AnswerSaved = 0,              // saved and committed
    AnswerNotInExam = 1,          // the student is not in the exam (ExamState::InExam)
    AnswerAlternativeChosen = 2,  // another alternative of the question's select-one group was chosen
    AnswerSaveFailed = 3,         // any other failure
    AnswerOperationRefused = 4,   // an operation question's grade that only the agent may give, or none may
    AnswerTypeMismatch = 5,       // the type the request named is not the row's stored type
};

// What a save knows of an answer beyond its text.
struct AnswerOrigin {
    int postedSubType = 0;   // the sub-type the request named for a sub-question (0: none)
    bool fromAgent = false;  // signed by the exam agent (common/agent_mac.h)
    // A web item: the verdicts of the question's checks on the student's uploaded work, by item id
    // (true or false); its items without a verdict are graded by their reference answer.
    QJsonObject webChecks;
};

// Whether an answer may be saved to a row of stored type `questionType` and sub-type `subType`
// (the composite question's sub-question when `composite`), as the request named `postedType`:
// AnswerSaved, AnswerTypeMismatch when the named types are not the stored ones, or
// AnswerOperationRefused for a graded operation answer of types 21-23 and 51-59 not from the
// agent, and of types 31-33 and 60 from anyone.
int answerGate(int questionType, int subType, bool composite, int postedType, const AnswerOrigin& origin);

// exam_state of the student on a registered connection; kNoStateRow without a student_state row
// or when the statement fails, which `failed` (may be null) then tells.
int readExamState(const QString& connectionName, const QString& studentCode, bool* failed = nullptr);

// True when the student is in the exam (ExamState::InExam); otherwise logs a line naming the
// operation and returns false, with `failed` (may be null) set when the state could not be read.
bool requireInExam(const QString& connectionName, const QString& studentCode, const QString& operationName,
                   bool* failed = nullptr);

// True when the question waited in a select-one group of the student's newest paper snapshot and
// the snapshot no longer holds it in such a group (another alternative was chosen). Runs on a
// registered connection (inside the caller's transaction when it owns one); a failed read is false.
bool isAlternativeAlreadyChosen(const QString& connectionName, const QString& studentCode,
                                const QString& questionId);

// One answer_dynamic row as the student's paper view shows it.
struct WorkCopy {
    QString questionId;
    QString subId;           // '' for a plain question
    QString studentAnswer;   // empty when NULL
    QJsonObject answerDetails;   // empty when the text is empty, not JSON or not an object
};

// The work copy of a row from its question_id, sub_id, student_answer and answer_details values.
WorkCopy workCopyOf(const QVariant& questionId, const QVariant& subId, const QVariant& studentAnswer,
                    const QVariant& answerDetails);

// The question_id of the student's first answer_dynamic row in rowid order (the row of the
// smallest answer-map key at seeding); '' when there is none or the query fails.
QString firstAnswerQuestionId(const QString& connectionName, const QString& studentCode);

// The statements that replace a student's seeded rows already there, of many rows each.
struct AnswerRowStatement {
    QString sql;
    QVector<QVariant> binds;
    int first = 0;   // the statement's rows in the seeded list
    int count = 0;
};

// One answer_dynamic row of a new paper, ready to insert.
// Its values in a vector: a row has 22, made by the start's thread and bound by the file's writer.
struct AnswerRowSeed {
    QString questionId;
    QString subId;
    QVector<QVariant> binds;
};

class AnswerDao {
public:
    // What the service's answer rows were seeded from its bank is kept; the bank written anew
    // forgets it.
    static void forgetBank(const QString& userCode, const QString& serviceId);
    AnswerDao(const QString& userCode, const QString& serviceId);

    // The service's general connection name with "_a" appended.
    QString connectionName() const;

    // Seeds every answer_dynamic row of the student from the built paper, on the named connection
    // and inside the caller's write transaction (this begins and commits nothing). Seeding again
    // replaces the rows. False for an empty answer map (nothing written) or at the first row that
    // cannot be written (the caller rolls back).
    bool initAnswerRows(const QString& connectionName, const cv_paper::Paper& paper, const QString& studentCode);
    // initAnswerRows in two steps, so that a writer holds the file only for the inserts: the rows
    // made from the paper and the bank (reads only; false for an empty answer map), then their
    // inserts on the named connection inside the caller's write (false at the first that fails).
    bool seedAnswerRows(const QString& connectionName, const cv_paper::Paper& paper, const QString& studentCode,
                        QList<AnswerRowSeed>* rows) const;
    bool insertAnswerRows(const QString& connectionName, const QString& studentCode,
                          const QList<AnswerRowSeed>& rows) const;
    // The work copies of rows as insertAnswerRows writes them (what workCopies reads once they are
    // committed).
    static QList<WorkCopy> workCopiesOf(const QList<AnswerRowSeed>& rows);

    // Saves and grades one answer in the next group commit of connectionName()'s file: graded
    // ahead from the row as seeding wrote it (kept in memory) or a read finds it, and written only
    // while the row and the student's state are what it was graded from; otherwise read, graded
    // and written against the state the commit holds. questionType is
    // the type the page reports: 20 locates a composite question's sub-question row by subId,
    // any other type the question's own row (subId ignored). `outcome` (may be null) receives an
    // AnswerSaveOutcome. True only when committed.
    // Before grading, answerGate over the row's stored types refuses with its outcome.
    bool saveStudentAnswer(const QString& studentCode, const QString& questionId, const QString& subId,
                           int questionType, const QString& studentAnswer, int* outcome,
                           const AnswerOrigin& origin = AnswerOrigin());

    // isAlternativeAlreadyChosen on the service's general connection, registered for the call;
    // false when it cannot be registered.
    bool isAlternativeAlreadyChosen(const QString& studentCode, const QString& questionId) const;

    // Inside the caller's transaction on connectionName (they register nothing) --------------
    // Moves every answer_dynamic row of the student to answer_static (replacing rows of the same
    // key there; update_secs becomes the time of the move), then deletes them from
    // answer_dynamic. A student without rows succeeds and changes nothing.
    bool migrateToStatic(const QString& connectionName, const QString& studentCode);
    bool clearDynamic(const QString& connectionName, const QString& studentCode);
    bool clearStatic(const QString& connectionName, const QString& studentCode);

    // With a transaction of their own on connectionName(), only while the student is in the exam.
    // Resets one row so the question can be answered again: no answer, score 0, not graded, not
    // answered; answer_details "{}" for an objective row, else {"answerList": [], "extraInfo":
    // the text the question starts from}. questionType 20 locates a composite question's
    // sub-question row by subId (an empty one is refused), any other type the question's own
    // row. `startText` (may be null) receives that extraInfo text of a non-objective row,
    // `rowQuestionType` (may be null) the row's question_type. The material is kept.
    bool resetAnswerRow(const QString& studentCode, const QString& questionId, const QString& subId,
                        int questionType, QString* startText, int* rowQuestionType);
    // Stores the address of the document the student uploaded for the row (a null text clears
    // it) and marks it not yet copied to cloud storage (up_cloud_state 0).
    bool attachMaterial(const QString& studentCode, const QString& questionId, const QString& subId,
                        const QString& material);

    // Reads on the service's general connection, registered for the call ---------------------
    // The row's material_attach; '' without a row or a value. No exam-state check.
    QString materialAttachOf(const QString& studentCode, const QString& questionId, const QString& subId) const;
    // Whether the student's paper holds the question (an answer row of it, any sub-question);
    // `failed` (may be null) tells a failed read from a question the paper lacks.
    bool paperHasQuestion(const QString& studentCode, const QString& questionId, bool* failed = nullptr) const;
    // The stored types of one item of the student's paper, from his answer row (answer_dynamic,
    // else answer_static after the hand-in): the question's type and, for a composite question's
    // sub-question, its sub-type (0 for a plain question). False without such a row or when the
    // read fails.
    bool storedTypesOf(const QString& studentCode, const QString& questionId, const QString& subId,
                       int* questionType, int* subType) const;
    // The student's answer_dynamic rows, by question_id; `failed` (may be null) tells a failed
    // connection or statement from a student without rows.
    QList<WorkCopy> workCopies(const QString& studentCode, bool* failed = nullptr) const;

private:
    // The rows of a student who has some already, replaced by the statements answerRowStatements
    // makes of them.
    bool insertAnswerRows(const QString& connectionName, const QString& studentCode, const QList<AnswerRowSeed>& rows,
                          const QList<AnswerRowStatement>& statements) const;
    static QList<AnswerRowStatement> answerRowStatements(const QList<AnswerRowSeed>& rows);
    // A failed insert of seeded rows, logged; the rows kept as written, for the saves to grade by.
    void logFailedRows(const QString& studentCode, const AnswerRowSeed& first, int count) const;
    void keepSeededRows(const QString& studentCode, const QList<AnswerRowSeed>& rows) const;
    QString dbPath() const;
    // Drops what the saves keep of the student's seeded rows (his rows are gone or replaced).
    void forgetSeededRows(const QString& studentCode) const;

    QString userCode_;
    QString serviceId_;
};

} // namespace cv_mivo

// StudentStateDao: the student_state rows of one exam service (exam, upload and retest states,
// remaining time, start and end, and the login binding: token, machine address, machine name).
//
// Built per request for one (userCode, serviceId); it keeps no connection open. Each operation
// registers the service's general connection for the call (sharing the running service's
// connection when it holds one) and releases it before returning. The reads of one student come
// from StudentStateView (the file is read once, then again only after a change by another path);
// the writes of one student go through the file's group commit and keep the view in step.
// A missing database file is never created. `failed()` tells a database failure (true) from a
// missing row (false) after a call: a connection that cannot be registered and a statement that
// fails both set it, so a read that answers "no row", -1 or an empty list with failed() set is
// a failure, never a result.
//
// A student's login token is a credential: only its digest (studentTokenDigest) is stored.
// tokenOf and loginStateOf return what is stored; compare a presented token with
// studentTokenMatches.
#pragma once

#include "console/db/student_states.h"

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <cstdint>
#include <functional>

namespace cv_mivo {

struct StudentStateRowView;

// The stored form of a student's login token: SHA-256 of its UTF-8 bytes, 64 lower-case hex
// characters.
QString studentTokenDigest(const QString& token);

// True when the presented token's digest equals the stored value; an empty stored value (no
// login, cleared or reset) matches nothing. Compares in constant time.
bool studentTokenMatches(const QString& presentedToken, const QString& storedDigest);

struct StudentLoginState {
    int32_t examState = kNoStateRow;   // also when not read
    QString token;            // the stored digest
    QString ip;
    QString pcName;
};

struct StudentCountdown {
    int32_t remaining = 0;
    int64_t startTime = 0;
    int64_t endTime = 0;
};

// One student of a list, as the teacher's views show it. The states are the stored numbers
// (student_states.h).
struct StudentStateRow {
    QString studentCode;
    int32_t examState = stored(ExamState::NotStarted);
    int32_t upState = stored(UpState::NotUploaded);
    int32_t reState = stored(ReState::NoRetest);
    int64_t startTime = 0;
    int64_t endTime = 0;
    QString ip;
    QString pcName;
};

// The teacher's filter over the student list; every condition is optional. A negative number
// sets no condition; a state condition is a stored number (student_states.h), bound as it is.
struct StudentFilter {
    QStringList keywords;   // each non-empty element: the name or the code contains it
    QString name;           // the name contains it
    QString code;           // the code contains it
    QString classId;        // the class id equals it
    static constexpr int32_t kAny = -1;   // a state that sets no condition
    int32_t examState = kAny;
    int32_t upState = kAny;
    int32_t reState = kAny;
    int32_t reStateNot = kAny;   // re_state differs from it

    // Whether a state field (or a requested state) sets a condition: any negative number sets none.
    static constexpr bool sets(int32_t state) { return state >= 0; }
    bool isEmpty() const;
};

// The filter's " AND ..." conditions over student_state ss LEFT JOIN student_base sb; its texts
// go to `binds` as LIKE patterns or values, never into the clause.
QString buildStudentFilterClause(const StudentFilter& filter, QVariantList& binds);
// `text` with a backslash before every backslash, "%" and "_", for LIKE ... ESCAPE '\'.
QString escapeLikePattern(const QString& text);

class StudentStateDao {
public:
    StudentStateDao(const QString& userCode, const QString& serviceId);

    bool failed() const { return failed_; }
    const QString& connectionName() const { return connectionName_; }
    const QString& databasePath() const { return dbPath_; }

    // Reads of one student.
    bool exists(const QString& studentCode);
    int32_t examStateOf(const QString& studentCode);     // kNoStateRow without a row or on failure
    int32_t reStateOf(const QString& studentCode);       // kNoStateRow likewise
    int32_t remainingOf(const QString& studentCode);     // -1 likewise
    StudentCountdown countdownOf(const QString& studentCode);
    StudentLoginState loginStateOf(const QString& studentCode);
    QString tokenOf(const QString& studentCode);         // empty without a row or token

    // Counts; -1 (with failed() set) when the connection cannot be registered or the statement fails.
    int32_t countAll();
    int32_t countStarted();
    int32_t countSubmitted();
    int32_t countUploaded();
    int32_t countEndedNotUploaded();

    // Lists, ordered by student code. Empty when the connection cannot be registered (failed()
    // is set) or the statement fails.
    QVector<StudentStateRow> listByExamState(ExamState examState);
    QVector<StudentStateRow> listByReState(ReState reState);
    QVector<StudentStateRow> pagedList(int32_t offset, int32_t limit);
    QVector<StudentStateRow> pagedListFiltered(const StudentFilter& filter, int32_t offset, int32_t limit);
    // -1 (with failed() set) when the connection cannot be registered or the statement fails.
    int32_t countFiltered(const StudentFilter& filter);

    // Writes of one student; true when the statement ran (also when the student has no row).
    bool setRemaining(const QString& studentCode, int32_t seconds);
    bool addRemaining(const QString& studentCode, int32_t seconds);
    // remaining := min(max(remaining, 0), seconds) in one statement: never raises the stored
    // time, and a failed read can never store 0.
    bool lowerRemaining(const QString& studentCode, int32_t seconds);
    bool bindIp(const QString& studentCode, const QString& ip);
    bool clearIp(const QString& studentCode);
    bool setPcName(const QString& studentCode, const QString& pcName);
    bool clearPcName(const QString& studentCode);
    bool clearToken(const QString& studentCode);
    // Stores the token's digest, creating the student's row (not started, no address, no
    // machine) when it is missing; one write transaction, so concurrent calls make one row and
    // never overwrite what another writer set.
    bool setToken(const QString& studentCode, const QString& token);
    // A login in one write: setToken, and the address and the machine name when they are not
    // empty (update_secs with the name, as setPcName writes it). Fails as a whole.
    bool recordLogin(const QString& studentCode, const QString& token, const QString& ip, const QString& pcName);
    // re_state := reState only while the student is submitted (ExamState::Submitted).
    bool setReStateIfEnd(const QString& studentCode, ReState reState);

    // On a connection the caller holds, as a rule inside its write transaction.
    bool setExamStateIf(const QString& connectionName, const QString& studentCode, ExamState fromState,
                        ExamState toState);
    bool setReState(const QString& connectionName, const QString& studentCode, ReState reState);
    // Every state back to its first value (NotStarted, NotUploaded, NoRetest), every time back to
    // 0, token, ip and pc_name to the empty text.
    static bool resetSession(const QString& connectionName, const QString& studentCode);

private:
    class Use;
    // The rows of a statement; a failure sets failed_ and gives no rows.
    QList<QVariant> select(const QString& connectionName, const QString& statement, const QVariantList& binds);
    QVector<StudentStateRow> list(const char* op, const QString& sql, const QVariantList& binds);
    // The student's row from the running service's view; false (failed() set) when unreadable.
    bool row(const char* op, const QString& studentCode, StudentStateRowView* out);
    int32_t count(const char* op, const QString& where);
    // One statement in the file's group commit; after its commit `change` keeps the view's row in
    // step (null: the row is read again).
    bool write(const char* op, const QString& studentCode, const QString& sql, const QVariantList& binds,
               const std::function<void(StudentStateRowView&)>& change);

    QString connectionName_;
    QString dbPath_;
    bool failed_ = false;
};

} // namespace cv_mivo

#include "console/db/student_state_dao.h"

#include "common/build_info.h"
#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/db/db_binds.h"
#include "console/db/db_manager.h"
#include "console/db/db_scope_guards.h"
#include "console/db/service_db_schema.h"
#include "console/db/student_state_view.h"

#include <QByteArray>
#include <QDateTime>

#include <algorithm>

namespace cv_mivo {

namespace {

const QString& table() {
    static const QString t = QStringLiteral("student_state");
    return t;
}

QString sql(const char* text) { return QString::fromLatin1(text).arg(table()); }

} // namespace

QString studentTokenDigest(const QString& token) {
    const QByteArray bytes = token.toUtf8();
    unsigned char digest[32];
    if (!cv_common::sha256Digest(bytes.constData(), static_cast<size_t>(bytes.size()), digest))
        return QString();
    std::string hex;
    cv_common::toHex(digest, sizeof digest, hex);
    return QString::fromStdString(hex);
}

bool studentTokenMatches(const QString& presentedToken, const QString& storedDigest) {
    if (storedDigest.isEmpty())
        return false;
    const QByteArray a = studentTokenDigest(presentedToken).toLatin1();
    const QByteArray b = storedDigest.toLatin1();
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (int i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return diff == 0;
}

// The general connection for one operation, registered (one more reference when the running
// service holds it already) and released when the operation returns. Using a registered name
// without a reference of one's own would let another thread's release close the connection
// in the middle of the operation.
class StudentStateDao::Use {
public:
    Use(StudentStateDao& dao, const char* op) : name_(dao.connectionName_) {
        DbManager& db = DbManager::instance();
        dao.failed_ = false;
        ok_ = db.registerConnection(dao.connectionName_, dao.dbPath_, serviceDbSchema(), false);
        if (!ok_) {
            dao.failed_ = true;
            CVLOGQT_ERROR << QString::fromLatin1(op) + QStringLiteral(" registerConnection failed: ") + db.lastError();
        }
    }
    ~Use() {
        if (ok_)
            DbManager::instance().releaseConnection(name_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    bool ok() const { return ok_; }

private:
    QString name_;
    bool ok_ = false;
};

StudentStateDao::StudentStateDao(const QString& userCode, const QString& serviceId)
    : connectionName_(serviceConnectionName(userCode, serviceId)),
      dbPath_(MivoPathCfg::instance().serviceDbPath(userCode, serviceId)) {}

QList<QVariant> StudentStateDao::select(const QString& connectionName, const QString& statement,
                                        const QVariantList& binds) {
    bool ok = false;
    QList<QVariant> rows = DbManager::instance().query(connectionName, statement, binds, &ok);
    if (!ok)
        failed_ = true;  // DbManager has logged the statement and its error
    return rows;
}

bool StudentStateDao::row(const char* op, const QString& studentCode, StudentStateRowView* out) {
    Use use(*this, op);
    if (!use.ok())
        return false;
    if (StudentStateView::instance().read(connectionName_, dbPath_, studentCode, out))
        return true;
    failed_ = true;   // DbManager has logged the statement and its error
    return false;
}

bool StudentStateDao::exists(const QString& studentCode) {
    StudentStateRowView r;
    return row("StudentStateDao::exists", studentCode, &r) && r.present;
}

int32_t StudentStateDao::examStateOf(const QString& studentCode) {
    StudentStateRowView r;
    return row("StudentStateDao::examStateOf", studentCode, &r) ? r.examState : kNoStateRow;
}

int32_t StudentStateDao::reStateOf(const QString& studentCode) {
    StudentStateRowView r;
    return row("StudentStateDao::reStateOf", studentCode, &r) ? r.reState : kNoStateRow;
}

int32_t StudentStateDao::remainingOf(const QString& studentCode) {
    StudentStateRowView r;
    return row("StudentStateDao::remainingOf", studentCode, &r) ? r.remaining : -1;
}

StudentCountdown StudentStateDao::countdownOf(const QString& studentCode) {
    StudentCountdown c;
    StudentStateRowView r;
    if (!row("StudentStateDao::countdownOf", studentCode, &r) || !r.present)
        return c;
    c.remaining = r.remaining;
    c.startTime = r.startTime;
    c.endTime = r.endTime;
    return c;
}

StudentLoginState StudentStateDao::loginStateOf(const QString& studentCode) {
    StudentLoginState s;
    StudentStateRowView r;
    if (!row("StudentStateDao::loginStateOf", studentCode, &r) || !r.present)
        return s;
    s.examState = r.examState;
    s.token = r.token;
    s.ip = r.ip;
    s.pcName = r.pcName;
    return s;
}

QString StudentStateDao::tokenOf(const QString& studentCode) {
    StudentStateRowView r;
    if (!row("StudentStateDao::tokenOf", studentCode, &r))
        return QString();
    if (!r.present)
        CVLOGQT_DEBUG << "StudentStateDao::tokenOf: no row for studentCode=" << studentCode;
    else if (r.token.isEmpty())
        CVLOGQT_DEBUG << "StudentStateDao::tokenOf: empty token for studentCode=" << studentCode;
    return r.token;
}

int32_t StudentStateDao::count(const char* op, const QString& where) {
    Use use(*this, op);
    if (!use.ok())
        return -1;
    const QList<QVariant> rows = select(connectionName_, QStringLiteral("SELECT COUNT(*) FROM %1").arg(table()) + where, {});
    if (failed_ || rows.isEmpty()) {
        failed_ = true;
        return -1;
    }
    return firstValue(rows).toInt();
}

int32_t StudentStateDao::countAll() { return count("StudentStateDao::countAll", QString()); }

int32_t StudentStateDao::countStarted() {
    return count("StudentStateDao::countStarted",
                 QStringLiteral(" WHERE exam_state = %1").arg(stored(ExamState::InExam)));
}

int32_t StudentStateDao::countSubmitted() {
    return count("StudentStateDao::countSubmitted",
                 QStringLiteral(" WHERE exam_state = %1").arg(stored(ExamState::Submitted)));
}

int32_t StudentStateDao::countUploaded() {
    return count("StudentStateDao::countUploaded",
                 QStringLiteral(" WHERE up_state = %1").arg(stored(UpState::Uploaded)));
}

int32_t StudentStateDao::countEndedNotUploaded() {
    return count("StudentStateDao::countEndedNotUploaded",
                 QStringLiteral(" WHERE exam_state = %1 AND up_state != %2")
                     .arg(stored(ExamState::Submitted))
                     .arg(stored(UpState::Uploaded)));
}

bool StudentStateDao::write(const char* op, const QString& studentCode, const QString& statement,
                            const QVariantList& binds, const std::function<void(StudentStateRowView&)>& change) {
    Use use(*this, op);
    if (!use.ok())
        return false;
    DbManager& db = DbManager::instance();
    const QString path = dbPath_;
    QString error;
    // One statement: it runs in the batch without a savepoint of its own; a row it does not find
    // is no failure.
    const bool ok = db.writeOne(
        connectionName_, statement, binds, [](const QString&, QString&) { return true; },
        [&] {
            if (change)
                StudentStateView::instance().update(path, studentCode, change);
            else
                StudentStateView::instance().forget(path, studentCode);
        },
        &error);
    if (!ok) {
        failed_ = true;
        CVLOGQT_ERROR << QString::fromLatin1(op) + QStringLiteral(" failed") << error;
        return false;
    }
    return true;
}

bool StudentStateDao::setRemaining(const QString& studentCode, int32_t seconds) {
    return write("StudentStateDao::setRemaining", studentCode, sql("UPDATE OR FAIL %1 SET remaining = ? WHERE student_code = ?"),
                 {seconds, bindText(studentCode)}, [seconds](StudentStateRowView& r) { r.remaining = seconds; });
}

bool StudentStateDao::addRemaining(const QString& studentCode, int32_t seconds) {
    // Not a setting of values: the kept row is read again.
    return write("StudentStateDao::addRemaining", studentCode,
                 sql("UPDATE OR FAIL %1 SET remaining = remaining + ? WHERE student_code = ?"), {seconds, bindText(studentCode)},
                 nullptr);
}

bool StudentStateDao::lowerRemaining(const QString& studentCode, int32_t seconds) {
    return write("StudentStateDao::lowerRemaining", studentCode,
                 sql("UPDATE OR FAIL %1 SET remaining = MIN(MAX(remaining, 0), ?) WHERE student_code = ?"),
                 {seconds, bindText(studentCode)},
                 [seconds](StudentStateRowView& r) { r.remaining = std::min(std::max(r.remaining, 0), seconds); });
}

bool StudentStateDao::bindIp(const QString& studentCode, const QString& ip) {
    // The address already stored is not written again.
    StudentStateRowView current;
    if (row("StudentStateDao::bindIp", studentCode, &current) && current.present && current.ip == ip)
        return true;
    return write("StudentStateDao::bindIp", studentCode, sql("UPDATE OR FAIL %1 SET ip = ? WHERE student_code = ?"),
                 {bindText(ip), bindText(studentCode)}, [ip](StudentStateRowView& r) { r.ip = ip; });
}

bool StudentStateDao::clearIp(const QString& studentCode) {
    return write("StudentStateDao::clearIp", studentCode, sql("UPDATE OR FAIL %1 SET ip = '' WHERE student_code = ?"),
                 {bindText(studentCode)}, [](StudentStateRowView& r) { r.ip = QStringLiteral(""); });
}

bool StudentStateDao::setPcName(const QString& studentCode, const QString& pcName) {
    return write("StudentStateDao::setPcName", studentCode,
                 sql("UPDATE OR FAIL %1 SET pc_name = ?, update_secs = ? WHERE student_code = ?"),
                 {bindText(pcName), QDateTime::currentSecsSinceEpoch(), bindText(studentCode)},
                 [pcName](StudentStateRowView& r) { r.pcName = pcName; });
}

bool StudentStateDao::clearPcName(const QString& studentCode) {
    return write("StudentStateDao::clearPcName", studentCode,
                 sql("UPDATE OR FAIL %1 SET pc_name = NULL, update_secs = ? WHERE student_code = ?"),
                 {QDateTime::currentSecsSinceEpoch(), bindText(studentCode)},
                 [](StudentStateRowView& r) { r.pcName = QString(); });
}

bool StudentStateDao::clearToken(const QString& studentCode) {
    return write("StudentStateDao::clearToken", studentCode,
                 sql("UPDATE OR FAIL %1 SET token = NULL, update_secs = ? WHERE student_code = ?"),
                 {QDateTime::currentSecsSinceEpoch(), bindText(studentCode)},
                 [](StudentStateRowView& r) { r.token = QString(); });
}

bool StudentStateDao::setToken(const QString& studentCode, const QString& token) {
    return recordLogin(studentCode, token, QString(), QString());
}

bool StudentStateDao::recordLogin(const QString& studentCode, const QString& token, const QString& ip,
                                  const QString& pcName) {
    Use use(*this, "StudentStateDao::setToken");
    if (!use.ok())
        return false;
    DbManager& db = DbManager::instance();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString digest = studentTokenDigest(token);
    const QString path = dbPath_;

    // One write: a student who logs in twice at once gets one row, and a row that another writer
    // created or changed meanwhile is only given what this login sets.
    QString update = QStringLiteral("UPDATE OR FAIL %1 SET token = ?, update_secs = ?");
    QVariantList binds{digest, now};
    if (!ip.isEmpty()) {
        update += QStringLiteral(", ip = ?");
        binds << bindText(ip);
    }
    if (!pcName.isEmpty()) {
        update += QStringLiteral(", pc_name = ?");
        binds << bindText(pcName);
    }
    update = (update + QStringLiteral(" WHERE student_code = ?")).arg(table());
    binds << bindText(studentCode);
    QString error;
    // The update alone when the student's row is there (it is, once the roster is in); else the
    // row is made first.
    const bool ok = db.writeOne(
        connectionName_, update, binds,
        [&](const QString& conn, QString& err) {
            if (!db.execute(conn,
                            sql("INSERT OR IGNORE INTO %1 (student_code, exam_state, up_state, re_state, remaining, "
                                "start_time, end_time, ip, update_secs, token, pc_name) VALUES (?,?,?,?,?,?,?,?,?,?,?)"),
                            {bindText(studentCode), stored(ExamState::NotStarted), stored(UpState::NotUploaded),
                             stored(ReState::NoRetest), 0, 0, 0, QVariant(), now, digest, QVariant()}) ||
                !db.execute(conn, update, binds)) {
                err = db.lastError();
                return false;
            }
            return true;
        },
        // A row created here is read again; a kept row only takes what was written.
        [&] {
            StudentStateView::instance().update(path, studentCode, [&](StudentStateRowView& r) {
                r.token = digest;
                if (!ip.isEmpty()) r.ip = ip;
                if (!pcName.isEmpty()) r.pcName = pcName;
            });
        },
        &error);
    if (!ok) {
        failed_ = true;
        CVLOGQT_ERROR << "StudentStateDao::setToken failed" << error;
        return false;
    }
    return true;
}

bool StudentStateDao::setReStateIfEnd(const QString& studentCode, ReState reState) {
    Use use(*this, "StudentStateDao::setReStateIfEnd");
    if (!use.ok())
        return false;
    DbManager& db = DbManager::instance();
    int state = kNoStateRow;
    bool readFailed = false;
    QString error;
    const bool ok = db.write(
        connectionName_,
        [&](const QString& conn, QString& err) {
            if (!db.execute(conn, sql("UPDATE OR FAIL %1 SET re_state = ? WHERE student_code = ? AND exam_state = ?"),
                            {stored(reState), bindText(studentCode), stored(ExamState::Submitted)})) {
                err = db.lastError();
                return false;
            }
            bool read = false;
            const QList<QVariant> rows =
                db.query(conn, sql("SELECT exam_state FROM %1 WHERE student_code = ?"), {bindText(studentCode)}, &read);
            readFailed = !read;
            if (!rows.isEmpty())
                state = firstValue(rows).toInt();
            return read;
        },
        [&] { StudentStateView::instance().forget(dbPath_, studentCode); }, &error);
    if (!ok) {
        failed_ = true;
        CVLOGQT_ERROR << "StudentStateDao::setReStateIfEnd failed" << error;
        return false;
    }
    if (state == ExamState::Submitted)
        return true;
    if (state == kNoStateRow)
        return false;
    CVLOGQT_WARN << "StudentStateDao::setReStateIfEnd: concurrent reset detected, " << "exam_state=" << state
                 << " studentCode=" << studentCode;
    return false;
}

bool StudentStateDao::setExamStateIf(const QString& connectionName, const QString& studentCode, ExamState fromState,
                                     ExamState toState) {
    failed_ = false;
    DbManager& db = DbManager::instance();
    if (!db.execute(connectionName, sql("UPDATE OR FAIL %1 SET exam_state = ? WHERE student_code = ? AND exam_state = ?"),
                    {stored(toState), bindText(studentCode), stored(fromState)})) {
        failed_ = true;
        CVLOGQT_ERROR << "StudentStateDao::setExamStateIf failed" << db.lastError();
        return false;
    }
    const QList<QVariant> rows =
        select(connectionName, sql("SELECT exam_state FROM %1 WHERE student_code = ?"), {bindText(studentCode)});
    return !rows.isEmpty() && firstValue(rows).toInt() == toState;
}

bool StudentStateDao::setReState(const QString& connectionName, const QString& studentCode, ReState reState) {
    failed_ = false;
    DbManager& db = DbManager::instance();
    if (!db.execute(connectionName, sql("UPDATE OR FAIL %1 SET re_state = ? WHERE student_code = ?"),
                    {stored(reState), bindText(studentCode)})) {
        failed_ = true;
        CVLOGQT_ERROR << "StudentStateDao::setReState(conn) failed" << db.lastError();
        return false;
    }
    return true;
}

bool StudentStateDao::resetSession(const QString& connectionName, const QString& studentCode) {
    DbManager& db = DbManager::instance();
    const QString statement =
        QStringLiteral("UPDATE OR FAIL %1 SET exam_state = %2, up_state = %3, re_state = %4, remaining = 0, start_time = 0, "
                       "end_time = 0, token = '', ip = '', pc_name = '', update_secs = ? WHERE student_code = ?")
            .arg(table())
            .arg(stored(ExamState::NotStarted))
            .arg(stored(UpState::NotUploaded))
            .arg(stored(ReState::NoRetest));
    if (!db.execute(connectionName, statement, {QDateTime::currentSecsSinceEpoch(), bindText(studentCode)})) {
        CVLOGQT_ERROR << "StudentStateDao::resetSession failed" << db.lastError();
        return false;
    }
    return true;
}

// Lists and filters ------------------------------------------------------------------------------

namespace {

const char* const kSelectList =
    "SELECT student_code, exam_state, up_state, re_state, start_time, end_time, ip, pc_name FROM %1 ";
const char* const kSelectJoined =
    "SELECT ss.student_code, ss.exam_state, ss.up_state, ss.re_state, ss.start_time, ss.end_time, ss.ip, "
    "ss.pc_name FROM %1 ss LEFT JOIN %2 sb ON sb.student_code = ss.student_code WHERE 1=1";
const char* const kCountJoined =
    "SELECT COUNT(*) FROM %1 ss LEFT JOIN %2 sb ON sb.student_code = ss.student_code WHERE 1=1";

QString joined(const char* text) {
    return QString::fromLatin1(text).arg(table(), QStringLiteral("student_base"));
}

StudentStateRow rowFrom(const QVariantList& v) {
    StudentStateRow r;
    if (v.size() < 8)
        return r;
    r.studentCode = v.at(0).toString();
    r.examState = v.at(1).toInt();
    r.upState = v.at(2).toInt();
    r.reState = v.at(3).toInt();
    r.startTime = v.at(4).toLongLong();
    r.endTime = v.at(5).toLongLong();
    r.ip = v.at(6).toString();
    r.pcName = v.at(7).toString();
    return r;
}

QString likeContains(const QString& text) {
    return QLatin1Char('%') + escapeLikePattern(text) + QLatin1Char('%');
}

} // namespace

bool StudentFilter::isEmpty() const {
    return keywords.isEmpty() && name.isEmpty() && code.isEmpty() && classId.isEmpty() && !sets(examState) &&
           !sets(upState) && !sets(reState) && !sets(reStateNot);
}

QString escapeLikePattern(const QString& text) {
    QString out;
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('%') || c == QLatin1Char('_'))
            out.append(QLatin1Char('\\'));
        out.append(c);
    }
    return out;
}

QString buildStudentFilterClause(const StudentFilter& filter, QVariantList& binds) {
    QString clause;
    if (!filter.classId.isEmpty()) {
        clause += QStringLiteral(" AND sb.class_id = ?");
        binds << filter.classId;
    }
    for (const QString& keyword : filter.keywords) {
        if (keyword.isEmpty())
            continue;
        const QString p = likeContains(keyword);
        clause += QStringLiteral(" AND (sb.name LIKE ? ESCAPE '\\' OR ss.student_code LIKE ? ESCAPE '\\')");
        binds << p << p;
    }
    if (!filter.name.isEmpty()) {
        clause += QStringLiteral(" AND sb.name LIKE ? ESCAPE '\\'");
        binds << likeContains(filter.name);
    }
    if (!filter.code.isEmpty()) {
        clause += QStringLiteral(" AND ss.student_code LIKE ? ESCAPE '\\'");
        binds << likeContains(filter.code);
    }
    if (StudentFilter::sets(filter.examState)) {
        clause += QStringLiteral(" AND ss.exam_state = ?");
        binds << filter.examState;
    }
    if (StudentFilter::sets(filter.upState)) {
        clause += QStringLiteral(" AND ss.up_state = ?");
        binds << filter.upState;
    }
    if (StudentFilter::sets(filter.reState)) {
        clause += QStringLiteral(" AND ss.re_state = ?");
        binds << filter.reState;
    }
    if (StudentFilter::sets(filter.reStateNot)) {
        clause += QStringLiteral(" AND ss.re_state <> ?");
        binds << filter.reStateNot;
    }
    return clause;
}

QVector<StudentStateRow> StudentStateDao::list(const char* op, const QString& statement, const QVariantList& binds) {
    QVector<StudentStateRow> out;
    Use use(*this, op);
    if (!use.ok())
        return out;
    const QList<QVariant> rows = select(connectionName_, statement, binds);
    out.reserve(rows.size());
    for (const QVariant& row : rows)
        out.push_back(rowFrom(row.toList()));
    return out;
}

QVector<StudentStateRow> StudentStateDao::listByExamState(ExamState examState) {
    return list("StudentStateDao::listByExamState",
                sql(kSelectList) + QStringLiteral("WHERE exam_state = ? ORDER BY student_code"), {stored(examState)});
}

QVector<StudentStateRow> StudentStateDao::listByReState(ReState reState) {
    return list("StudentStateDao::listByReState",
                sql(kSelectList) + QStringLiteral("WHERE re_state = ? ORDER BY student_code"), {stored(reState)});
}

QVector<StudentStateRow> StudentStateDao::pagedList(int32_t offset, int32_t limit) {
    return list("StudentStateDao::pagedList", sql(kSelectList) + QStringLiteral("ORDER BY student_code LIMIT ? OFFSET ?"),
                {limit, offset});
}

QVector<StudentStateRow> StudentStateDao::pagedListFiltered(const StudentFilter& filter, int32_t offset,
                                                            int32_t limit) {
    if (filter.isEmpty())
        return pagedList(offset, limit);
    QVariantList binds;
    const QString clause = buildStudentFilterClause(filter, binds);
    binds << limit << offset;
    return list("StudentStateDao::pagedListFiltered",
                joined(kSelectJoined) + clause + QStringLiteral(" ORDER BY ss.student_code LIMIT ? OFFSET ?"), binds);
}

int32_t StudentStateDao::countFiltered(const StudentFilter& filter) {
    if (filter.isEmpty())
        return countAll();
    Use use(*this, "StudentStateDao::countFiltered");
    if (!use.ok())
        return -1;
    QVariantList binds;
    const QString clause = buildStudentFilterClause(filter, binds);
    const QList<QVariant> rows = select(connectionName_, joined(kCountJoined) + clause, binds);
    if (rows.isEmpty()) {
        failed_ = true;
        CVLOGQT_ERROR << QStringLiteral("StudentStateDao::countFiltered query failed");
        return -1;
    }
    return firstValue(rows).toInt();
}

} // namespace cv_mivo

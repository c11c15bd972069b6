#include "console/service/paper_service.h"

#include "common/qt/compact_json.h"
#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/cloud/report_service.h"
#include "console/db/answer_dao.h"
#include "console/db/db_binds.h"
#include "console/db/db_manager.h"
#include "console/db/paper_dao.h"
#include "console/db/question_dao.h"
#include "console/db/service_db_schema.h"
#include "console/db/service_lookups.h"
#include "console/db/student_state_view.h"
#include "console/db/student_states.h"
#include "console/paper/paper_engine.h"
#include "console/paper/paper_template.h"
#include "console/service/exam_service.h"
#include "console/service/service_lifecycle.h"
#include "console/service/service_runtime.h"

#include <QDateTime>
#include <QHash>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QPair>
#include <QVariantList>

#include <algorithm>

namespace cv_mivo {

namespace {

cv_paper::PaperBuildResult failure(int code, const QString& message) {
    cv_paper::PaperBuildResult r;
    r.code = code;
    r.message = message;
    return r;
}

// Registered for the scope; released on every path.
class Registration {
public:
    Registration(const QString& name, const QString& path)
        : name_(name), ok_(!path.isEmpty() && DbManager::instance().registerConnection(name, path, serviceDbSchema(), false)) {}
    ~Registration() {
        if (ok_)
            DbManager::instance().releaseConnection(name_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    bool ok() const { return ok_; }

private:
    QString name_;
    bool ok_;
};

// A paper's row (paper_id, title, score, total_time, json_str) and the template its JSON holds.
struct KeptPaper {
    uint64_t generation = 0;   // of the file it was read from (DbManager::fileGeneration)
    QVariantList row;
    cv_paper::PaperTemplate paperTemplate;
};

QMutex& keptPapersMutex() {
    static QMutex mutex;
    return mutex;
}

// Per service file, per paper id.
QHash<QString, QHash<QString, KeptPaper>>& keptPapers() {
    static QHash<QString, QHash<QString, KeptPaper>> papers;
    return papers;
}

// The paper `paperId` of the file at `path` (through the registered `name`), read once and kept;
// false when there is no such paper (a failed read is not kept either).
bool keptPaper(const QString& name, const QString& path, const QString& paperId, KeptPaper* out) {
    const uint64_t generation = DbManager::instance().fileGeneration(name);
    {
        QMutexLocker lock(&keptPapersMutex());
        const auto file = keptPapers().constFind(path);
        if (file != keptPapers().constEnd()) {
            const auto found = file->constFind(paperId);
            if (found != file->constEnd() && found->generation == generation && generation != 0) {
                *out = *found;
                return true;
            }
        }
    }
    out->generation = generation;
    bool ok = false;
    const QList<QVariant> rows = DbManager::instance().query(
        name, QStringLiteral("SELECT paper_id, title, score, total_time, json_str FROM %1 WHERE paper_id = ?").arg(kTablePaper()),
        {bindText(paperId)}, &ok);
    if (rows.isEmpty())
        return false;
    out->row = rows.first().toList();
    const QByteArray templateBytes = out->row.size() >= 5 ? out->row.at(4).toString().toUtf8() : QByteArray();
    out->paperTemplate = cv_paper::templateFromJsonBytes(templateBytes);
    if (ok) {
        QMutexLocker lock(&keptPapersMutex());
        keptPapers()[path].insert(paperId, *out);
    }
    return true;
}

// Per service file: the file's generation and whether one of its papers has a select-one group.
QHash<QString, QPair<uint64_t, bool>>& keptSelectOne() {
    static QHash<QString, QPair<uint64_t, bool>> kept;
    return kept;
}

} // namespace

void forgetKeptPapers(const QString& userCode, const QString& serviceId) {
    const QString path = MivoPathCfg::instance().serviceDbPath(userCode, serviceId);
    QMutexLocker lock(&keptPapersMutex());
    keptPapers().remove(path);
    keptSelectOne().remove(path);
}

bool papersHaveSelectOne(const QString& connectionName, const QString& path) {
    const uint64_t generation = DbManager::instance().fileGeneration(connectionName);
    {
        QMutexLocker lock(&keptPapersMutex());
        const auto found = keptSelectOne().constFind(path);
        if (found != keptSelectOne().constEnd() && found->first == generation && generation != 0)
            return found->second;
    }
    bool ok = false;
    const QList<QVariant> rows = DbManager::instance().query(
        connectionName, QStringLiteral("SELECT json_str FROM %1").arg(kTablePaper()), {}, &ok);
    if (!ok)
        return true;
    bool any = false;
    for (const QVariant& row : rows) {
        const QVariantList values = row.toList();
        const QByteArray json = values.isEmpty() ? QByteArray() : values.first().toString().toUtf8();
        if (cv_paper::templateFromJsonBytes(json).mode == QLatin1String("6")) {
            any = true;
            break;
        }
    }
    QMutexLocker lock(&keptPapersMutex());
    keptSelectOne().insert(path, qMakePair(generation, any));
    return any;
}

PaperService& PaperService::instance() {
    static PaperService s;
    return s;
}

cv_paper::PaperBuildResult PaperService::assemble(const QString& userCode, const QString& serviceId,
                                                  const QString& paperId, const QString& studentCode,
                                                  StoredStart* storedStart) const {
    if (storedStart) *storedStart = StoredStart();
    ServiceRequestGuard guard(serviceId, ServiceState::Running);
    if (!guard.admitted()) {
        CVLOGQT_WARN << "PaperService::assemble: service not running, serviceId=" << serviceId << " studentCode="
                     << studentCode;
        return failure(AssembleNotAvailable, QStringLiteral("service not running: %1").arg(serviceId));
    }
    if (ExamService::instance().isFinishing(serviceId)) {
        CVLOGQT_WARN << "PaperService::assemble: rejected, service is finishing, serviceId=" << serviceId;
        return failure(AssembleNotAvailable, QStringLiteral("mivo.service.finishing"));
    }

    DbManager& db = DbManager::instance();
    const QString name = serviceConnectionName(userCode, serviceId);
    const QString path = MivoPathCfg::instance().serviceDbPath(userCode, serviceId);
    Registration conn(name, path);
    if (!conn.ok()) {
        CVLOGQT_ERROR << "PaperService::assemble: open db failed" << path << db.lastError();
        return failure(AssembleNotAvailable, db.lastError());
    }

    KeptPaper kept;
    if (!keptPaper(name, path, paperId, &kept))
        return failure(AssemblePaperNotFound, QStringLiteral("paper not found: %1").arg(paperId));
    const QVariantList& paperRow = kept.row;

    // Questions are drawn before the transaction, so the database is not locked meanwhile. The
    // bank's connection is held for the whole build: each of the builder's many queries
    // registers it, and without a holder every one of them would open the file again.
    QuestionDao bank(userCode, serviceId);
    cv_paper::PaperBuildResult built;
    {
        const Registration bankConnection(bank.connectionName(), path);
        built = cv_paper::PaperEngine::instance().createPaper(kept.paperTemplate, &bank);
    }
    if (built.code != cv_paper::PaperSuccess) {
        CVLOGQT_ERROR << "PaperService::assemble: createPaper failed" << cv_paper::paperErrorText(built.code)
                      << built.message;
        cv_paper::PaperBuildResult r = built;
        r.paper = cv_paper::Paper();
        return r;
    }

    // Everything that does not write is made before the write: the student's paper text and the
    // answer rows. The writes go through the file's group commit, so a lab of starts shares its
    // commits and never holds the writer while a paper is turned into rows.
    const QJsonObject studentPaperObject = cv_paper::paperToStudentJson(built.paper);
    const QByteArray studentPaper = cv_common_qt::compactJson(studentPaperObject);
    const AnswerDao answers(userCode, serviceId);
    QList<AnswerRowSeed> answerRows;
    const bool seeded = answers.seedAnswerRows(name, built.paper, studentCode, &answerRows);

    QString failedStep;
    QString failedError;
    bool alreadyInExam = false;
    bool submitted = false;
    bool remainingRead = false;
    int32_t remaining = 0;
    qint64 startedAt = 0; // the start time the commit stored; 0: none
    QString writeError;
    const bool written = db.write(
        name,
        [&](const QString& writer, QString& error) {
            alreadyInExam = false;
            submitted = false;
            remainingRead = false;
            startedAt = 0;
            failedStep.clear();
            auto fail = [&](const char* step) {
                failedStep = QLatin1String(step);
                failedError = db.lastError();
                error = failedError;
                CVLOGQT_ERROR << QStringLiteral("PaperService::assemble: step failed [%1]").arg(failedStep)
                              << failedError;
                return false;
            };

            bool stateRead = false;
            const QList<QVariant> stateRows = db.query(
                writer,
                QStringLiteral("SELECT exam_state, remaining FROM %1 WHERE student_code = ?").arg(QStringLiteral("student_state")),
                {bindText(studentCode)}, &stateRead);
            const QVariantList stateRow = stateRows.isEmpty() ? QVariantList() : stateRows.first().toList();
            const bool hasStateRow = stateRead && !stateRows.isEmpty();
            const int examState = stateRows.isEmpty() ? kNoStateRow : stateRow.value(0).toInt();
            if (examState == ExamState::InExam) {
                alreadyInExam = true;
                return true;
            }
            if (examState == ExamState::Submitted) {
                submitted = true;
                return true;
            }
            const qint64 now = QDateTime::currentSecsSinceEpoch();
            const QVariantList snapshot{bindText(studentCode),
                                        bindText(paperId),
                                        paperRow.size() >= 2 ? paperRow.at(1) : QVariant(),
                                        paperRow.size() >= 3 ? paperRow.at(2).toDouble() : 0.0,
                                        0.0,
                                        bindUtf8(studentPaper),
                                        0,
                                        bindText(built.paper.waitSelectQuesIds),
                                        now,
                                        now};
            // A snapshot stored before under the same key is replaced: deleted, then inserted by a
            // statement of one row (which, unlike INSERT OR REPLACE, needs no statement journal, an
            // encrypted copy of every page the statement changes).
            if (!db.execute(writer,
                            QStringLiteral("DELETE FROM %1 WHERE student_code = ? AND paper_id = ?").arg(kTableStudentPaper()),
                            {bindText(studentCode), bindText(paperId)}))
                return fail("stu_paper snapshot DELETE");
            if (!db.execute(
                    writer,
                    QStringLiteral("INSERT INTO %1 (student_code, paper_id, paper_title, total_score, "
                                   "score, paper, has_choice_ques, wait_select_ques_ids, create_secs, "
                                   "update_secs) VALUES (?,?,?,?,?,?,?,?,?,?)")
                        .arg(kTableStudentPaper()),
                    snapshot))
                return fail("stu_paper snapshot INSERT");
            if (!seeded || !answers.insertAnswerRows(writer, studentCode, answerRows))
                return fail("initAnswerRows");
            const QList<QVariant> configRows = db.query(
                writer, QStringLiteral("SELECT duration_seconds FROM %1 WHERE id = ?").arg(kTableServiceConfig()),
                {bindText(serviceId)});
            const int duration = configRows.isEmpty() ? 0 : firstValue(configRows).toInt();
            if (!hasStateRow &&
                !db.execute(
                    writer,
                    QStringLiteral("INSERT OR IGNORE INTO %1 (student_code, exam_state, remaining, start_time, "
                                   "end_time, ip, update_secs) VALUES (?,?,?,?,?,?,?)")
                        .arg(QStringLiteral("student_state")),
                    {bindText(studentCode), stored(ExamState::InExam), duration, now, 0, QStringLiteral(""), now}))
                return fail("student_state INSERT OR IGNORE");
            if (!db.execute(writer,
                            QStringLiteral("UPDATE OR FAIL %1 SET exam_state = ?, remaining = MAX(remaining, ?), "
                                           "start_time = ?, end_time = ?, update_secs = ? WHERE student_code = ?")
                                .arg(QStringLiteral("student_state")),
                            {stored(ExamState::InExam), duration, now, 0, now, bindText(studentCode)}))
                return fail("student_state UPDATE");
            // The remaining time the start answers with, as this commit leaves it: what the update
            // made of the row read above (MAX with a NULL is NULL, read as 0), else read back.
            if (stateRead) {
                const QVariant before = hasStateRow ? stateRow.value(1) : QVariant(duration);
                remainingRead = true;
                remaining = before.isNull() ? 0 : std::max(before.toInt(), duration);
            } else {
                bool readOk = false;
                const QList<QVariant> remainingRows = db.query(
                    writer,
                    QStringLiteral("SELECT remaining FROM %1 WHERE student_code = ?").arg(QStringLiteral("student_state")),
                    {bindText(studentCode)}, &readOk);
                remainingRead = readOk && !remainingRows.isEmpty();
                remaining = remainingRead ? firstValue(remainingRows).toInt() : 0;
            }
            startedAt = now;
            return true;
        },
        // The student's kept state row takes what the commit set (a row the start created is read
        // again); the other students' rows stay as they are.
        [&] {
            if (!startedAt || !remainingRead) {
                StudentStateView::instance().forget(path, studentCode);
                return;
            }
            StudentStateView::instance().update(path, studentCode, [&](StudentStateRowView& r) {
                r.examState = stored(ExamState::InExam);
                r.remaining = remaining;
                r.startTime = startedAt;
                r.endTime = 0;
            });
        },
        &writeError);
    if (!written && failedStep.isEmpty()) {
        failedStep = QStringLiteral("transaction commit");
        failedError = writeError;
        CVLOGQT_ERROR << QStringLiteral("PaperService::assemble: step failed [%1]").arg(failedStep) << failedError;
    }

    if (submitted) {
        CVLOGQT_WARN << "PaperService::assemble: rejected, student already submitted, serviceId=" << serviceId
                     << " studentCode=" << studentCode;
        return failure(AssembleWriteFailed, QStringLiteral("already submitted"));
    }
    if (!failedStep.isEmpty()) {
        CVLOGQT_ERROR << QStringLiteral("PaperService::assemble: failed at step [%1] db=").arg(failedStep) << path
                      << failedError;
        return failure(AssembleWriteFailed, failedError);
    }
    if (alreadyInExam)
        return built;
    if (storedStart && remainingRead) {
        storedStart->stored = true;
        storedStart->snapshot = studentPaper;
        storedStart->snapshotObject = studentPaperObject;
        storedStart->workCopies = AnswerDao::workCopiesOf(answerRows);
        storedStart->remaining = remaining;
    }

    // The platform's Start report, from the running service's cached roster.
    RuntimeStudent student;
    bool inRoster = false;
    {
        ServiceRuntime& runtime = ServiceRuntime::instance();
        QMutexLocker lock(&runtime.dataLock());
        inRoster = runtime.serviceId() == serviceId && runtime.findStudent(studentCode, &student);
    }
    if (!inRoster)
        CVLOGQT_WARN << "PaperService::assemble: skip enqueueStart, student not found," << " serviceId=" << serviceId
                     << " studentCode=" << studentCode;
    else if (student.studentId.isEmpty())
        CVLOGQT_WARN << "PaperService::assemble: skip enqueueStart, student_id empty," << " serviceId=" << serviceId
                     << " studentCode=" << studentCode;
    else
        ReportService::instance().enqueueStart(serviceId, studentCode, student.studentId,
                                               QDateTime::currentSecsSinceEpoch());
    return built;
}

} // namespace cv_mivo

// ExamService: a student's answers and the hand-in of his paper on the running service.
#include "console/service/exam_service.h"

#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/cloud/report_service.h"
#include "console/db/answer_dao.h"
#include "console/db/db_binds.h"
#include "console/db/db_manager.h"
#include "console/db/db_scope_guards.h"
#include "console/db/material_url_map.h"
#include "console/db/paper_dao.h"
#include "console/db/service_db_schema.h"
#include "console/db/student_state_dao.h"
#include "console/service/final_paper_file.h"
#include "console/service/paper_service.h"
#include "console/service/service_lifecycle.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantList>

namespace cv_mivo {

bool ExamService::submitAnswer(const QString& userCode, const QString& serviceId, const QString& studentCode,
                               const QString& questionId, const QString& subId, int32_t questionType,
                               const QString& studentAnswer, int* outCode, const AnswerOrigin& origin) {
    int ignored = 0;
    int& code = outCode ? *outCode : ignored;
    code = AnswerSaveFailed;

    ServiceRequestGuard guard(serviceId, ServiceState::Running);
    if (!guard.admitted()) {
        CVLOGQT_WARN << "ExamService::submitAnswer: service not running, serviceId=" + serviceId + " studentCode=" +
                            studentCode;
        return false;
    }
    if (isFinishing(serviceId)) {
        CVLOGQT_WARN << "ExamService::submitAnswer: rejected, service is finishing, serviceId=" + serviceId;
        return false;
    }
    if (!PaperService::instance().ensureChoiceForAnswer(userCode, serviceId, studentCode, questionId)) {
        code = AnswerAlternativeChosen;
        CVLOGQT_WARN << QStringLiteral("ExamService::submitAnswer: rejected, multi-select-one choice not applied "
                                       "(another alternative already chosen?)") +
                            " serviceId=" + serviceId + " studentCode=" + studentCode + " questionId=" + questionId;
        return false;
    }
    if (!AnswerDao(userCode, serviceId).saveStudentAnswer(studentCode, questionId, subId, questionType, studentAnswer,
                                                          &code, origin)) {
        if (code == AnswerOperationRefused || code == AnswerTypeMismatch) return false;   // the store logged it
        CVLOGQT_ERROR << QStringLiteral("ExamService::submitAnswer: saveStudentAnswer failed") + " userCode=" +
                             userCode + " serviceId=" + serviceId + " studentCode=" + studentCode + " questionId=" +
                             questionId;
        return false;
    }
    return true;
}

bool ExamService::submitPaper(const QString& userCode, const QString& serviceId, const QString& studentCode) {
    ServiceRequestGuard guard(serviceId, ServiceState::Running);
    if (!guard.admitted()) {
        CVLOGQT_WARN << "ExamService::submitPaper: service not running, serviceId=" + serviceId + " studentCode=" +
                            studentCode;
        return false;
    }
    if (isFinishing(serviceId)) {
        CVLOGQT_WARN << "ExamService::submitPaper: rejected, service is finishing, serviceId=" + serviceId +
                            " studentCode=" + studentCode;
        return false;
    }
    return handIn(userCode, serviceId, studentCode);
}

bool ExamService::handIn(const QString& userCode, const QString& serviceId, const QString& studentCode) {
    DbManager& db = DbManager::instance();
    const MivoPathCfg& paths = MivoPathCfg::instance();
    AnswerDao answers(userCode, serviceId);
    const QString path = paths.serviceDbPath(userCode, serviceId);
    DbConnectionGuard conn(answers.connectionName(), path, serviceDbSchema(), false);
    if (!conn.ok()) {
        CVLOGQT_ERROR << "ExamService::submitPaper: registerConnection failed: " + db.lastError();
        return false;
    }
    const QString& name = conn.name();
    const QString code = bindText(studentCode).toString();
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    QString studentId;
    MaterialUrlRows materialRows;
    QJsonObject finalPaper;   // kept for the file written after the commit
    bool committed = false;
    {
        DbTransactionGuard tx(name);
        if (!tx.active()) {
            CVLOGQT_ERROR << "ExamService::submitPaper: beginTransaction failed" << db.lastError();
            return false;
        }
        auto fail = [&](const char* what) {
            CVLOGQT_ERROR << QLatin1String(what) << db.lastError();
            return false;
        };
        auto step = [&]() -> bool {
            studentId = firstValue(db.query(name,
                                            QStringLiteral("SELECT student_id FROM %1 WHERE student_code = ?")
                                                .arg(kTableStudentBase()),
                                            {code}))
                            .toString();
            const QList<QVariant> stateRows = db.query(
                name,
                QStringLiteral("SELECT exam_state, up_state FROM %1 WHERE student_code = ?")
                    .arg(QLatin1String("student_state")),
                {code});
            const QVariantList state = stateRows.isEmpty() ? QVariantList() : stateRows.first().toList();
            const bool alreadySubmitted = state.size() >= 1 && state.at(0).toInt() == ExamState::Submitted;
            const bool uploaded = state.size() >= 2 && state.at(1).toInt() == UpState::Uploaded;
            loadMaterialUrlMap(db, name, &materialRows);

            if (!alreadySubmitted) {
                if (!answers.migrateToStatic(name, studentCode))
                    return fail("ExamService::submitPaper: migrateToStatic failed");
                QJsonObject composed;
                double paperScore = 0.0;
                if (!PaperService::instance().composeFinalPaper(db, name, studentCode, composed, paperScore))
                    return fail("ExamService::submitPaper: composeFinalPaper failed");
                if (!db.execute(name,
                                QStringLiteral("UPDATE %1 SET paper = ?, score = ?, total_score = ?, update_secs = ? "
                                               "WHERE student_code = ?")
                                    .arg(kTableStudentPaper()),
                                {QString::fromUtf8(QJsonDocument(composed).toJson(QJsonDocument::Compact)), paperScore,
                                 composed.value(QStringLiteral("totalScore")).toDouble(0.0), now, code}))
                    return fail("ExamService::submitPaper: student_paper update failed");
                finalPaper = composed;
                if (!db.execute(name,
                                QStringLiteral("UPDATE %1 SET exam_state = ?, up_state = ?, end_time = ?, update_secs = "
                                               "? WHERE student_code = ?")
                                    .arg(QLatin1String("student_state")),
                                {stored(ExamState::Submitted), stored(UpState::NotUploaded), now, now, code}))
                    return fail("ExamService::submitPaper: student_state update failed");
            } else if (!uploaded) {
                // A repeated submission: the final paper file must exist.
                const QString dir = paths.serviceSubDir(userCode, serviceId, QStringLiteral("student_paper"));
                if (dir.isEmpty()) {
                    CVLOGQT_ERROR << "ExamService::submitPaper: student_paper dir empty, " +
                                         QStringLiteral("skip .enz ensure, studentCode=") + studentCode +
                                         " serviceId=" + serviceId;
                } else if (!MivoPathCfg::isValidId(studentCode) ||
                           !QFile::exists(dir + QLatin1Char('/') + paths.paperEnzFileName(studentCode))) {
                    const QVariant stored = firstValue(db.query(
                        name, QStringLiteral("SELECT paper FROM %1 WHERE student_code = ?").arg(kTableStudentPaper()),
                        {code}));
                    QByteArray bytes = stored.toByteArray();
                    if (bytes.isEmpty())
                        bytes = stored.toString().toUtf8();
                    const QJsonObject persisted = QJsonDocument::fromJson(bytes).object();
                    if (!persisted.isEmpty())
                        finalPaper = persisted;
                    else
                        CVLOGQT_WARN << "ExamService::submitPaper: ensure .enz skipped, " +
                                            QStringLiteral("no persisted paper (ended-not-uploaded), studentCode=") +
                                            studentCode;
                }
            }

            // A repeated submission gives a task that failed for good a fresh start.
            if (alreadySubmitted &&
                !db.execute(name,
                            QStringLiteral("UPDATE %1 SET state = 0, retry_count = 0, update_secs = ? WHERE "
                                           "student_code = ? AND state = 2")
                                .arg(QLatin1String("upload_task")),
                            {now, code}))
                return fail("ExamService::submitPaper: upload_task reset failed");
            if (db.query(name, QStringLiteral("SELECT task_id FROM %1 WHERE student_code = ?").arg(QLatin1String("upload_task")),
                         {code})
                    .isEmpty()) {
                const QList<QVariant> up = db.query(
                    name, QStringLiteral("SELECT up_state FROM %1 WHERE student_code = ?").arg(QLatin1String("student_state")),
                    {code});
                const int upState = up.isEmpty() ? kNoStateRow : firstValue(up).toInt();
                if (upState != UpState::Uploaded &&
                    !db.execute(name,
                                QStringLiteral("INSERT OR REPLACE INTO %1 (task_id, student_code, kind, payload, state, "
                                               "retry_count, create_secs, update_secs) VALUES (?,?,?,?,?,?,?,?)")
                                    .arg(QLatin1String("upload_task")),
                                {QStringLiteral("task_%1_%2").arg(studentCode).arg(now), code, QStringLiteral("paper"),
                                 bindText(serviceId), 0, 0, now, now}))
                    return fail("ExamService::submitPaper: upload_task insert failed");
            }
            if (!tx.commit())
                return fail("ExamService::submitPaper: commit failed");
            return true;
        };
        committed = step();
    }   // an uncommitted transaction rolls back here
    if (!committed)
        return false;

    if (!finalPaper.isEmpty() && !writeEnzAfterCommit(userCode, serviceId, studentCode, finalPaper, materialRows, nullptr))
        CVLOGQT_WARN << "ExamService::submitPaper: post-commit .enz write failed, " +
                            QStringLiteral("studentCode=") + studentCode + " (upload will rebuild; not failing submit)";
    if (!studentId.isEmpty())
        ReportService::instance().enqueueEnd(serviceId, studentCode, studentId, QDateTime::currentSecsSinceEpoch());
    else
        CVLOGQT_WARN << "ExamService::submitPaper: skip enqueueEnd, student_id empty," + QStringLiteral(" serviceId=") +
                            serviceId + " studentCode=" + studentCode;
    return true;
}

int32_t ExamService::handInSitting(const QString& userCode, const QString& serviceId, QStringList& notHandedIn,
                                   bool& listed) {
    StudentStateDao states(userCode, serviceId);
    const QVector<StudentStateRow> sitting = states.listByExamState(ExamState::InExam);
    listed = !states.failed();
    if (!listed) CVLOGQT_ERROR << "ExamService::finish: students in the exam could not be read, serviceId=" + serviceId;
    int32_t handedIn = 0;
    for (const StudentStateRow& row : sitting) {
        if (handIn(userCode, serviceId, row.studentCode)) {
            ++handedIn;
            CVLOGQT_INFO << "ExamService::finish: handed in, serviceId=" + serviceId + " studentCode=" + row.studentCode;
        } else {
            notHandedIn.append(row.studentCode);
            CVLOGQT_ERROR << "ExamService::finish: hand-in failed, serviceId=" + serviceId +
                                 " studentCode=" + row.studentCode;
        }
    }
    return handedIn;
}

} // namespace cv_mivo

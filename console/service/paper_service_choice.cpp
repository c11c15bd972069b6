// PaperService: the student's choice between the alternatives of select-one groups.
#include "console/service/paper_service.h"

#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/db/db_binds.h"
#include "console/db/db_manager.h"
#include "console/db/db_scope_guards.h"
#include "console/db/paper_dao.h"
#include "console/db/service_db_schema.h"
#include "console/paper/paper_engine.h"
#include "console/service/exam_service.h"
#include "console/service/service_lifecycle.h"

#include <QDateTime>
#include <QSet>
#include <QStringList>
#include <QVariantList>

namespace cv_mivo {

namespace {

cv_paper::PaperBuildResult result(int code, const QString& message) {
    cv_paper::PaperBuildResult r;
    r.code = code;
    r.message = message;
    return r;
}

QByteArray bytesOf(const QVariant& value) {
    QByteArray bytes = value.toByteArray();
    if (bytes.isEmpty())
        bytes = value.toString().toUtf8();
    return bytes;
}

// Every top-level question id of the paper, once each.
QSet<QString> questionIds(const cv_paper::Paper& paper) {
    QSet<QString> ids;
    for (const cv_paper::QuestionModule& m : paper.moduleList)
        for (const cv_paper::QuestionGroup& g : m.groupList)
            for (const cv_paper::Question& q : g.questionList)
                ids.insert(q.id);
    return ids;
}

} // namespace

bool PaperService::ensureChoiceForAnswer(const QString& userCode, const QString& serviceId,
                                         const QString& studentCode, const QString& questionId) const {
    DbManager& db = DbManager::instance();
    const QString path = MivoPathCfg::instance().serviceDbPath(userCode, serviceId);
    bool needChoice = false;
    {
        DbConnectionGuard conn(serviceConnectionName(userCode, serviceId), path, serviceDbSchema(), false);
        if (!conn.ok()) {
            CVLOGQT_ERROR << "PaperService::ensureChoiceForAnswer: open db failed" << path << db.lastError();
            return true;   // the answer store applies its own select-one check
        }
        // Alternatives to choose between come only from a paper with a select-one group.
        if (!papersHaveSelectOne(conn.name(), path))
            return true;
        const QList<QVariant> rows = db.query(
            conn.name(),
            QStringLiteral("SELECT has_choice_ques, wait_select_ques_ids FROM %1 WHERE student_code = ? ORDER BY "
                           "update_secs DESC LIMIT 1")
                .arg(kTableStudentPaper()),
            {bindText(studentCode)});
        if (!rows.isEmpty()) {
            const QVariantList row = rows.first().toList();
            const bool hasChoice = !row.isEmpty() && row.at(0).toInt() != 0;
            const QString waitIds = row.size() >= 2 ? row.at(1).toString() : QString();
            needChoice = !hasChoice && !waitIds.isEmpty() &&
                         waitIds.split(QLatin1Char(','), Qt::SkipEmptyParts).contains(questionId, Qt::CaseSensitive);
        }
    }   // released before the rebuild registers its own
    if (!needChoice)
        return true;

    int errKind = ChoiceErrNone;
    const cv_paper::PaperBuildResult r = rebuild(userCode, serviceId, studentCode, questionId, &errKind);
    if (r.code != ChoiceOk) {
        CVLOGQT_WARN << "PaperService::ensureChoiceForAnswer: implicit select failed" << " serviceId=" << serviceId
                     << " studentCode=" << studentCode << " questionId=" << questionId << " errKind=" << errKind
                     << " detail=" << r.message;
        return false;
    }
    CVLOGQT_INFO << "PaperService::ensureChoiceForAnswer: implicitly selected on first answer" << " serviceId="
                 << serviceId << " studentCode=" << studentCode << " questionId=" << questionId;
    return true;
}

cv_paper::PaperBuildResult PaperService::rebuild(const QString& userCode, const QString& serviceId,
                                                 const QString& studentCode, const QString& questionId,
                                                 int* errKind) const {
    int ignored = 0;
    int& kind = errKind ? *errKind : ignored;
    kind = ChoiceErrNone;

    ServiceRequestGuard guard(serviceId, ServiceState::Running);
    if (!guard.admitted()) {
        CVLOGQT_WARN << "PaperService::rebuild: service not running, serviceId=" << serviceId << " studentCode="
                     << studentCode;
        return result(ChoiceNotAvailable, QStringLiteral("service not running: %1").arg(serviceId));
    }
    if (ExamService::instance().isFinishing(serviceId)) {
        CVLOGQT_WARN << "PaperService::rebuild: rejected, service is finishing, serviceId=" << serviceId;
        return result(ChoiceNotAvailable, QStringLiteral("mivo.service.finishing"));
    }

    DbManager& db = DbManager::instance();
    const QString path = MivoPathCfg::instance().serviceDbPath(userCode, serviceId);
    DbConnectionGuard conn(serviceConnectionName(userCode, serviceId), path, serviceDbSchema(), false);
    if (!conn.ok()) {
        CVLOGQT_ERROR << "PaperService::rebuild: open db failed" << path << db.lastError();
        return result(ChoiceNotAvailable, db.lastError());
    }
    const QString& name = conn.name();

    cv_paper::PaperBuildResult outcome = result(ChoiceWriteFailed, QStringLiteral("rebuild aborted"));
    DbTransactionGuard tx(name);
    if (!tx.active())
        return result(ChoiceWriteFailed, db.lastError());

    const QList<QVariant> snapshots = db.query(
        name,
        QStringLiteral("SELECT paper_id, paper, has_choice_ques FROM %1 WHERE student_code = ? ORDER BY update_secs "
                       "DESC LIMIT 1")
            .arg(kTableStudentPaper()),
        {bindText(studentCode)});
    if (snapshots.isEmpty())
        return result(ChoiceRefused, QStringLiteral("no snapshot for student %1").arg(studentCode));
    const QVariantList snapshot = snapshots.first().toList();
    const QString paperId = snapshot.value(0).toString();
    const bool hasChoice = snapshot.size() >= 3 && snapshot.at(2).toInt() != 0;
    const cv_paper::Paper current = cv_paper::paperFromJsonBytes(bytesOf(snapshot.value(1)));
    const bool inGroup = cv_paper::isInSelectGroup(current, questionId);

    if (hasChoice && inGroup) {
        cv_paper::PaperBuildResult same;
        same.paper = current;
        return same;
    }
    if (hasChoice) {
        kind = ChoiceErrDecided;
        return result(ChoiceRefused, QStringLiteral("another group already selected"));
    }
    if (!inGroup) {
        kind = ChoiceErrNotOptional;
        return result(ChoiceRefused, QStringLiteral("question is not in a selectable group"));
    }

    const QList<QVariant> states = db.query(
        name, QStringLiteral("SELECT exam_state FROM %1 WHERE student_code = ?").arg(QLatin1String("student_state")),
        {bindText(studentCode)});
    if (states.isEmpty() || firstValue(states).toInt() != ExamState::InExam) {
        CVLOGQT_WARN << "PaperService::rebuild: rejected, student not in exam state," << " serviceId=" << serviceId
                     << " studentCode=" << studentCode;
        return result(ChoiceNotAvailable, QStringLiteral("student is not in exam state"));
    }

    const cv_paper::PaperBuildResult rebuilt = cv_paper::PaperEngine::instance().rebuildSelectedPaper(current, questionId);
    if (rebuilt.code != cv_paper::PaperSuccess) {
        cv_paper::PaperBuildResult r = rebuilt;
        r.paper = cv_paper::Paper();
        return r;
    }

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (!db.execute(name,
                    QStringLiteral("UPDATE %1 SET paper = ?, has_choice_ques = 1, update_secs = ? WHERE student_code = "
                                   "? AND paper_id = ? AND has_choice_ques = 0")
                        .arg(kTableStudentPaper()),
                    {QString::fromUtf8(cv_paper::paperToStudentJsonBytes(rebuilt.paper)), now, bindText(studentCode),
                     bindText(paperId)})) {
        CVLOGQT_ERROR << "PaperService::rebuild: snapshot update failed" << " serviceId=" << serviceId
                      << " studentCode=" << studentCode << db.lastError();
        return outcome;
    }
    if (firstValue(db.query(name, QStringLiteral("SELECT changes()"))).toInt() != 1) {
        CVLOGQT_WARN << "PaperService::rebuild: CAS miss (concurrent select?)," << " serviceId=" << serviceId
                     << " studentCode=" << studentCode;
        kind = ChoiceErrDecided;
        return result(ChoiceRefused, QStringLiteral("snapshot changed concurrently (has_choice_ques != 0)"));
    }

    // Rows of composite sub-questions carry their parent's id and go with it.
    const QSet<QString> keep = questionIds(rebuilt.paper);
    QStringList drop;
    for (const QVariant& r : db.query(name,
                                      QStringLiteral("SELECT question_id FROM %1 WHERE student_code = ?")
                                          .arg(QLatin1String("answer_dynamic")),
                                      {bindText(studentCode)})) {
        const QString id = r.toList().value(0).toString();
        if (!id.isEmpty() && !keep.contains(id))
            drop << id;
    }
    for (const QString& id : drop) {
        if (!db.execute(name,
                        QStringLiteral("DELETE FROM %1 WHERE student_code = ? AND question_id = ?")
                            .arg(QLatin1String("answer_dynamic")),
                        {bindText(studentCode), bindText(id)})) {
            CVLOGQT_ERROR << "PaperService::rebuild: drop answer row failed" << db.lastError();
            return outcome;
        }
    }

    outcome = rebuilt;
    if (!tx.commit())
        return result(ChoiceWriteFailed, QStringLiteral("commit failed: %1").arg(db.lastError()));
    return outcome;
}

} // namespace cv_mivo

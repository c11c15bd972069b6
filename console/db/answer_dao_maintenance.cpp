// AnswerDao beyond seeding and saving: resetting one row, the documents of operation questions,
// the move to answer_static at submission, deleting a student's rows, and the paper view's rows.
#include "console/db/answer_dao.h"

#include "common/qt/cv_log_qt.h"
#include "common/question_kinds.h"
#include "console/db/answer_text.h"
#include "console/db/db_binds.h"
#include "console/db/db_manager.h"
#include "console/db/db_scope_guards.h"
#include "console/db/paper_dao.h"
#include "console/db/service_db_schema.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QVariantList>

namespace cv_mivo {

namespace {

const QString& dynamicTable() {
    static const QString t = QStringLiteral("answer_dynamic");
    return t;
}

QString orEmpty(const QString& text) { return text.isNull() ? QStringLiteral("") : text; }

bool deleteRowsOf(const QString& connectionName, const QString& table, const QString& studentCode,
                  const char* failure) {
    DbManager& db = DbManager::instance();
    if (db.execute(connectionName, QStringLiteral("DELETE FROM %1 WHERE student_code = ?").arg(table),
                   {bindText(studentCode)}))
        return true;
    CVLOGQT_ERROR << failure << db.lastError();
    return false;
}

} // namespace

QString firstAnswerQuestionId(const QString& connectionName, const QString& studentCode) {
    const QList<QVariant> rows = DbManager::instance().query(
        connectionName,
        QStringLiteral("SELECT question_id FROM %1 WHERE student_code = ? ORDER BY rowid LIMIT 1").arg(dynamicTable()),
        {bindText(studentCode)});
    return rows.isEmpty() ? QString() : firstValue(rows).toString();
}

bool AnswerDao::migrateToStatic(const QString& connectionName, const QString& studentCode) {
    forgetSeededRows(studentCode);
    DbManager& db = DbManager::instance();
    // The time goes into the statement text: it is the program's own number, never input.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString copy =
        QStringLiteral("INSERT OR REPLACE INTO %1 (student_code, question_id, sub_id, question_type, sub_type, "
                       "ability_level, knowledge_id, difficulty_level, question_type_caption, answer, answer_caption, "
                       "student_answer, score, student_score, material_attach, init_material_url, state, "
                       "correct_state, up_cloud_state, answer_details, create_secs, update_secs) SELECT student_code, "
                       "question_id, sub_id, question_type, sub_type, ability_level, knowledge_id, difficulty_level, "
                       "question_type_caption, answer, answer_caption, student_answer, score, student_score, "
                       "material_attach, init_material_url, state, correct_state, up_cloud_state, answer_details, "
                       "create_secs, %2 FROM %3 WHERE student_code = ?")
            .arg(kTableAnswerStatic(), QString::number(now), dynamicTable());
    const bool ok = db.execute(connectionName, copy, {bindText(studentCode)}) &&
                    db.execute(connectionName, QStringLiteral("DELETE FROM %1 WHERE student_code = ?").arg(dynamicTable()),
                               {bindText(studentCode)});
    if (!ok) {
        CVLOGQT_ERROR << "AnswerDao::migrateToStatic failed" << db.lastError();
        return false;
    }
    return true;
}

bool AnswerDao::clearDynamic(const QString& connectionName, const QString& studentCode) {
    forgetSeededRows(studentCode);
    return deleteRowsOf(connectionName, dynamicTable(), studentCode, "AnswerDao::clearDynamic failed");
}

bool AnswerDao::clearStatic(const QString& connectionName, const QString& studentCode) {
    return deleteRowsOf(connectionName, kTableAnswerStatic(), studentCode, "AnswerDao::clearStatic failed");
}

bool AnswerDao::resetAnswerRow(const QString& studentCode, const QString& questionId, const QString& subId,
                               int questionType, QString* startText, int* rowQuestionType) {
    DbManager& db = DbManager::instance();
    const QString path = dbPath();
    DbConnectionGuard conn(connectionName(), path, serviceDbSchema(), false);
    if (!conn.ok()) {
        CVLOGQT_ERROR << "AnswerDao::resetAnswerRow: open db failed" << path << db.lastError();
        return false;
    }
    const QString& name = conn.name();
    DbTransactionGuard tx(name);
    if (!tx.active()) {
        CVLOGQT_ERROR << "AnswerDao::resetAnswerRow: beginTransaction failed" << db.lastError();
        return false;
    }
    if (!requireInExam(name, studentCode, QStringLiteral("AnswerDao::resetAnswerRow")))
        return false;

    const QString givenSub = orEmpty(subId);
    const bool composite = questionType == cv_kind::Composite;
    if (composite && givenSub.isEmpty()) {
        CVLOGQT_ERROR << "AnswerDao::resetAnswerRow: combination question requires subId to locate child row, student="
                      << studentCode << " question=" << questionId << " subId=[" << givenSub << "]"
                      << " refusing to reset";
        return false;
    }
    const QString matchSub = composite ? givenSub : QStringLiteral("");
    const QList<QVariant> rows = db.query(
        name,
        QStringLiteral("SELECT answer, question_type, sub_type FROM %1 WHERE student_code = ? AND question_id = ? "
                       "AND sub_id = ?")
            .arg(dynamicTable()),
        {bindText(studentCode), bindText(questionId), bindText(matchSub)});
    if (rows.isEmpty()) {
        CVLOGQT_WARN << "AnswerDao::resetAnswerRow: no answer_dynamic row for" << "student" << studentCode << "question"
                     << questionId << "subId" << matchSub << "— refusing to reset";
        return false;
    }
    const QVariantList row = rows.first().toList();
    const QString answer = row.value(0).toString();
    const int rowType = row.value(1).toInt();
    const int rowSubType = row.value(2).toInt();
    const int effectiveType = rowSubType != 0 ? rowSubType : rowType;
    const bool objective = cv_kind::isObjective(effectiveType);

    QString extraInfo = answer;
    if (!objective && !matchSub.isEmpty() && effectiveType == cv_kind::Composite) {
        // A composite-graded sub-question row holds the record of its nested sub-questions as
        // its answer; the page starts from the bank's extraInfo, as at seeding.
        const QList<QVariant> bank = db.query(
            name, QStringLiteral("SELECT json_str FROM %1 WHERE question_id = ?").arg(QLatin1String("question")),
            {bindText(questionId)});
        extraInfo = subQuestionExtraInfo(firstValue(bank).toString(), matchSub);
    } else if (cv_kind::isWeb(effectiveType)) {
        // A web row holds its grading record (items, references) as its answer; the page starts
        // from the weight type, as at seeding.
        extraInfo = QJsonDocument::fromJson(answer.toUtf8()).object().value(QStringLiteral("weightType")).toString();
    }
    const QString details =
        objective ? QStringLiteral("{}")
                  : QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("answerList"), QJsonArray()},
                                                                {QStringLiteral("extraInfo"), extraInfo}})
                                          .toJson(QJsonDocument::Compact));

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (rowQuestionType)
        *rowQuestionType = rowType;
    if (!db.execute(name,
                    QStringLiteral("UPDATE %1 SET student_answer = ?, student_score = ?, correct_state = ?, state = ?, "
                                   "answer_details = ?, update_secs = ? WHERE student_code = ? AND question_id = ? "
                                   "AND sub_id = ?")
                        .arg(dynamicTable()),
                    {QVariant(QVariant::String), 0.0, 0, 0, details, now, bindText(studentCode), bindText(questionId),
                     bindText(matchSub)})) {
        CVLOGQT_ERROR << "AnswerDao::resetAnswerRow failed" << db.lastError();
        return false;
    }
    if (!objective && startText)
        *startText = extraInfo;
    if (!tx.commit()) {
        CVLOGQT_ERROR << "AnswerDao::resetAnswerRow: commit failed" << db.lastError();
        return false;
    }
    return true;
}

bool AnswerDao::attachMaterial(const QString& studentCode, const QString& questionId, const QString& subId,
                               const QString& material) {
    DbManager& db = DbManager::instance();
    const QString path = dbPath();
    DbConnectionGuard conn(connectionName(), path, serviceDbSchema(), false);
    if (!conn.ok()) {
        CVLOGQT_ERROR << "AnswerDao::attachMaterial: open db failed" << path << db.lastError();
        return false;
    }
    const QString& name = conn.name();
    DbTransactionGuard tx(name);
    if (!tx.active()) {
        CVLOGQT_ERROR << "AnswerDao::attachMaterial: beginTransaction failed" << db.lastError();
        return false;
    }
    if (!requireInExam(name, studentCode, QStringLiteral("AnswerDao::attachMaterial")))
        return false;
    const QString sub = orEmpty(subId);
    const QVariantList key{bindText(studentCode), bindText(questionId), bindText(sub)};
    if (db.query(name,
                 QStringLiteral("SELECT 1 FROM %1 WHERE student_code = ? AND question_id = ? AND sub_id = ?")
                     .arg(dynamicTable()),
                 key)
            .isEmpty()) {
        CVLOGQT_WARN << "AnswerDao::attachMaterial: no answer_dynamic row for" << "student" << studentCode
                     << "question" << questionId << "subId" << sub << "— refusing to attach material";
        return false;
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // A null text binds as NULL and clears the column.
    const QVariant value = material.isNull() ? QVariant(QVariant::String) : QVariant(material);
    if (!db.execute(name,
                    QStringLiteral("UPDATE %1 SET material_attach = ?, up_cloud_state = ?, update_secs = ? WHERE "
                                   "student_code = ? AND question_id = ? AND sub_id = ?")
                        .arg(dynamicTable()),
                    QVariantList{value, 0, now} + key)) {
        CVLOGQT_ERROR << "AnswerDao::attachMaterial failed" << db.lastError();
        return false;
    }
    if (!tx.commit()) {
        CVLOGQT_ERROR << "AnswerDao::attachMaterial: commit failed" << db.lastError();
        return false;
    }
    return true;
}

QString AnswerDao::materialAttachOf(const QString& studentCode, const QString& questionId,
                                    const QString& subId) const {
    DbManager& db = DbManager::instance();
    const QString path = dbPath();
    DbConnectionGuard conn(serviceConnectionName(userCode_, serviceId_), path, serviceDbSchema(), false);
    if (!conn.ok()) {
        CVLOGQT_WARN << "AnswerDao::materialAttachOf: open db failed" << path << db.lastError();
        return QString();
    }
    const QList<QVariant> rows = db.query(
        conn.name(),
        QStringLiteral("SELECT material_attach FROM %1 WHERE student_code = ? AND question_id = ? AND sub_id = ?")
            .arg(dynamicTable()),
        {bindText(studentCode), bindText(questionId), bindText(orEmpty(subId))});
    return firstValue(rows).toString();
}

bool AnswerDao::paperHasQuestion(const QString& studentCode, const QString& questionId, bool* failed) const {
    if (failed)
        *failed = true;
    DbManager& db = DbManager::instance();
    const QString path = dbPath();
    DbConnectionGuard conn(serviceConnectionName(userCode_, serviceId_), path, serviceDbSchema(), false);
    if (!conn.ok()) {
        CVLOGQT_WARN << "AnswerDao::paperHasQuestion: open db failed" << path << db.lastError();
        return false;
    }
    bool ok = false;
    const QList<QVariant> rows = db.query(
        conn.name(),
        QStringLiteral("SELECT 1 FROM %1 WHERE student_code = ? AND question_id = ? LIMIT 1").arg(dynamicTable()),
        {bindText(studentCode), bindText(questionId)}, &ok);
    if (failed)
        *failed = !ok;
    return ok && !rows.isEmpty();
}

bool AnswerDao::storedTypesOf(const QString& studentCode, const QString& questionId, const QString& subId,
                              int* questionType, int* subType) const {
    DbManager& db = DbManager::instance();
    const QString path = dbPath();
    DbConnectionGuard conn(serviceConnectionName(userCode_, serviceId_), path, serviceDbSchema(), false);
    if (!conn.ok()) {
        CVLOGQT_WARN << "AnswerDao::storedTypesOf: open db failed" << path << db.lastError();
        return false;
    }
    for (const char* table : {"answer_dynamic", "answer_static"}) {
        bool ok = false;
        const QList<QVariant> rows = db.query(
            conn.name(),
            QStringLiteral("SELECT question_type, sub_type FROM %1 WHERE student_code = ? AND question_id = ? AND "
                           "sub_id = ?")
                .arg(QLatin1String(table)),
            {bindText(studentCode), bindText(questionId), bindText(orEmpty(subId))}, &ok);
        if (!ok || rows.isEmpty()) continue;
        const QVariantList row = rows.first().toList();
        if (row.size() < 2) continue;
        if (questionType) *questionType = row.at(0).toInt();
        if (subType) *subType = row.at(1).toInt();
        return true;
    }
    return false;
}

QList<WorkCopy> AnswerDao::workCopies(const QString& studentCode, bool* failed) const {
    QList<WorkCopy> out;
    if (failed)
        *failed = true;
    DbManager& db = DbManager::instance();
    const QString path = dbPath();
    DbConnectionGuard conn(serviceConnectionName(userCode_, serviceId_), path, serviceDbSchema(), false);
    if (!conn.ok()) {
        CVLOGQT_ERROR << "AnswerDao::workCopies: open db failed" << path << db.lastError();
        return out;
    }
    bool ok = false;
    const QList<QVariant> rows = db.query(
        conn.name(),
        QStringLiteral("SELECT question_id, sub_id, student_answer, answer_details FROM %1 WHERE student_code = ? "
                       "ORDER BY question_id")
            .arg(dynamicTable()),
        {bindText(studentCode)}, &ok);
    if (failed)
        *failed = !ok;
    for (const QVariant& r : rows) {
        const QVariantList row = r.toList();
        out << workCopyOf(row.value(0), row.value(1), row.value(2), row.value(3));
    }
    return out;
}

WorkCopy workCopyOf(const QVariant& questionId, const QVariant& subId, const QVariant& studentAnswer,
                    const QVariant& answerDetails) {
    WorkCopy w;
    w.questionId = questionId.toString();
    w.subId = subId.toString();
    w.studentAnswer = studentAnswer.toString();
    const QJsonDocument details = QJsonDocument::fromJson(answerDetails.toString().toUtf8());
    if (details.isObject()) w.answerDetails = details.object();
    return w;
}

QList<WorkCopy> AnswerDao::workCopiesOf(const QList<AnswerRowSeed>& rows) {
    QList<WorkCopy> out;
    out.reserve(rows.size());
    // The binds' columns: 1 question_id, 2 sub_id, 11 student_answer, 19 answer_details.
    for (const AnswerRowSeed& row : rows)
        out << workCopyOf(row.binds.value(1), row.binds.value(2), row.binds.value(11), row.binds.value(19));
    return out;
}

} // namespace cv_mivo

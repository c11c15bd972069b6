#include "console/db/paper_dao.h"

#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/db/db_binds.h"
#include "console/db/db_manager.h"
#include "console/db/db_scope_guards.h"
#include "console/db/service_db_schema.h"

#include <QVariantList>

#include <cmath>

namespace cv_mivo {

QString kTableStudentPaper() { return QStringLiteral("student_paper"); }
QString kTableAnswerStatic() { return QStringLiteral("answer_static"); }
QString kTablePaper() { return QStringLiteral("paper"); }
QString kTableStudentBase() { return QStringLiteral("student_base"); }
QString kTableServiceInfo() { return QStringLiteral("service_info"); }
QString kSqlListPapers() { return QStringLiteral("SELECT paper_id, title, score FROM %1"); }

PaperDao::PaperDao(const QString& userCode, const QString& serviceId)
    : connectionName_(serviceConnectionName(userCode, serviceId)),
      dbPath_(MivoPathCfg::instance().serviceDbPath(userCode, serviceId)) {}

QString PaperDao::latestSnapshot(const QString& studentCode) const {
    DbManager& db = DbManager::instance();
    DbConnectionGuard conn(connectionName_, dbPath_, serviceDbSchema(), false);
    failed_ = !conn.ok();
    if (failed_) {
        CVLOGQT_ERROR << "PaperDao::latestSnapshot registerConnection failed: " + db.lastError();
        return QString();
    }
    bool ok = false;
    const QList<QVariant> rows = db.query(
        connectionName_,
        QStringLiteral("SELECT paper FROM %1 WHERE student_code = ? ORDER BY update_secs DESC LIMIT 1").arg(kTableStudentPaper()),
        {bindText(studentCode)}, &ok);
    failed_ = !ok;
    const QVariant v = firstValue(rows);
    QByteArray bytes = v.toByteArray();
    if (bytes.isEmpty())
        bytes = v.toString().toUtf8();
    return QString::fromUtf8(bytes);
}

QList<PaperBrief> PaperDao::listPapers() const {
    QList<PaperBrief> out;
    DbManager& db = DbManager::instance();
    DbConnectionGuard conn(connectionName_, dbPath_, serviceDbSchema(), false);
    failed_ = !conn.ok();
    if (failed_) {
        CVLOGQT_ERROR << "PaperDao::listPapers registerConnection failed: " + db.lastError();
        return out;
    }
    bool ok = false;
    const QList<QVariant> rows = db.query(connectionName_, kSqlListPapers().arg(kTablePaper()), {}, &ok);
    failed_ = !ok;
    for (const QVariant& r : rows) {
        const QVariantList row = r.toList();
        if (row.size() < 3)
            continue;
        PaperBrief b;
        b.paperId = row.at(0).toString();
        b.title = row.at(1).toString();
        b.score = static_cast<int>(std::lround(row.at(2).toDouble()));
        out << b;
    }
    return out;
}

QStringList PaperDao::paperJsonList(const QString& paperId) const {
    QStringList out;
    DbManager& db = DbManager::instance();
    DbConnectionGuard conn(connectionName_, dbPath_, serviceDbSchema(), false);
    failed_ = !conn.ok();
    if (failed_) {
        CVLOGQT_ERROR << "PaperDao::paperJsonList registerConnection failed: " + db.lastError();
        return out;
    }
    bool ok = false;
    const QList<QVariant> rows =
        paperId.isEmpty()
            ? db.query(connectionName_, QStringLiteral("SELECT json_str FROM %1").arg(kTablePaper()), {}, &ok)
            : db.query(connectionName_, QStringLiteral("SELECT json_str FROM %1 WHERE paper_id = ?").arg(kTablePaper()),
                       {bindText(paperId)}, &ok);
    failed_ = !ok;
    for (const QVariant& r : rows) {
        const QString text = r.toList().value(0).toString();
        if (!text.isEmpty())
            out << text;
    }
    return out;
}

bool PaperDao::deleteSnapshot(const QString& connectionName, const QString& studentCode) const {
    DbManager& db = DbManager::instance();
    if (!db.execute(connectionName, QStringLiteral("DELETE FROM %1 WHERE student_code = ?").arg(kTableStudentPaper()),
                    {bindText(studentCode)})) {
        CVLOGQT_ERROR << "PaperDao::deleteSnapshot failed" << db.lastError();
        return false;
    }
    return true;
}

} // namespace cv_mivo

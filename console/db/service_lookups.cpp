#include "console/db/service_lookups.h"

#include "console/db/db_binds.h"
#include "console/db/db_manager.h"
#include "console/db/paper_dao.h"

#include <QVariantList>

namespace cv_mivo {

QString kTableClass() { return QStringLiteral("class"); }
QString kTableServiceConfig() { return QStringLiteral("service_config"); }
QString kKeySubQuestionList() { return QStringLiteral("subQuestionList"); }
QString kColPaperId() { return QStringLiteral("paper_id"); }
QString kColPaperTitle() { return QStringLiteral("paper_title"); }
QString kColTotalScore() { return QStringLiteral("total_score"); }
QString kColScore() { return QStringLiteral("score"); }
QString kColPaper() { return QStringLiteral("paper"); }
QString kColStudentCode() { return QStringLiteral("student_code"); }

namespace {

QVariantList firstRow(const QString& connectionName, const QString& sql, const QVariantList& binds = {}) {
    const QList<QVariant> rows = DbManager::instance().query(connectionName, sql, binds);
    return rows.isEmpty() ? QVariantList() : rows.first().toList();
}

} // namespace

bool loadServiceCloudInfo(const QString& connectionName, QString* otherInfo, QString* cloudClass) {
    if (otherInfo)
        otherInfo->clear();
    if (cloudClass)
        cloudClass->clear();
    const QList<QVariant> rows = DbManager::instance().query(
        connectionName,
        QStringLiteral("SELECT %1, %2 FROM %3 LIMIT 1")
            .arg(QStringLiteral("other_info"), QStringLiteral("cloud_class"), kTableServiceInfo()));
    if (rows.isEmpty())
        return false;
    const QVariantList row = rows.first().toList();
    if (otherInfo && row.size() > 0)
        *otherInfo = row.at(0).toString();
    if (cloudClass && row.size() > 1)
        *cloudClass = row.at(1).toString();
    return true;
}

bool loadStudentProfile(const QString& connectionName, const QString& studentCode, StudentProfile* out) {
    StudentProfile p;
    const QString sql =
        QStringLiteral("SELECT sb.%1, sb.%2, sb.%3, sb.%4, sb.%5, sb.%6, sb.%7, sb.%8, sb.%9, sb.%10, c.%2 FROM %11 sb "
                       "LEFT JOIN %12 c ON c.%4 = sb.%4 WHERE sb.%1 = ? LIMIT 1")
            .arg(kColStudentCode(), QStringLiteral("name"), QStringLiteral("sex"), QStringLiteral("class_id"),
                 QStringLiteral("class_name"), QStringLiteral("site_code"), QStringLiteral("site_name"),
                 QStringLiteral("tenant_id"), QStringLiteral("city_id"))
            .arg(QStringLiteral("area_id"), kTableStudentBase(), kTableClass());
    const QVariantList row = firstRow(connectionName, sql, {bindText(studentCode)});
    if (!row.isEmpty()) {
        p.found = true;
        p.studentCode = row.size() > 0 ? row.at(0).toString() : studentCode;
        p.name = row.value(1).toString();
        p.sex = row.value(2).toInt();
        p.classId = row.value(3).toString();
        p.siteCode = row.value(5).toString();
        p.siteName = row.value(6).toString();
        p.tenantId = row.value(7).toInt();
        p.cityId = row.value(8).toString();
        p.areaId = row.value(9).toString();
        const QString fromClass = row.value(10).toString();
        p.className = fromClass.isEmpty() ? row.value(4).toString() : fromClass;
    }
    if (out)
        *out = p;
    return true;
}

bool loadStudentPaperRow(const QString& connectionName, const QString& studentCode, StudentPaperRow* out) {
    StudentPaperRow r;
    const QString sql = QStringLiteral("SELECT %1, %2, %3, %4, %5 FROM %6 WHERE %7 = ? LIMIT 1")
                            .arg(kColPaperId(), kColPaperTitle(), kColTotalScore(), kColScore(), kColPaper(),
                                 kTableStudentPaper(), kColStudentCode());
    const QVariantList row = firstRow(connectionName, sql, {bindText(studentCode)});
    if (!row.isEmpty()) {
        r.found = true;
        r.paperId = row.value(0).toString();
        r.paperTitle = row.value(1).toString();
        r.totalScore = row.value(2).toDouble();
        r.score = row.value(3).toDouble();
        const QByteArray bytes = row.value(4).toByteArray();
        r.paper = bytes.isEmpty() ? row.value(4).toString() : QString::fromUtf8(bytes);
    }
    if (out)
        *out = r;
    return true;
}

bool loadStudentTimes(const QString& connectionName, const QString& studentCode, int32_t* durationSecs, bool* valid) {
    if (durationSecs)
        *durationSecs = 0;
    if (valid)
        *valid = false;
    const QString sql = QStringLiteral("SELECT %1, %2 FROM %3 WHERE %4 = ? LIMIT 1")
                            .arg(QStringLiteral("start_time"), QStringLiteral("end_time"),
                                 QStringLiteral("student_state"), kColStudentCode());
    const QVariantList row = firstRow(connectionName, sql, {bindText(studentCode)});
    if (row.size() >= 2) {
        const qint64 start = row.at(0).toLongLong();
        const qint64 end = row.at(1).toLongLong();
        if (start != 0 && end != 0) {
            if (valid)
                *valid = true;
            if (durationSecs)
                *durationSecs = static_cast<int32_t>(end - start);
        }
    }
    return true;
}

} // namespace cv_mivo

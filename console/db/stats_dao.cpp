#include "console/db/stats_dao.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/qt_utils.h"
#include "console/db/student_states.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace cv_mivo {

namespace {

constexpr int32_t kSubmitted = stored(ExamState::Submitted);

const QString kCountExamined = QStringLiteral(
    "SELECT COUNT(*) FROM student_paper sp JOIN student_state ss ON ss.student_code = sp.student_code "
    "WHERE ss.exam_state = ? AND sp.paper IS NOT NULL AND sp.paper <> ''");
const QString kPaperIdSet = QStringLiteral(
    "SELECT DISTINCT sp.paper_id FROM student_paper sp JOIN student_state ss ON ss.student_code = sp.student_code "
    "WHERE ss.exam_state = ? AND sp.paper IS NOT NULL AND sp.paper <> ''");
const QString kSubmittedPapers = QStringLiteral(
    "SELECT sp.student_code, sp.paper FROM student_paper sp JOIN student_state ss ON ss.student_code = "
    "sp.student_code WHERE ss.exam_state = ? AND sp.paper IS NOT NULL AND sp.paper <> '' AND sp.paper_id = ?");
const QString kRoster = QStringLiteral(
    "SELECT sb.student_code, sb.name, sb.class_id, sb.class_name, sb.sex, ss.exam_state, ss.start_time, "
    "ss.end_time FROM student_base sb LEFT JOIN student_state ss ON ss.student_code = sb.student_code");

bool scan(const char* what, const QString& conn, const QString& sql, const QVariantList& binds,
          const StatsDao::RowCallback& onRow, const QString& extra = QString()) {
    QString error;
    if (DbManager::instance().queryForwardOnly(conn, sql, binds, onRow, &error) == 0)
        return true;
    CVLOGQT_ERROR << QString::fromLatin1(what) << conn + extra << error;
    return false;
}

// The last row's first value, with `present` set when a row came; false when the statement
// failed (logged with `what`).
bool lastValue(const char* what, const QString& conn, const QString& sql, QVariant* value, bool* present) {
    *present = false;
    return scan(what, conn, sql, {}, [&](const QVariantList& row) {
        *present = true;
        *value = row.isEmpty() ? QVariant() : row.first();
        return true;
    });
}

} // namespace

QString StatsDao::analysisKey(const QString& questionId, const QString& subId) {
    return questionId + QChar(0x1F) + subId;
}

int32_t StatsDao::countExamined(const QString& conn) {
    bool came = false;
    int32_t count = 0;
    QString error;
    const int status = DbManager::instance().queryForwardOnly(conn, kCountExamined, {kSubmitted},
                                                              [&](const QVariantList& row) {
                                                                  came = true;
                                                                  count = row.isEmpty() ? 0 : row.first().toInt();
                                                                  return true;
                                                              },
                                                              &error);
    if (status != 0 || !came) {
        CVLOGQT_ERROR << "StatsDao::countExamined failed:" << conn << error;
        return -1;
    }
    return count;
}

bool StatsDao::paperIdSet(const QString& conn, const RowCallback& onRow) {
    return scan("StatsDao::paperIdSet failed:", conn, kPaperIdSet, {kSubmitted}, onRow);
}

bool StatsDao::forEachSubmittedPaper(const QString& conn, const QString& paperId, const RowCallback& onRow) {
    return scan("StatsDao::forEachSubmittedPaper failed:", conn, kSubmittedPapers, {kSubmitted, paperId}, onRow,
                QStringLiteral(" paperId=") + paperId);
}

bool StatsDao::loadRoster(const QString& conn, const RowCallback& onRow) {
    return scan("StatsDao::loadRoster failed:", conn, kRoster, {}, onRow);
}

bool StatsDao::loadClasses(const QString& conn, const RowCallback& onRow) {
    return scan("StatsDao::loadClasses failed:", conn, QStringLiteral("SELECT class_id, name FROM class"), {}, onRow);
}

QString StatsDao::loadServiceName(const QString& conn) {
    QVariant v;
    bool present = false;
    if (!lastValue("StatsDao::loadServiceName failed:", conn, QStringLiteral("SELECT name FROM service_info"), &v,
                   &present))
        return QString();
    const QString name = present ? v.toString() : QString();
    if (name.isEmpty())
        CVLOGQT_WARN << "StatsDao::loadServiceName: empty/no row" << conn;
    return name;
}

QString StatsDao::loadServiceOtherInfo(const QString& conn) {
    QVariant v;
    bool present = false;
    if (!lastValue("StatsDao::loadServiceOtherInfo failed:", conn, QStringLiteral("SELECT other_info FROM service_info"),
                   &v, &present))
        return QString();
    return present ? v.toString() : QString();
}

int32_t StatsDao::loadDurationSeconds(const QString& conn) {
    int32_t kept = 0;
    QString error;
    const int status = DbManager::instance().queryForwardOnly(
        conn, QStringLiteral("SELECT duration_seconds FROM service_config"), {},
        [&](const QVariantList& row) {
            if (!row.isEmpty() && !row.first().isNull())
                kept = row.first().toInt();
            return true;
        },
        &error);
    if (status != 0) {
        CVLOGQT_ERROR << "StatsDao::loadDurationSeconds failed:" << conn << error;
        return 0;
    }
    return kept > 0 ? kept : 0;
}

PassingScoreResult StatsDao::loadPassingScore(const QString& conn) {
    PassingScoreResult r;
    r.ok = true;
    QString error;
    const int status = DbManager::instance().queryForwardOnly(
        conn, QStringLiteral("SELECT passing_score FROM service_config"), {},
        [&](const QVariantList& row) {
            if (!row.isEmpty() && !row.first().isNull()) {
                r.hasValue = true;
                r.value = row.first().toDouble();
            }
            return true;
        },
        &error);
    if (status != 0) {
        CVLOGQT_ERROR << "StatsDao::loadPassingScore failed:" << conn << error;
        r.hasValue = false;
        r.ok = false;
    }
    return r;
}

QMap<QString, QString> StatsDao::loadQuestionAnalysis(const QString& conn) {
    QMap<QString, QString> map;
    const QString kSubs = QStringLiteral("subQuestionList");
    const QString kAnalysis = QStringLiteral("analysis");
    QString error;
    const int status = DbManager::instance().queryForwardOnly(
        conn, QStringLiteral("SELECT question_id, json_str FROM question"), {},
        [&](const QVariantList& row) {
            if (row.size() < 2)
                return true;
            const QString id = row.at(0).toString();
            if (id.isEmpty())
                return true;
            const QJsonDocument doc = QJsonDocument::fromJson(row.at(1).toString().toUtf8());
            if (!doc.isObject())
                return true;
            const QJsonObject q = doc.object();
            const QString a = q.value(kAnalysis).toString();
            if (!a.isEmpty())
                map.insert(id, a);
            QJsonArray subs = q.value(kSubs).toArray();
            if (subs.isEmpty())
                subs = q.value(QStringLiteral("body")).toObject().value(kSubs).toArray();
            for (const QJsonValue& v : subs) {
                const QJsonObject sub = v.toObject();
                const QString subId = cv_common_qt::CvNumber::toString(sub.value(QStringLiteral("id")));
                const QString subAnalysis = sub.value(kAnalysis).toString();
                if (!subId.isEmpty() && !subAnalysis.isEmpty())
                    map.insert(analysisKey(id, subId), subAnalysis);
            }
            return true;
        },
        &error);
    if (status != 0) {
        CVLOGQT_ERROR << "StatsDao::loadQuestionAnalysis failed:" << conn << error;
        return {};
    }
    return map;
}

} // namespace cv_mivo

#include "console/db/question_dao.h"

#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/db/db_binds.h"
#include "console/db/db_manager.h"
#include "console/db/db_scope_guards.h"
#include "console/db/service_db_schema.h"

#include <QHash>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QStringList>

namespace cv_mivo {

namespace {

const QString& table() {
    static const QString t = QStringLiteral("question");
    return t;
}

// A bank row (question_id, type, score, answer, json_str) as a Question with its body.
cv_paper::Question questionFromRow(const QVariantList& row) {
    if (row.size() < 5)
        return cv_paper::Question();
    const QString id = row.at(0).toString();
    const cv_paper::QuestionType type = static_cast<cv_paper::QuestionType>(row.at(1).toInt());
    const double score = row.at(2).toDouble();
    const QString answer = row.at(3).toString();

    const QJsonDocument doc = QJsonDocument::fromJson(row.at(4).toString().toUtf8());
    if (!doc.isObject()) {
        cv_paper::Question q;
        q.id = id;
        q.type = type;
        q.score = score;
        q.rightAnswer = answer;
        return q;
    }
    cv_paper::Question q = cv_paper::questionFromJson(doc.object());
    q.id = id;
    q.type = type;
    q.score = score;
    if (q.rightAnswer.isEmpty())
        q.rightAnswer = answer;
    return q;
}

// The questions built from bank rows, per service file and question id, each with the row it was
// built from: the same row asked for again gives a copy of the kept question (a body of its own,
// since the paper builder changes the bodies it is given) instead of parsing its JSON again.
struct BuiltQuestion {
    QVariantList row;
    cv_paper::Question question;
};

QMutex& builtMutex() {
    static QMutex mutex;
    return mutex;
}

QHash<QString, QHash<QString, BuiltQuestion>>& builtQuestions() {
    static QHash<QString, QHash<QString, BuiltQuestion>> built;
    return built;
}

cv_paper::Question questionOf(const QString& path, const QVariantList& row) {
    if (row.size() < 5)
        return cv_paper::Question();
    const QString id = row.at(0).toString();
    {
        QMutexLocker lock(&builtMutex());
        const auto file = builtQuestions().constFind(path);
        if (file != builtQuestions().constEnd()) {
            const auto found = file->constFind(id);
            if (found != file->constEnd() && found->row == row)
                return cv_paper::cloneQuestion(found->question);
        }
    }
    cv_paper::Question q = questionFromRow(row);
    QMutexLocker lock(&builtMutex());
    builtQuestions()[path].insert(id, BuiltQuestion{row, cv_paper::cloneQuestion(q)});
    return q;
}

} // namespace

QuestionDao::QuestionDao(const QString& userCode, const QString& serviceId)
    : userCode_(userCode), serviceId_(serviceId) {}

QString QuestionDao::connectionName() const {
    return serviceConnectionName(userCode_, serviceId_) + QStringLiteral("_q");
}

QString QuestionDao::dbPath() const { return MivoPathCfg::instance().serviceDbPath(userCode_, serviceId_); }

namespace {

// The rows of bank reads by statement and values, per service file.
QMutex& bankReadsMutex() {
    static QMutex mutex;
    return mutex;
}

QHash<QString, QHash<QString, QList<QVariant>>>& bankReads() {
    static QHash<QString, QHash<QString, QList<QVariant>>> reads;
    return reads;
}

} // namespace

QList<QVariant> QuestionDao::bankQuery(const QString& connection, const QString& sql, const QVariantList& binds,
                                       bool* ok) const {
    const QString path = dbPath();
    QString key = sql;
    for (const QVariant& b : binds) key += QChar(0x1f) + QString::number(b.userType()) + QChar(0x1e) + b.toString();
    {
        QMutexLocker lock(&bankReadsMutex());
        const auto file = bankReads().constFind(path);
        if (file != bankReads().constEnd()) {
            const auto rows = file->constFind(key);
            if (rows != file->constEnd()) {
                if (ok) *ok = true;
                return *rows;
            }
        }
    }
    bool readOk = false;
    const QList<QVariant> rows = DbManager::instance().query(connection, sql, binds, &readOk);
    if (readOk) {
        QMutexLocker lock(&bankReadsMutex());
        bankReads()[path].insert(key, rows);
    }
    if (ok) *ok = readOk;
    return rows;
}

QVector<cv_paper::Question> QuestionDao::fetchByStrategy(const QString& abilityId, const QString& knowledgeIds,
                                                         const QString& difficultyLevel,
                                                         cv_paper::QuestionType questionType) {
    QVector<cv_paper::Question> result;
    DbManager& db = DbManager::instance();
    const QString path = dbPath();
    DbConnectionGuard conn(connectionName(), path, serviceDbSchema(), false);
    if (!conn.ok()) {
        CVLOGQT_ERROR << "QuestionDao::fetchByStrategy: open db failed" << path << db.lastError();
        return result;
    }
    bool isNumber = false;
    const int level = difficultyLevel.toInt(&isNumber);
    const int idx = level - 1;
    if (!isNumber || idx < 0 || idx > 2) {
        CVLOGQT_WARN << "QuestionDao::fetchByStrategy: bad difficulty" << difficultyLevel;
        return result;
    }

    QString sql = QStringLiteral("SELECT question_id, type, score, answer, json_str FROM %1 WHERE type = ?").arg(table());
    QVariantList binds{static_cast<int>(questionType)};
    const QString ability = abilityId.trimmed();
    if (!ability.isEmpty()) {
        sql += QStringLiteral(" AND ability_level = ?");
        binds << ability;
    }
    sql += QStringLiteral(" AND difficulty_level = ?");
    binds << idx;

    QSet<QString> seen;
    auto addRows = [&](const QList<QVariant>& rows) {
        for (const QVariant& r : rows) {
            cv_paper::Question q = questionOf(path, r.toList());
            if (q.id.isEmpty() || seen.contains(q.id))
                continue;
            seen.insert(q.id);
            result.append(q);
        }
    };
    // A part made only of blanks is kept and asks for an empty knowledge id.
    const QStringList parts = knowledgeIds.trimmed().split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (parts.isEmpty()) {
        addRows(bankQuery(conn.name(), sql, binds));
    } else {
        const QString byKnowledge = sql + QStringLiteral(" AND knowledge_id = ?");
        for (const QString& part : parts)
            addRows(bankQuery(conn.name(), byKnowledge, QVariantList(binds) << bindText(part.trimmed())));
    }

    if (result.isEmpty())
        CVLOGQT_WARN << "QuestionDao::fetchByStrategy: 0 questions matched for strategy"
                     << QStringLiteral("questionType=%1").arg(static_cast<int>(questionType))
                     << QStringLiteral("abilityId=\"%1\"").arg(abilityId)
                     << QStringLiteral("knowledgeIds=\"%1\"").arg(knowledgeIds)
                     << QStringLiteral("difficulty=\"%1\"").arg(difficultyLevel)
                     << QStringLiteral("(diffIdx=%1)").arg(idx) << QStringLiteral("sql=[%1]").arg(sql);
    return result;
}

namespace {

// The bank rows read by id, per service file. A question is built anew from its row for every
// caller (the paper builder changes the bodies it is given).
QMutex& bankRowsMutex() {
    static QMutex mutex;
    return mutex;
}

QHash<QString, QHash<QString, QVariantList>>& bankRows() {
    static QHash<QString, QHash<QString, QVariantList>> rows;
    return rows;
}

} // namespace

void QuestionDao::forgetBank(const QString& userCode, const QString& serviceId) {
    const QString path = MivoPathCfg::instance().serviceDbPath(userCode, serviceId);
    {
        QMutexLocker lock(&bankRowsMutex());
        bankRows().remove(path);
    }
    {
        QMutexLocker lock(&builtMutex());
        builtQuestions().remove(path);
    }
    QMutexLocker lock(&bankReadsMutex());
    bankReads().remove(path);
}

cv_paper::Question QuestionDao::fetchById(const QString& questionId) {
    const QString path = dbPath();
    {
        QMutexLocker lock(&bankRowsMutex());
        const auto file = bankRows().constFind(path);
        if (file != bankRows().constEnd()) {
            const auto row = file->constFind(questionId);
            if (row != file->constEnd()) return questionOf(path, *row);
        }
    }
    DbManager& db = DbManager::instance();
    DbConnectionGuard conn(connectionName(), path, serviceDbSchema(), false);
    if (!conn.ok()) {
        CVLOGQT_ERROR << "QuestionDao::fetchById: open db failed" << path << db.lastError();
        return cv_paper::Question();
    }
    bool ok = false;
    const QList<QVariant> rows = db.query(
        conn.name(), QStringLiteral("SELECT question_id, type, score, answer, json_str FROM %1 WHERE question_id = ?").arg(table()),
        {bindText(questionId)}, &ok);
    if (rows.isEmpty())
        return cv_paper::Question();
    const QVariantList row = rows.first().toList();
    if (ok) {
        QMutexLocker lock(&bankRowsMutex());
        bankRows()[path].insert(questionId, row);
    }
    return questionOf(path, row);
}

QJsonObject QuestionDao::fetchOpRule(const QString& questionId, bool* dbError) {
    if (dbError)
        *dbError = false;
    if (questionId.isEmpty())
        return QJsonObject();
    DbManager& db = DbManager::instance();
    const QString path = dbPath();
    DbConnectionGuard conn(connectionName(), path, serviceDbSchema(), false);
    if (!conn.ok()) {
        CVLOGQT_ERROR << "QuestionDao::fetchOpRule: open db failed" << path << db.lastError();
        if (dbError)
            *dbError = true;
        return QJsonObject();
    }
    QString jsonStr;
    bool found = false;
    QString error;
    const int status = db.queryForwardOnly(
        conn.name(), QStringLiteral("SELECT json_str FROM %1 WHERE question_id = ?").arg(table()), {bindText(questionId)},
        [&](const QVariantList& row) {
            jsonStr = row.value(0).toString();
            found = true;
            return false;
        },
        &error);
    if (status == 1) {
        CVLOGQT_ERROR << "QuestionDao::fetchOpRule: query failed" << " questionId=" << questionId << " err=" << error;
        if (dbError)
            *dbError = true;
        return QJsonObject();
    }
    if (!found)
        return QJsonObject();

    const QJsonObject obj = QJsonDocument::fromJson(jsonStr.toUtf8()).object();
    const QJsonValue v = obj.value(QStringLiteral("wpsRuleString"));
    QJsonObject rule;
    if (v.isObject())
        rule = v.toObject();
    else if (v.isString())
        rule = QJsonDocument::fromJson(v.toString().toUtf8()).object();
    if (rule.isEmpty())
        return QJsonObject();
    if (!rule.contains(QStringLiteral("questionId")))
        rule.insert(QStringLiteral("questionId"), questionId);
    return rule;
}

} // namespace cv_mivo

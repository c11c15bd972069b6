#include "console/cloud/exam_population.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/qt_utils.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/cloud/platform_json.h"
#include "console/db/material_url_map.h"
#include "console/db/student_states.h"

#include <QDateTime>
#include <QSet>

namespace cv_mivo {

using cv_common_qt::CvNumber;

namespace {

int64_t nowLocalSecs() { return static_cast<int64_t>(QDateTime::currentSecsSinceEpoch()); }

QVariant nullText() { return QVariant(QVariant::String); }

QVariant int64Value(int64_t v) { return QVariant::fromValue<qlonglong>(v); }

// A present empty string must stay '' (a null QString would bind as NULL).
QString nonNull(const QString& s) { return s.isNull() ? QStringLiteral("") : s; }

QString insertSql(const char* table, const QStringList& columns) {
    QStringList marks;
    for (int i = 0; i < columns.size(); ++i) marks << QStringLiteral("?");
    return QStringLiteral("INSERT OR REPLACE INTO %1 (%2) VALUES (%3)")
        .arg(QLatin1String(table), columns.join(QStringLiteral(", ")), marks.join(QLatin1Char(',')));
}

// The 24 examInfo fields of other_info: stored name, source name.
const char* const kOtherInfoFields[][2] = {
    {"examId", "examId"},         {"examName", "name"},
    {"examType", "type"},         {"examTypeCaption", "typeCaption"},
    {"checkId", "checkId"},       {"planType", "planType"},
    {"paperId", "paperId"},       {"passScore", "passLine"},
    {"evalId", "evalId"},         {"cityCode", "cityId"},
    {"areaCode", "areaId"},       {"schoolCode", "siteCode"},
    {"cloudClassId", "cloudClassId"}, {"homeworkType", "homeworkType"},
    {"crossSubjectType", "crossSubjectType"}, {"semesterId", "semesterId"},
    {"semesterName", "semesterName"}, {"stageId", "stageId"},
    {"stageName", "stageName"},   {"gradeId", "gradeId"},
    {"subjectId", "subjectId"},   {"startTime", "startTime"},
    {"endTime", "endTime"},       {"status", "status"},
};

const char* const kClearedTables[] = {"answer_static", "answer_dynamic", "student_paper", "upload_task",
                                      "monitor_log",   "class",          "student_state", "student_base",
                                      "question",      "paper",          "service_config", "service_info"};

} // namespace

// ---- readings -----------------------------------------------------------------------------------

QString jsonText(const QJsonValue& v) { return v.isString() ? nonNull(v.toString()) : QString(); }

QString jsonNumberOrText(const QJsonValue& v) {
    if (v.isString()) return nonNull(v.toString());
    if (v.isDouble()) return CvNumber::toString(v);
    return QString();
}

QVariant textValue(const QJsonValue& v) {
    const QString s = jsonText(v);
    return s.isNull() ? nullText() : QVariant(s);
}

QVariant numberOrTextValue(const QJsonValue& v) {
    const QString s = jsonNumberOrText(v);
    return s.isNull() ? nullText() : QVariant(s);
}

int64_t jsonTimeSecs(const QJsonValue& v) {
    const QString s = jsonText(v);
    return s.isEmpty() ? 0 : cv_common_qt::textToEpochSecs(s);
}

bool jsonLooseBool(const QJsonValue& v) {
    if (v.isBool()) return v.toBool();
    if (v.isString()) {
        const QString t = v.toString().trimmed();
        if (t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) return true;
        if (t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) return false;
        return CvNumber::toInt(v) != 0;
    }
    if (v.isDouble()) return CvNumber::toInt(v) != 0;
    return false;   // null, absent, object, array: integer reading 0
}

int examDurationSeconds(const QJsonObject& examInfo) {
    const int64_t minute = CvNumber::toInt(examInfo.value(QStringLiteral("minute")));
    if (minute <= 0 || minute > 35791394) return 0;   // beyond that the seconds leave 32 bits
    return static_cast<int>(minute * 60);
}

// ---- writers ------------------------------------------------------------------------------------

bool clearServiceTables(DbManager& mgr, const QString& connection) {
    for (const char* table : kClearedTables) {
        if (!mgr.execute(connection, QStringLiteral("DELETE FROM %1").arg(QLatin1String(table)))) {
            CVLOGQT_ERROR << "SyncService: clear table failed:" << table;
            return false;
        }
    }
    return true;
}

QString buildOtherInfo(const QJsonObject& examInfo, const QString& paperTitle) {
    QJsonObject o;
    for (const auto& f : kOtherInfoFields) {
        const QJsonValue v = examInfo.value(QLatin1String(f[1]));
        o.insert(QLatin1String(f[0]), v.isUndefined() ? QJsonValue(QJsonValue::Null) : v);
    }
    o.insert(QStringLiteral("paperTitle"), paperTitle.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(paperTitle));
    return compactJsonText(o);
}

bool populateServiceInfo(DbManager& mgr, const QString& connection, const QString& serviceId,
                         const QJsonObject& examInfo, const QString& paperTitle, const QJsonValue& cloudClass) {
    const int64_t now = nowLocalSecs();
    QString name = jsonText(examInfo.value(QStringLiteral("name")));
    if (name.isEmpty()) name = QStringLiteral("exam service");
    const QString cloud = cloudClass.isObject() ? compactJsonText(cloudClass.toObject()) : QStringLiteral("{}");
    return mgr.execute(connection,
                       insertSql("service_info", {"id", "name", "description", "start_time", "end_time", "state",
                                                  "other_info", "cloud_class", "create_secs", "update_secs"}),
                       {serviceId, name, textValue(examInfo.value(QStringLiteral("info"))),
                        int64Value(jsonTimeSecs(examInfo.value(QStringLiteral("startTime")))),
                        int64Value(jsonTimeSecs(examInfo.value(QStringLiteral("endTime")))), 1,
                        buildOtherInfo(examInfo, paperTitle), cloud, int64Value(now), int64Value(now)});
}

bool populateServiceConfig(DbManager& mgr, const QString& connection, const QString& serviceId,
                           const QJsonObject& examInfo, int examFrom, int durationSeconds) {
    const int64_t now = nowLocalSecs();
    const QJsonValue passLine = examInfo.value(QStringLiteral("passLine"));
    const QVariant passing = passLine.isDouble() || passLine.isString() ? QVariant(CvNumber::toDouble(passLine))
                                                                        : QVariant(QVariant::Double);
    return mgr.execute(
        connection,
        insertSql("service_config", {"id", "exam_from", "plan_type", "paper_id", "type", "type_caption",
                                     "show_analysis", "show_result", "passing_score", "duration_seconds",
                                     "schema_version", "create_secs", "update_secs"}),
        {serviceId, examFrom, numberOrTextValue(examInfo.value(QStringLiteral("planType"))),
         numberOrTextValue(examInfo.value(QStringLiteral("paperId"))),
         numberOrTextValue(examInfo.value(QStringLiteral("type"))),
         textValue(examInfo.value(QStringLiteral("typeCaption"))),
         int64Value(CvNumber::toInt(examInfo.value(QStringLiteral("showAnalysis")))),
         int64Value(CvNumber::toInt(examInfo.value(QStringLiteral("showResult")))), passing, durationSeconds, 1,
         int64Value(now), int64Value(now)});
}

bool populateClasses(DbManager& mgr, const QString& connection, const QString& serviceId, const QJsonArray& classList,
                     QMap<QString, QString>* classNames, PopulateCounts* counts) {
    const QString sql = insertSql("class", {"class_id", "service_id", "name", "type", "state", "start_time",
                                            "end_time", "paper_ids"});
    QSet<QString> written;
    for (const QJsonValue& item : classList) {
        const QJsonObject c = item.toObject();
        const QString id = jsonNumberOrText(c.value(QStringLiteral("id")));
        if (id.isEmpty()) {
            ++counts->skippedClasses;
            continue;
        }
        const QString name = jsonText(c.value(QStringLiteral("name")));
        classNames->insert(id, name);
        // Null times take the column default 0.
        if (!mgr.execute(connection, sql,
                         {id, serviceId, name.isNull() ? nullText() : QVariant(name), QStringLiteral("1"),
                          QStringLiteral("1"), QVariant(QVariant::LongLong), QVariant(QVariant::LongLong), nullText()}))
            return false;
        if (!written.contains(id)) {
            written.insert(id);
            ++counts->classCount;
        }
    }
    return true;
}

bool populatePaper(DbManager& mgr, const QString& connection, const QString& paperId, const QString& paperText,
                   int* manualType) {
    const int64_t now = nowLocalSecs();
    QJsonObject p;
    parsePlatformJsonObject(paperText.toUtf8(), &p);   // not an object: every field read from {}
    if (manualType) *manualType = static_cast<int>(CvNumber::toInt(p.value(QStringLiteral("issuedType"))));
    return mgr.execute(connection,
                       insertSql("paper", {"paper_id", "title", "score", "total_time", "json_str", "tag_id",
                                           "tag_name", "create_secs", "update_secs"}),
                       {paperId, textValue(p.value(QStringLiteral("title"))),
                        CvNumber::toDouble(p.value(QStringLiteral("score"))),
                        int64Value(CvNumber::toInt(p.value(QStringLiteral("minute")))),
                        paperText.isNull() ? nullText() : QVariant(paperText),
                        numberOrTextValue(p.value(QStringLiteral("tagId"))),
                        textValue(p.value(QStringLiteral("tagName"))), int64Value(now), int64Value(now)});
}

bool updateManualType(DbManager& mgr, const QString& connection, const QString& serviceId, int manualType) {
    return mgr.execute(connection, QStringLiteral("UPDATE %1 SET manual_type = ? WHERE id = ?")
                                       .arg(QLatin1String("service_config")),
                       {manualType, serviceId});
}

bool populateQuestions(DbManager& mgr, const QString& connection, const QJsonArray& questionList,
                       const QMap<QString, QString>& mirroredTexts, PopulateCounts* counts) {
    const int64_t now = nowLocalSecs();
    const QString sql = insertSql("question", {"question_id", "type", "score", "answer", "ability_level",
                                               "knowledge_id", "difficulty_level", "json_str", "has_enz", "de_enz",
                                               "select_type", "create_secs", "update_secs"});
    QSet<QString> written;
    for (const QJsonValue& item : questionList) {
        const QJsonObject q = item.toObject();
        const QString id = jsonNumberOrText(q.value(QStringLiteral("id")));
        if (id.isEmpty()) {
            ++counts->skippedQuestions;
            continue;
        }
        if (written.contains(id)) continue;
        const QString text = mirroredTexts.contains(id) ? mirroredTexts.value(id) : compactJsonText(q);
        if (!mgr.execute(connection, sql,
                         {id, numberOrTextValue(q.value(QStringLiteral("type"))),
                          CvNumber::toDouble(q.value(QStringLiteral("score"))),
                          textValue(q.value(QStringLiteral("answer"))),
                          numberOrTextValue(q.value(QStringLiteral("abilityLevel"))),
                          numberOrTextValue(q.value(QStringLiteral("knowledgeId"))),
                          numberOrTextValue(q.value(QStringLiteral("difficultyLevel"))), nonNull(text),
                          jsonLooseBool(q.value(QStringLiteral("hasEnz"))) ? 1 : 0,
                          jsonLooseBool(q.value(QStringLiteral("deEnz"))) ? 1 : 0,
                          int64Value(CvNumber::toInt(q.value(QStringLiteral("selectType")))), int64Value(now),
                          int64Value(now)}))
            return false;
        written.insert(id);
        ++counts->questionCount;
    }
    return true;
}

bool populateStudents(DbManager& mgr, const QString& connection, const QJsonArray& students,
                      const QMap<QString, QString>& photoUrls, const QMap<QString, QString>& classNames,
                      int durationSeconds, PopulateCounts* counts) {
    const int64_t now = nowLocalSecs();
    const QString baseSql = insertSql("student_base", {"student_code", "student_id", "name", "sex", "password",
                                                       "photo", "class_id", "class_name", "site_code", "site_name",
                                                       "tenant_id", "city_id", "area_id", "create_secs",
                                                       "update_secs"});
    const QString stateSql = insertSql("student_state", {"student_code", "exam_state", "up_state", "re_state",
                                                         "remaining", "start_time", "end_time", "ip", "update_secs"});
    // Per written code, whether its (last) row names no synced class.
    QMap<QString, bool> withoutClass;
    for (const QJsonValue& item : students) {
        const QJsonObject s = item.toObject();
        const QString code = jsonNumberOrText(s.value(QStringLiteral("code")));
        if (code.isEmpty()) {
            ++counts->skippedStudents;
            continue;
        }
        const QString id = jsonNumberOrText(s.value(QStringLiteral("id")));
        const QString name = jsonText(s.value(QStringLiteral("name")));
        if (id.isEmpty()) {
            CVLOGQT_ERROR << "populateStudents: missing/empty server student id, skip row," << "code=" << code
                          << "name=" << name;
            ++counts->skippedStudents;
            continue;
        }
        if (!MivoPathCfg::isValidId(code)) {
            CVLOGQT_WARN << "populateStudents: invalid student code, skip, code=" << code;
            ++counts->skippedStudents;
            continue;
        }
        const bool submitted = CvNumber::toInt(s.value(QStringLiteral("status"))) == 2;
        const QString classId = jsonNumberOrText(s.value(QStringLiteral("classId")));
        const int64_t start = jsonTimeSecs(s.value(QStringLiteral("startTime")));
        const int64_t end = jsonTimeSecs(s.value(QStringLiteral("endTime")));
        const QString photo = photoUrls.value(code);
        const bool hasClass = !classId.isNull() && classNames.contains(classId);
        if (!mgr.execute(connection, baseSql,
                         {code, id, name.isNull() ? nullText() : QVariant(name),
                          int64Value(CvNumber::toInt(s.value(QStringLiteral("sex")))),
                          textValue(s.value(QStringLiteral("password"))),
                          photo.isNull() ? nullText() : QVariant(photo),
                          classId.isNull() ? nullText() : QVariant(classId),
                          hasClass ? QVariant(nonNull(classNames.value(classId))) : nullText(),
                          textValue(s.value(QStringLiteral("siteCode"))),
                          textValue(s.value(QStringLiteral("siteName"))),
                          int64Value(CvNumber::toInt(s.value(QStringLiteral("tenantId")))),
                          textValue(s.value(QStringLiteral("cityId"))), textValue(s.value(QStringLiteral("areaId"))),
                          int64Value(now), int64Value(now)}))
            return false;
        if (!mgr.execute(connection, stateSql,
                         {code, stored(submitted ? ExamState::Submitted : ExamState::NotStarted),
                          stored(submitted ? UpState::Uploaded : UpState::NotUploaded), stored(ReState::NoRetest),
                          submitted ? 0 : durationSeconds, int64Value(start), int64Value(end), nullText(),
                          int64Value(now)}))
            return false;
        if (!withoutClass.contains(code)) ++counts->studentCount;
        withoutClass.insert(code, !classId.isEmpty() && !hasClass);
    }
    for (bool missing : withoutClass) {
        if (missing) ++counts->studentsWithoutClass;
    }
    return true;
}

bool populateMaterialUrlMap(DbManager& mgr, const QString& connection, const MirroredMaterials& mirrored) {
    const int64_t now = nowLocalSecs();
    for (auto it = mirrored.constBegin(); it != mirrored.constEnd(); ++it) {
        if (!putMaterialUrlMapping(mgr, connection, it.key(), it.value(), now)) return false;
    }
    return true;
}

} // namespace cv_mivo

#include "console/service/parse_service.h"

#include "common/qt/cv_log_qt.h"
#include "console/db/service_lookups.h"
#include "console/paper/json_number.h"
#include "console/service/atomic_save.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>

#include <cmath>

namespace cv_mivo {

const char* const kKeyCorrectState = "correctState";
const char* const kKeyQuestionTypeCaption = "questionTypeCaption";

namespace {

constexpr int kParseCompositeType = 20;

QString key(const char* k) { return QLatin1String(k); }

// The string value of the key; any other value counts as the empty text.
QString stringOf(const QJsonObject& item, const char* k) {
    const QJsonValue v = item.value(key(k));
    return v.isString() ? v.toString() : QString();
}

int intOf(const QJsonObject& item, const char* k) { return cv_paper::json_number::toInt(item.value(key(k))); }
double numberOf(const QJsonObject& item, const char* k) {
    const QJsonValue v = item.value(key(k));
    return v.isUndefined() || v.isNull() ? 0.0 : cv_paper::json_number::toDouble(v);
}

int subTypeOf(const QJsonObject& sub) {
    const int type = intOf(sub, "type");
    return type != 0 ? type : intOf(sub, "subType");
}

bool isOperationType(int type) {
    switch (type) {
    case 21: case 22: case 23: case 31: case 32: case 33: case 41: case 42:
        return true;
    default:
        return (type >= 51 && type <= 60) || (type >= 99 && type <= 110);
    }
}

QJsonArray subQuestionsOf(const QJsonObject& q) {
    const QString subs = QStringLiteral("subQuestionList");
    const QJsonArray own = q.value(subs).toArray();
    return own.isEmpty() ? q.value(QStringLiteral("body")).toObject().value(subs).toArray() : own;
}

// The members both entry kinds share, from `item`.
void fillCommon(QJsonObject& entry, const QJsonObject& item, const QString& groupCaption) {
    entry.insert(QStringLiteral("questionTypeCaption"), ParseService::typeCaptionOf(item, groupCaption));
    entry.insert(QStringLiteral("difficultyLevel"), intOf(item, "difficultyLevel"));
    entry.insert(QStringLiteral("abilityLevel"), intOf(item, "abilityLevel"));
    entry.insert(QStringLiteral("fullScore"), numberOf(item, "score"));
    entry.insert(QStringLiteral("score"), numberOf(item, "studentScore"));
    entry.insert(QStringLiteral("isCorrect"), ParseService::isCorrectFor(item) ? 1 : 0);
    entry.insert(QStringLiteral("answerDurationSecs"), QJsonValue(QJsonValue::Null));
    entry.insert(QStringLiteral("knowledgeId"), ParseService::idValue(stringOf(item, "knowledgeId")));
    entry.insert(QStringLiteral("knowledgeName"), stringOf(item, "knowledgeIdCaption"));
}

QJsonObject defaultCloudClass() {
    QJsonObject o;
    for (const char* k : {"cloudClassId", "cloudClassName", "relationType", "relationTypeCaption", "literacyType",
                          "literacyCaption", "starLevel"})
        o.insert(key(k), QJsonValue(QJsonValue::Null));
    return o;
}

QJsonObject fail(QString& error, const char* text, const QString& studentCode) {
    error = QLatin1String(text);
    CVLOGQT_ERROR << "ParseService::build: " + error + " studentCode=" + studentCode;
    return QJsonObject();
}

} // namespace

bool ParseService::isCorrect(const QJsonObject& item) {
    if (intOf(item, kKeyCorrectState) == 1)
        return true;
    const double score = numberOf(item, "score");
    return score > 0 && std::fabs(numberOf(item, "studentScore") - score) < 1e-6;
}

bool ParseService::isOperationCorrect(const QJsonObject& item) {
    const QJsonArray list =
        item.value(QStringLiteral("answerDetails")).toObject().value(QStringLiteral("answerList")).toArray();
    if (list.isEmpty())
        return isCorrect(item);
    for (const QJsonValue& v : list) {
        const QJsonValue c = v.toObject().value(QStringLiteral("isCorrect"));
        const bool ok = (c.isBool() && c.toBool()) || (c.isDouble() && std::trunc(c.toDouble()) == 1.0);
        if (!ok)
            return false;
    }
    return true;
}

bool ParseService::isCorrectFor(const QJsonObject& item) {
    return isOperationType(intOf(item, "type")) ? isOperationCorrect(item) : isCorrect(item);
}

QJsonValue ParseService::idValue(const QString& text) {
    if (text.isEmpty())
        return QJsonValue(QJsonValue::Null);
    int digitsFrom = text.startsWith(QLatin1Char('-')) ? 1 : 0;
    bool allDigits = text.size() > digitsFrom;
    for (int i = digitsFrom; i < text.size() && allDigits; ++i)
        allDigits = text.at(i) >= QLatin1Char('0') && text.at(i) <= QLatin1Char('9');
    if (allDigits) {
        bool ok = false;
        const qint64 n = text.toLongLong(&ok, 10);
        if (ok)
            return QJsonValue(n);
    }
    return QJsonValue(text);
}

QString ParseService::typeCaptionOf(const QJsonObject& item, const QString& groupCaption) {
    const QString own = stringOf(item, kKeyQuestionTypeCaption);
    if (!own.isEmpty())
        return own;
    const QString typeCaption = stringOf(item, "typeCaption");
    return typeCaption.isEmpty() ? groupCaption : typeCaption;
}

bool ParseService::hasAnswer(const QJsonObject& item) {
    const QJsonValue v = item.value(QStringLiteral("studentAnswer"));
    if (v.isUndefined() || v.isNull())
        return false;
    if (v.isString())
        return !v.toString().trimmed().isEmpty();
    if (v.isArray())
        return !v.toArray().isEmpty();
    return true;
}

bool ParseService::parseObject(const QString& text, QJsonObject* out) {
    if (text.isEmpty())
        return false;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (!doc.isObject())
        return false;
    if (out)
        *out = doc.object();
    return true;
}

QJsonArray ParseService::questionsOf(const QJsonObject& paper) {
    QJsonArray out;
    const QJsonValue null(QJsonValue::Null);
    for (const QJsonValue& mv : paper.value(QStringLiteral("moduleList")).toArray()) {
        for (const QJsonValue& gv : mv.toObject().value(QStringLiteral("groupList")).toArray()) {
            const QJsonObject group = gv.toObject();
            const QString groupCaption = stringOf(group, kKeyQuestionTypeCaption);
            for (const QJsonValue& qv : group.value(QStringLiteral("questionList")).toArray()) {
                const QJsonObject q = qv.toObject();
                const int type = intOf(q, "type");
                const QJsonArray subs = type == kParseCompositeType ? subQuestionsOf(q) : QJsonArray();
                bool submitted = false;
                if (type == kParseCompositeType) {
                    for (const QJsonValue& s : subs)
                        submitted = submitted || hasAnswer(s.toObject());
                } else {
                    submitted = hasAnswer(q);
                }
                const QString qid = stringOf(q, "id");
                QJsonObject entry{{QStringLiteral("questionId"), idValue(qid)},
                                  {QStringLiteral("parentId"), null},
                                  {QStringLiteral("subQuestionId"), null},
                                  {QStringLiteral("questionType"), type},
                                  {QStringLiteral("subQuestionType"), null},
                                  {QStringLiteral("submitted"), submitted}};
                fillCommon(entry, q, groupCaption);
                out.append(entry);
                for (const QJsonValue& sv : subs) {
                    const QJsonObject sub = sv.toObject();
                    const QJsonValue subId = idValue(stringOf(sub, "id"));
                    const int subType = subTypeOf(sub);
                    QJsonObject subEntry{{QStringLiteral("questionId"), subId},
                                         {QStringLiteral("parentId"), idValue(qid)},
                                         {QStringLiteral("subQuestionId"), subId},
                                         {QStringLiteral("questionType"), subType},
                                         {QStringLiteral("subQuestionType"), subType},
                                         {QStringLiteral("submitted"), hasAnswer(sub)}};
                    fillCommon(subEntry, sub, groupCaption);
                    out.append(subEntry);
                }
            }
        }
    }
    return out;
}

QJsonObject ParseService::build(DbManager& db, const QString& connectionName, const QString& /*userCode*/,
                                const QString& /*serviceId*/, const QString& studentCode, QString& error) {
    (void)db;   // the lookups run on DbManager's named connection
    error.clear();
    QString otherInfo;
    QString cloudClassText;
    if (!loadServiceCloudInfo(connectionName, &otherInfo, &cloudClassText)) {
        error = QStringLiteral("service_info row missing");
        CVLOGQT_ERROR << "ParseService::build: " + error;
        return QJsonObject();
    }
    StudentProfile profile;
    loadStudentProfile(connectionName, studentCode, &profile);
    if (!profile.found)
        return fail(error, "student not found", studentCode);
    StudentPaperRow paperRow;
    loadStudentPaperRow(connectionName, studentCode, &paperRow);
    if (!paperRow.found)
        return fail(error, "student paper missing", studentCode);
    int32_t duration = 0;
    bool durationValid = false;
    loadStudentTimes(connectionName, studentCode, &duration, &durationValid);

    const QJsonValue null(QJsonValue::Null);
    QJsonObject examInfo;
    QJsonObject cloudClass;
    const QJsonObject student{{QStringLiteral("studentCode"), profile.studentCode},
                              {QStringLiteral("name"), profile.name},
                              {QStringLiteral("classId"), idValue(profile.classId)},
                              {QStringLiteral("className"), profile.className},
                              {QStringLiteral("sex"), profile.sex},
                              {QStringLiteral("sexCaption"), profile.sex == 1 ? QStringLiteral("女") : QStringLiteral("男")},
                              {QStringLiteral("schoolCode"), profile.siteCode},
                              {QStringLiteral("schoolName"), profile.siteName},
                              {QStringLiteral("tenantId"), profile.tenantId},
                              {QStringLiteral("cityCode"), profile.cityId},
                              {QStringLiteral("areaCode"), profile.areaId}};
    const QJsonObject result{{QStringLiteral("totalScore"), paperRow.totalScore},
                             {QStringLiteral("score"), paperRow.score},
                             {QStringLiteral("durationSecs"), durationValid ? QJsonValue(duration) : null}};
    QJsonObject paper;
    QJsonArray questions;
    if (parseObject(paperRow.paper, &paper))
        questions = questionsOf(paper);
    else
        CVLOGQT_WARN << "ParseService::build: paper json parse failed, studentCode=" + studentCode;

    return QJsonObject{{QStringLiteral("schemaVersion"), 1},
                       {QStringLiteral("examInfo"), parseObject(otherInfo, &examInfo) ? QJsonValue(examInfo) : null},
                       {QStringLiteral("student"), student},
                       {QStringLiteral("result"), result},
                       {QStringLiteral("questions"), questions},
                       {QStringLiteral("cloudClass"),
                        parseObject(cloudClassText, &cloudClass) ? cloudClass : defaultCloudClass()}};
}

bool ParseService::buildAndWriteEnz(DbManager& db, const QString& connectionName, const QString& userCode,
                                    const QString& serviceId, const QString& studentCode, const QString& path,
                                    QString& error) {
    error.clear();
    const QJsonObject parsed = build(db, connectionName, userCode, serviceId, studentCode, error);
    if (parsed.isEmpty()) {
        if (error.isEmpty())
            error = QStringLiteral("parse build failed");
        return false;
    }
    const QByteArray bytes = QJsonDocument(parsed).toJson(QJsonDocument::Compact);
    const QString folder = path.isEmpty() ? QString() : QFileInfo(path).absolutePath();
    if (folder.isEmpty() || !QDir().mkpath(folder)) {
        error = QStringLiteral("mkpath parsed dir failed");
        CVLOGQT_ERROR << "ParseService::buildAndWriteEnz: " + error + " dir=" + folder;
        return false;
    }
    QString detail;
    const SaveStep step = saveFileAtomic(path, bytes, &detail);
    if (step == SaveStep::Ok)
        return true;
    error = step == SaveStep::Open ? QStringLiteral("open parsed file failed") : QStringLiteral("write parsed file failed");
    CVLOGQT_ERROR << "ParseService::buildAndWriteEnz: " + error + " path=" + path << detail;
    return false;
}

} // namespace cv_mivo

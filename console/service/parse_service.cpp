#include "console/service/parse_service.h"

#include "common/bounded_json.h"
#include "common/qt/cv_log_qt.h"
#include "common/question_kinds.h"
#include "console/db/service_lookups.h"
#include "console/paper/json_number.h"
#include "console/service/atomic_save.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>

namespace cv_mivo {

const char* const kKeyCorrectState = "correctState";
const char* const kKeyQuestionTypeCaption = "questionTypeCaption";

namespace {

// The result is composed as a nlohmann document: its integers (ids above all) are written exactly,
// where a QJsonValue would pass them through a double.
using json = nlohmann::json;

json text(const QString& s) { return s.toStdString(); }

// Whole numbers as integers (written as Qt writes a whole double, without a fraction).
json number(double d) {
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9007199254740992.0)
        return static_cast<std::int64_t>(d);
    return d;
}

// null for the empty text, an exact integer for a whole decimal integer within 64 bits, else the text.
json idJson(const QString& s) {
    if (s.isEmpty())
        return nullptr;
    const int digitsFrom = s.startsWith(QLatin1Char('-')) ? 1 : 0;
    bool allDigits = s.size() > digitsFrom;
    for (int i = digitsFrom; i < s.size() && allDigits; ++i)
        allDigits = s.at(i) >= QLatin1Char('0') && s.at(i) <= QLatin1Char('9');
    if (allDigits) {
        bool ok = false;
        const qint64 n = s.toLongLong(&ok, 10);
        if (ok)
            return static_cast<std::int64_t>(n);
    }
    return text(s);
}

// A JSON object text (as stored beside the service) as a document; false when it is not one.
bool parseObjectJson(const QString& s, json* out) {
    if (s.isEmpty())
        return false;
    json doc = cv_common::parseBoundedJson(s.toStdString());
    if (doc.is_discarded() || !doc.is_object())
        return false;
    *out = std::move(doc);
    return true;
}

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

QJsonArray subQuestionsOf(const QJsonObject& q) {
    const QString subs = QStringLiteral("subQuestionList");
    const QJsonArray own = q.value(subs).toArray();
    return own.isEmpty() ? q.value(QStringLiteral("body")).toObject().value(subs).toArray() : own;
}

// The members both entry kinds share, from `item`.
void fillCommon(json& entry, const QJsonObject& item, const QString& groupCaption) {
    entry["questionTypeCaption"] = text(ParseService::typeCaptionOf(item, groupCaption));
    entry["difficultyLevel"] = intOf(item, "difficultyLevel");
    entry["abilityLevel"] = intOf(item, "abilityLevel");
    entry["fullScore"] = number(numberOf(item, "score"));
    entry["score"] = number(numberOf(item, "studentScore"));
    entry["isCorrect"] = ParseService::isCorrectFor(item) ? 1 : 0;
    entry["answerDurationSecs"] = nullptr;
    entry["knowledgeId"] = idJson(stringOf(item, "knowledgeId"));
    entry["knowledgeName"] = text(stringOf(item, "knowledgeIdCaption"));
}

json defaultCloudClass() {
    json o = json::object();
    for (const char* k : {"cloudClassId", "cloudClassName", "relationType", "relationTypeCaption", "literacyType",
                          "literacyCaption", "starLevel"})
        o[k] = nullptr;
    return o;
}

json questionEntries(const QJsonObject& paper) {
    json out = json::array();
    for (const QJsonValue& mv : paper.value(QStringLiteral("moduleList")).toArray()) {
        for (const QJsonValue& gv : mv.toObject().value(QStringLiteral("groupList")).toArray()) {
            const QJsonObject group = gv.toObject();
            const QString groupCaption = stringOf(group, kKeyQuestionTypeCaption);
            for (const QJsonValue& qv : group.value(QStringLiteral("questionList")).toArray()) {
                const QJsonObject q = qv.toObject();
                const int type = intOf(q, "type");
                const QJsonArray subs = type == cv_kind::Composite ? subQuestionsOf(q) : QJsonArray();
                bool submitted = false;
                if (type == cv_kind::Composite) {
                    for (const QJsonValue& s : subs)
                        submitted = submitted || ParseService::hasAnswer(s.toObject());
                } else {
                    submitted = ParseService::hasAnswer(q);
                }
                const QString qid = stringOf(q, "id");
                json entry{{"questionId", idJson(qid)}, {"parentId", nullptr},         {"subQuestionId", nullptr},
                           {"questionType", type},      {"subQuestionType", nullptr}, {"submitted", submitted}};
                fillCommon(entry, q, groupCaption);
                out.push_back(std::move(entry));
                for (const QJsonValue& sv : subs) {
                    const QJsonObject sub = sv.toObject();
                    const json subId = idJson(stringOf(sub, "id"));
                    const int subType = subTypeOf(sub);
                    json subEntry{{"questionId", subId},    {"parentId", idJson(qid)},
                                  {"subQuestionId", subId}, {"questionType", subType},
                                  {"subQuestionType", subType}, {"submitted", ParseService::hasAnswer(sub)}};
                    fillCommon(subEntry, sub, groupCaption);
                    out.push_back(std::move(subEntry));
                }
            }
        }
    }
    return out;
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
    return cv_kind::isOperationClass(intOf(item, "type")) ? isOperationCorrect(item) : isCorrect(item);
}

QJsonValue ParseService::idValue(const QString& text) {
    const json id = idJson(text);
    if (id.is_null())
        return QJsonValue(QJsonValue::Null);
    return id.is_string() ? QJsonValue(text) : QJsonValue(static_cast<qint64>(id.get<std::int64_t>()));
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

namespace {

// The parsed result as a document; a null document with `error` set on failure.
json buildDocument(const QString& connectionName, const QString& studentCode, QString& error) {
    error.clear();
    QString otherInfo;
    QString cloudClassText;
    if (!loadServiceCloudInfo(connectionName, &otherInfo, &cloudClassText)) {
        error = QStringLiteral("service_info row missing");
        CVLOGQT_ERROR << "ParseService::build: " + error;
        return nullptr;
    }
    StudentProfile profile;
    loadStudentProfile(connectionName, studentCode, &profile);
    if (!profile.found) {
        fail(error, "student not found", studentCode);
        return nullptr;
    }
    StudentPaperRow paperRow;
    loadStudentPaperRow(connectionName, studentCode, &paperRow);
    if (!paperRow.found) {
        fail(error, "student paper missing", studentCode);
        return nullptr;
    }
    int32_t duration = 0;
    bool durationValid = false;
    loadStudentTimes(connectionName, studentCode, &duration, &durationValid);

    const json student{{"studentCode", text(profile.studentCode)},
                       {"name", text(profile.name)},
                       {"classId", idJson(profile.classId)},
                       {"className", text(profile.className)},
                       {"sex", profile.sex},
                       {"sexCaption", profile.sex == 1 ? "女" : "男"},
                       {"schoolCode", text(profile.siteCode)},
                       {"schoolName", text(profile.siteName)},
                       {"tenantId", profile.tenantId},
                       {"cityCode", text(profile.cityId)},
                       {"areaCode", text(profile.areaId)}};
    const json result{{"totalScore", number(paperRow.totalScore)},
                      {"score", number(paperRow.score)},
                      {"durationSecs", durationValid ? json(duration) : json(nullptr)}};
    QJsonObject paper;
    json questions = json::array();
    if (ParseService::parseObject(paperRow.paper, &paper))
        questions = questionEntries(paper);
    else
        CVLOGQT_WARN << "ParseService::build: paper json parse failed, studentCode=" + studentCode;

    json examInfo;
    if (!parseObjectJson(otherInfo, &examInfo))
        examInfo = nullptr;
    // The exam's population stores "{}" for an exam without a cloud class.
    json cloudClass;
    if (!parseObjectJson(cloudClassText, &cloudClass) || cloudClass.empty())
        cloudClass = defaultCloudClass();
    return json{{"schemaVersion", 1},          {"examInfo", std::move(examInfo)},    {"student", student},
                {"result", result},            {"questions", std::move(questions)}, {"cloudClass", std::move(cloudClass)}};
}

QByteArray compactBytes(const json& doc) {
    return QByteArray::fromStdString(doc.dump(-1, ' ', false, json::error_handler_t::replace));
}

} // namespace

QJsonObject ParseService::build(DbManager& db, const QString& connectionName, const QString& /*userCode*/,
                                const QString& /*serviceId*/, const QString& studentCode, QString& error) {
    (void)db;   // the lookups run on DbManager's named connection
    const json doc = buildDocument(connectionName, studentCode, error);
    return doc.is_null() ? QJsonObject() : QJsonDocument::fromJson(compactBytes(doc)).object();
}

bool ParseService::buildAndWriteEnz(DbManager& db, const QString& connectionName, const QString& userCode,
                                    const QString& serviceId, const QString& studentCode, const QString& path,
                                    QString& error) {
    (void)db;
    (void)userCode;
    (void)serviceId;
    const json parsed = buildDocument(connectionName, studentCode, error);
    if (parsed.is_null()) {
        if (error.isEmpty())
            error = QStringLiteral("parse build failed");
        return false;
    }
    const QByteArray bytes = compactBytes(parsed);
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

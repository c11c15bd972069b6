#include "console/cloud/sync_service.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/msg_catalog.h"
#include "common/qt/qt_utils.h"
#include "common/question_kinds.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/app/config/server_config.h"
#include "console/cloud/exam_population.h"
#include "console/cloud/material_service.h"
#include "console/cloud/platform_json.h"
#include "console/cloud/svr_time_service.h"
#include "console/db/db_manager.h"
#include "console/db/db_scope_guards.h"
#include "console/db/material_url_map.h"
#include "console/db/service_db_schema.h"

#include <QJsonArray>
#include <QMap>

namespace cv_mivo {

using cv_common_qt::CvNumber;
using cv_common_qt::MsgCatalog;

namespace {

const char kMissingFields[] = "mivo.service.sync.missingFields";
constexpr int kExamDataTimeoutMs = 180000;
constexpr int kSyncRecordTimeoutMs = 15000;
constexpr int kExamStatusTimeoutMs = 20000;

#define SYNC_DATA CVLOGQT_DATA("server_api")

int kindValue(SyncFailureKind k) { return static_cast<int>(k); }

bool reportsSyncRecord(int examFrom) { return cv_kind::isExamKind(examFrom) && examFrom != cv_kind::ExamRetestable; }

// Releases the connection on every exit when this call registered it.
class RegisteredHere {
public:
    explicit RegisteredHere(const QString& name) : name_(name) {}
    ~RegisteredHere() {
        if (active_) DbManager::instance().releaseConnection(name_);
    }
    void arm() { active_ = true; }

private:
    QString name_;
    bool active_ = false;
};

} // namespace

QString keyedError(const QString& key, const QString& detail) {
    return detail.isEmpty() ? key : key + QStringLiteral(": ") + detail;
}

void describeServerFailure(const ServerApiResult& result, SyncFailureKind* kind, QString* error) {
    SyncFailureKind k = SyncFailureKind::NetworkFailed;
    QString text;
    const QString trimmed = result.error.trimmed();
    switch (result.errorKind) {
    case kApiErrorSessionMissing:
        k = SyncFailureKind::SessionMissing;
        text = QStringLiteral("mivo.service.sync.sessionMissing");
        break;
    case kApiErrorHttpStatus:
        k = SyncFailureKind::HttpStatusFailed;
        text = keyedError(QStringLiteral("mivo.service.sync.httpStatusFailed"), QString::number(result.httpStatus));
        break;
    case kApiErrorRejected:
        k = SyncFailureKind::ServerRejected;
        text = trimmed.isEmpty() ? QStringLiteral("mivo.common.serverNoReason")
                                 : keyedError(QStringLiteral("mivo.service.sync.serverRejected"), result.error);
        break;
    case kApiErrorEmptyReply:
    case kApiErrorNotJson:
        k = SyncFailureKind::BadResponse;
        text = QStringLiteral("mivo.service.sync.badResponse");
        break;
    default:   // transport failures, and every kind this table does not know
        k = SyncFailureKind::NetworkFailed;
        text = trimmed.isEmpty() ? QStringLiteral("mivo.service.sync.networkFailedNoDetail")
                                 : keyedError(QStringLiteral("mivo.service.sync.networkFailed"), result.error);
        break;
    }
    if (kind) *kind = k;
    if (error) *error = text;
}

QString summarizeSyncError(const QString& error) {
    const int cut = error.indexOf(QStringLiteral(": "));
    const QString key = cut >= 1 ? error.left(cut) : error;
    const QString detail = cut >= 1 ? error.mid(cut + 2) : QString();
    QString translated = MsgCatalog::translate(key);
    if (translated == key) return error.left(200);
    if (!detail.isEmpty()) {
        if (translated.contains(QStringLiteral("%1"))) {
            translated.replace(QStringLiteral("%1"), detail);
        } else {
            translated += QStringLiteral("：") + detail;
        }
    }
    return translated.left(200);
}

bool structuralPreCheck(const QJsonObject& document, QString* error) {
    QString detail;
    const QJsonValue examInfo = document.value(QStringLiteral("examInfo"));
    if (document.isEmpty()) {
        detail = QStringLiteral("data");
    } else if (!examInfo.isObject() || examInfo.toObject().isEmpty()) {
        detail = QStringLiteral("examInfo");
    } else if (!document.value(QStringLiteral("paper")).isObject()) {
        detail = QStringLiteral("paper");
    }
    if (detail.isEmpty()) return true;
    if (error) *error = keyedError(QLatin1String(kMissingFields), detail);
    return false;
}

SyncService& SyncService::instance() {
    static SyncService s;
    return s;
}

bool SyncService::fetchAndPopulate(const QString& userCode, const QString& serviceId, int examFrom, QString* errorOut) {
    QString scratch;
    QString& error = errorOut ? *errorOut : scratch;
    error.clear();
    SyncOutcome& o = outcome_;
    o.classCount = o.studentCount = o.questionCount = o.paperCount = 0;
    o.skippedStudents = o.skippedQuestions = o.skippedPapers = o.studentsWithoutClass = 0;
    o.emptyRoster = false;
    o.warnings.clear();
    o.failureKind = SyncFailureKind::None;

    if (!ServerConfig::instance().isConfigured()) {
        o.failureKind = SyncFailureKind::ServerNotConfigured;
        error = QStringLiteral("mivo.service.create.serverNotConfigured");
        SYNC_DATA << "SyncService::fetchAndPopulate:" << error << ", serviceId=" << serviceId;
        return false;
    }

    // The caller normally registered the service's general connection; it is used as it is.
    DbManager& db = DbManager::instance();
    const QString conn = serviceConnectionName(userCode, serviceId);
    RegisteredHere registration(conn);
    if (!db.isRegistered(conn)) {
        if (!db.registerConnection(conn, MivoPathCfg::instance().serviceDbPath(userCode, serviceId), serviceDbSchema(),
                                   false)) {
            error = QStringLiteral("open service db failed: ") + db.lastError();
            CVLOGQT_ERROR << "SyncService:" << error;
            return false;
        }
        registration.arm();
    }

    SYNC_DATA << "SyncService::fetchAndPopulate: fetching exam data serviceId=" << serviceId << "examFrom=" << examFrom;
    const ServerApiResult reply = ServerApiClient::instance().getExamData(serviceId, examFrom, kExamDataTimeoutMs);
    if (!reply.ok) {
        describeServerFailure(reply, &o.failureKind, &error);
        SYNC_DATA << "SyncService:" << error << QStringLiteral("(kind=%1)").arg(kindValue(o.failureKind));
        return false;
    }

    const QJsonObject& doc = reply.data;
    if (!structuralPreCheck(doc, &error)) {
        o.failureKind = SyncFailureKind::MissingFields;
        CVLOGQT_ERROR << "SyncService: structural pre-check failed," << error;
        return false;
    }
    const QJsonObject examInfo = doc.value(QStringLiteral("examInfo")).toObject();
    const QJsonObject paper = doc.value(QStringLiteral("paper")).toObject();
    const QJsonArray questionList = doc.value(QStringLiteral("questionList")).toArray();
    const QJsonArray classList = doc.value(QStringLiteral("classList")).toArray();
    const QJsonArray studentList = doc.value(QStringLiteral("studentList")).toArray();
    const QJsonArray checkStudentList = doc.value(QStringLiteral("checkStudentList")).toArray();
    o.examName = jsonText(examInfo.value(QStringLiteral("name")));
    const int duration = examDurationSeconds(examInfo);
    SYNC_DATA << "SyncService::fetchAndPopulate: server data pulled, serviceId=" << serviceId << "examFrom=" << examFrom
              << "examName=" << o.examName << "questions=" << questionList.size() << "classList=" << classList.size()
              << "studentList=" << studentList.size() << "checkStudentList=" << checkStudentList.size()
              << "hasPaper=" << doc.value(QStringLiteral("paper")).isObject()
              << "rawLen=" << compactJsonText(doc).toUtf8().size();

    // Mirror every material before the transaction: no network wait under the write lock.
    MirroredMaterials mirrored;
    QMap<QString, QString> questionTexts;
    for (const QJsonValue& item : questionList) {
        const QJsonObject q = item.toObject();
        const QString id = jsonNumberOrText(q.value(QStringLiteral("id")));
        // A repeated id is written once, from its first item: later items are not mirrored.
        if (id.isEmpty() || questionTexts.contains(id)) continue;
        QString text;
        if (!mirrorMaterialsInText(compactJsonText(q), userCode, serviceId, &text, &mirrored)) {
            o.failureKind = SyncFailureKind::LocalizeFailed;
            error = QStringLiteral("localize question failed: ") + id;
            CVLOGQT_ERROR << "SyncService:" << error;
            return false;
        }
        questionTexts.insert(id, text);
    }
    QMap<QString, QString> paperTexts;
    if (!paper.isEmpty()) {
        const QString id = jsonNumberOrText(paper.value(QStringLiteral("id")));
        if (id.isEmpty()) {
            o.skippedPapers = 1;
        } else {
            QString text;
            if (!mirrorMaterialsInText(compactJsonText(paper), userCode, serviceId, &text, &mirrored)) {
                o.failureKind = SyncFailureKind::LocalizeFailed;
                error = QStringLiteral("localize paper failed: ") + id;
                CVLOGQT_ERROR << "SyncService:" << error;
                return false;
            }
            paperTexts.insert(id, text);
        }
    }
    const QJsonArray& students = studentList.isEmpty() ? checkStudentList : studentList;
    QMap<QString, QString> photoUrls;
    for (const QJsonValue& item : students) {
        const QJsonObject s = item.toObject();
        const QString code = jsonNumberOrText(s.value(QStringLiteral("code")));
        if (code.isEmpty()) continue;
        const QString photo = jsonText(s.value(QStringLiteral("photo")));
        if (photo.isEmpty()) {
            photoUrls.insert(code, QString());
            continue;
        }
        const QString local = mirrorMaterialUrl(photo, userCode, serviceId);
        if (local.isEmpty()) {
            o.failureKind = SyncFailureKind::LocalizeFailed;
            error = QStringLiteral("localize photo failed: ") + code;
            CVLOGQT_ERROR << "SyncService:" << error;
            return false;
        }
        photoUrls.insert(code, local);
        mirrored.insert(local, photo);
    }

    PopulateCounts counts;
    bool ok = false;
    {
        DbTransactionGuard tx(conn, db);
        if (!tx.active()) {
            o.failureKind = SyncFailureKind::DatabaseFailed;
            error = QStringLiteral("beginTransaction failed: ") + db.lastError();
            CVLOGQT_ERROR << "SyncService:" << error;
        } else {
            const QString paperIdOfExam = jsonNumberOrText(examInfo.value(QStringLiteral("paperId")));
            QMap<QString, QString> classNames;
            bool written = ensureMaterialUrlMapTable(db, conn) && clearServiceTables(db, conn) &&
                           populateServiceInfo(db, conn, serviceId, examInfo,
                                               jsonText(paper.value(QStringLiteral("title"))),
                                               doc.value(QStringLiteral("cloudClass"))) &&
                           populateServiceConfig(db, conn, serviceId, examInfo, examFrom, duration) &&
                           populateClasses(db, conn, serviceId, classList, &classNames, &counts);
            int manualType = 0;
            for (auto it = paperTexts.constBegin(); written && it != paperTexts.constEnd(); ++it) {
                int issued = 0;
                written = populatePaper(db, conn, it.key(), it.value(), &issued);
                if (!written) break;
                if (counts.paperCount == 0 || it.key() == paperIdOfExam) manualType = issued;
                ++counts.paperCount;
            }
            written = written && updateManualType(db, conn, serviceId, manualType) &&
                      populateQuestions(db, conn, questionList, questionTexts, &counts) &&
                      populateStudents(db, conn, students, photoUrls, classNames, duration, &counts) &&
                      populateMaterialUrlMap(db, conn, mirrored);
            if (written) {
                if (counts.paperCount == 0) {
                    o.failureKind = SyncFailureKind::MissingFields;
                    error = keyedError(QLatin1String(kMissingFields), QStringLiteral("paper"));
                } else if (counts.questionCount == 0) {
                    o.failureKind = SyncFailureKind::MissingFields;
                    error = keyedError(QLatin1String(kMissingFields), QStringLiteral("questionList"));
                } else {
                    ok = tx.commit();
                }
            }
            if (!ok && error.isEmpty()) {
                o.failureKind = SyncFailureKind::DatabaseFailed;
                error = QStringLiteral("populate failed: ") + db.lastError();
            }
        }
        // Leaving the scope rolls back whatever was not committed.
    }
    o.classCount = counts.classCount;
    o.studentCount = counts.studentCount;
    o.questionCount = counts.questionCount;
    o.paperCount = counts.paperCount;
    o.skippedStudents = counts.skippedStudents;
    o.skippedQuestions = counts.skippedQuestions;
    o.studentsWithoutClass = counts.studentsWithoutClass;

    if (!ok) {
        CVLOGQT_ERROR << "SyncService: populate failed, rolled back, serviceId=" << serviceId << "err=" << error
                      << "kind=" << kindValue(o.failureKind);
        return false;
    }

    if (o.studentCount == 0) {
        o.emptyRoster = true;
        o.warnings << QStringLiteral("mivo.service.sync.emptyRoster");
    }
    if (o.skippedStudents > 0 || o.skippedQuestions > 0 || o.skippedPapers != 0)
        o.warnings << QStringLiteral("mivo.service.sync.partialRows");
    CVLOGQT_INFO << "SyncService: fetch done, serviceId=" << serviceId << "examName=" << o.examName
                 << "classes=" << o.classCount << "students=" << o.studentCount << "questions=" << o.questionCount
                 << "papers=" << o.paperCount << "materials=" << mirrored.size();
    if (!o.warnings.isEmpty() || counts.skippedClasses > 0 || o.studentsWithoutClass > 0) {
        CVLOGQT_WARN << "SyncService: fetch warnings, serviceId=" << serviceId
                     << "warnings=" << o.warnings.join(QLatin1Char(',')) << "skippedStudents=" << o.skippedStudents
                     << "skippedQuestions=" << o.skippedQuestions << "skippedPapers=" << o.skippedPapers
                     << "skippedClasses=" << counts.skippedClasses << "studentsWithoutClass=" << o.studentsWithoutClass;
    }

    // The summary is rebuilt only after a commit; after a failure it keeps the previous values.
    QStringList names;
    for (const QJsonValue& item : classList) {
        const QJsonObject c = item.toObject();
        const QString name = jsonText(c.value(QStringLiteral("name")));
        if (!jsonNumberOrText(c.value(QStringLiteral("id"))).isEmpty() && !name.isEmpty()) names << name;
    }
    o.classNames = names.join(QLatin1Char(','));
    o.showAnalysis = static_cast<int>(CvNumber::toInt(examInfo.value(QStringLiteral("showAnalysis"))));
    o.showResult = static_cast<int>(CvNumber::toInt(examInfo.value(QStringLiteral("showResult"))));
    const QJsonValue passLine = examInfo.value(QStringLiteral("passLine"));
    o.hasPassingScore = passLine.isDouble() || passLine.isString();
    o.passingScore = o.hasPassingScore ? CvNumber::toDouble(passLine) : 0;
    const QString paperIdOfExam = jsonNumberOrText(examInfo.value(QStringLiteral("paperId")));
    const QString totalText = paperTexts.contains(paperIdOfExam) ? paperTexts.value(paperIdOfExam)
                                                                 : (paperTexts.isEmpty() ? QString() : paperTexts.first());
    QJsonObject totalPaper;
    parsePlatformJsonObject(totalText.toUtf8(), &totalPaper);
    const QJsonValue score = totalPaper.value(QStringLiteral("score"));
    o.hasTotalScore = score.isDouble() || score.isString();
    o.totalScore = o.hasTotalScore ? CvNumber::toDouble(score) : 0;
    return true;
}

bool SyncService::syncExam(const QString& userCode, const QString& serviceId, int examFrom, QString* errorOut) {
    QString scratch;
    QString& error = errorOut ? *errorOut : scratch;
    const int64_t start = SvrTimeService::instance().nowSecs();
    const bool ok = fetchAndPopulate(userCode, serviceId, examFrom, &error);
    if (!ServerConfig::instance().isConfigured()) return ok;
    const int64_t end = SvrTimeService::instance().nowSecs();
    const QString startText = cv_common_qt::epochSecsToText(start);
    const QString endText = cv_common_qt::epochSecsToText(end);
    ServerApiClient& api = ServerApiClient::instance();

    if (reportsSyncRecord(examFrom)) {
        const QString info =
            ok ? MsgCatalog::translate(QStringLiteral("mivo.service.create.syncRecordInfoOk"))
                     .arg(QString::number(outcome_.classCount), QString::number(outcome_.studentCount),
                          QString::number(outcome_.questionCount))
               : MsgCatalog::translate(QStringLiteral("mivo.service.create.syncRecordInfoFailed"))
                     .arg(summarizeSyncError(error));
        const int status = ok ? 3 : 2;
        const ServerApiResult r = api.saveSyncRecord(serviceId, info, startText, endText, status, kSyncRecordTimeoutMs);
        if (!r.ok) {
            CVLOGQT_WARN << "SyncService: saveSyncRecord failed (ignored)," << "serviceId=" << serviceId
                         << "status=" << status << "msg=" << r.error;
        }
    } else if (ok) {
        const ServerApiResult r = api.saveTeacherSyncRecord(serviceId, startText, endText, kSyncRecordTimeoutMs);
        if (!r.ok) {
            SyncFailureKind kind = SyncFailureKind::None;
            QString text;
            describeServerFailure(r, &kind, &text);
            CVLOGQT_WARN << "SyncService: saveTeacherSyncRecord failed (ignored, sync data kept),"
                         << "serviceId=" << serviceId << "kind=" << kindValue(kind) << "msg=" << text;
        }
        (void)api.updateExamStatus(serviceId, QStringLiteral("4"), kExamStatusTimeoutMs);
    }
    return ok;
}

} // namespace cv_mivo

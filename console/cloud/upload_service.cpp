#include "console/cloud/upload_service.h"

#include "common/cv_encrypt.h"
#include "common/key_store.h"
#include "common/qt/cv_log_qt.h"
#include "common/qt/qt_utils.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/app/config/server_config.h"
#include "console/cloud/cloud_keys.h"
#include "console/cloud/cloud_service.h"
#include "console/cloud/server_api_client.h"
#include "console/cloud/svr_time_service.h"
#include "console/db/answer_dao.h"
#include "console/db/db_binds.h"
#include "console/db/db_scope_guards.h"
#include "console/db/material_url_map.h"
#include "console/db/service_db_schema.h"
#include "console/db/service_lookups.h"
#include "console/db/student_state_dao.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>

#include <algorithm>
#include <limits>

namespace cv_mivo {

const char* uploadFailureClassName(UploadFailureClass failureClass) {
    switch (failureClass) {
    case UploadFailureClass::None: return "none";
    case UploadFailureClass::Unreachable: return "unreachable";
    case UploadFailureClass::Transient: return "transient";
    case UploadFailureClass::Permanent: return "permanent";
    }
    return "unknown";
}

namespace {

// Operation question types whose answers are documents: 20 to 23 and the office operations 31
// to 33.
const int kDocTypes[] = {20, 21, 22, 23, 31, 32, 33};

QString textOf(const QVariantList& row, int i) {
    return i < row.size() ? row.at(i).toString() : QString();
}

int64_t int64Of(const QVariantList& row, int i) {
    return i < row.size() ? row.at(i).toLongLong() : 0;
}

double doubleOf(const QVariantList& row, int i) {
    return i < row.size() ? row.at(i).toDouble() : 0.0;
}

QByteArray documentKey() {
    const std::vector<uint8_t> key = cv_common::KeyStore::instance().documentKey();
    return QByteArray(reinterpret_cast<const char*>(key.data()), static_cast<int>(key.size()));
}

// Whether a file is older (by whole seconds of its modification time) than `updateSecs`.
bool olderThan(const QString& path, int64_t updateSecs) {
    if (updateSecs <= 0)
        return false;
    return QFileInfo(path).lastModified().toSecsSinceEpoch() < updateSecs;
}

QString numberText(double v) {
    return QString::asprintf("%g", v);
}

double sumStudentScores(const QJsonArray& list) {
    double sum = 0;
    for (const QJsonValue& v : list)
        sum += v.toObject().value(QStringLiteral("studentScore")).toDouble();
    return sum;
}

bool isInt32Text(const QString& text) {
    if (text.isEmpty())
        return false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (!(c.isDigit() && c.unicode() < 128) && !(i == 0 && c == QLatin1Char('-') && text.size() > 1))
            return false;
    }
    bool ok = false;
    const qlonglong v = text.toLongLong(&ok);
    return ok && v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

} // namespace

UploadService& UploadService::instance() {
    static UploadService s;
    return s;
}

void UploadService::setHooks(UploadHooks hooks) {
    QMutexLocker lock(&mutex_);
    hooks_ = std::move(hooks);
}

UploadHooks UploadService::hooks() const {
    QMutexLocker lock(&mutex_);
    return hooks_;
}

void UploadService::setTestDouble(TestDouble testDouble) {
    QMutexLocker lock(&mutex_);
    testDouble_ = std::move(testDouble);
}

void UploadService::setCloudPutForTests(CloudPut put) {
    QMutexLocker lock(&mutex_);
    cloudPut_ = std::move(put);
}

// Pure helpers --------------------------------------------------------------------------------

QString UploadService::buildModuleScoreInfo(const QJsonObject& paper) {
    const QJsonArray modules = paper.value(QStringLiteral("moduleList")).toArray();
    if (modules.size() < 2)
        return QString();
    QJsonArray list;
    for (const QJsonValue& mv : modules) {
        const QJsonObject module = mv.toObject();
        double total = 0;
        double student = 0;
        for (const QJsonValue& gv : module.value(QStringLiteral("groupList")).toArray()) {
            for (const QJsonValue& qv : gv.toObject().value(QStringLiteral("questionList")).toArray()) {
                const QJsonObject q = qv.toObject();
                total += q.value(QStringLiteral("score")).toDouble();
                if (q.value(QStringLiteral("type")).toInt() == 20) {
                    const QJsonArray subs = q.contains(QStringLiteral("subQuestionList"))
                                                ? q.value(QStringLiteral("subQuestionList")).toArray()
                                                : q.value(QStringLiteral("body"))
                                                      .toObject()
                                                      .value(QStringLiteral("subQuestionList"))
                                                      .toArray();
                    student += sumStudentScores(subs);
                } else {
                    student += q.value(QStringLiteral("studentScore")).toDouble();
                }
            }
        }
        const QString title = module.value(QStringLiteral("title")).toString();
        QJsonObject entry;
        entry.insert(QStringLiteral("id"), title);
        entry.insert(QStringLiteral("title"), title);
        entry.insert(QStringLiteral("totalScore"), numberText(total));
        entry.insert(QStringLiteral("studentScore"), numberText(student));
        list.append(entry);
    }
    QJsonObject out;
    out.insert(QStringLiteral("list"), list);
    return QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Compact));
}

QString UploadService::checkNumericIds(const QString& serviceId, const QString& studentId, const QString& paperId,
                                       const QString& classId) {
    if (!isInt32Text(serviceId))
        return QStringLiteral("serviceId=") + serviceId;
    if (!isInt32Text(studentId))
        return QStringLiteral("studentId=") + studentId;
    if (!isInt32Text(paperId))
        return QStringLiteral("paperId=") + paperId;
    if (!classId.isEmpty() && !isInt32Text(classId))
        return QStringLiteral("classId=") + classId;
    return QString();
}

int64_t UploadService::useTimeOf(int64_t startSecs, int64_t endSecs, int64_t nowSecs) {
    if (startSecs <= 0)
        return 0;
    const int64_t end = endSecs > 0 ? endSecs : nowSecs;
    return std::max<int64_t>(0, end - startSecs);
}

QJsonObject UploadService::buildSubmitRecord(const SubmitRecordValues& v) {
    auto timeText = [](int64_t secs) { return secs > 0 ? cv_common_qt::epochSecsToText(secs) : QString(); };
    QJsonObject r;
    r.insert(QStringLiteral("examId"), v.serviceId.toInt());
    r.insert(QStringLiteral("studentId"), v.studentId.toInt());
    r.insert(QStringLiteral("studentCode"), v.studentCode);
    r.insert(QStringLiteral("studentName"), v.studentName);
    r.insert(QStringLiteral("markState"), 0);
    r.insert(QStringLiteral("classId"), v.classId.isEmpty() ? 0 : v.classId.toInt());
    r.insert(QStringLiteral("teacherId"), v.teacherId);
    r.insert(QStringLiteral("paperId"), v.paperId.toInt());
    r.insert(QStringLiteral("paperTitle"), v.paperTitle);
    r.insert(QStringLiteral("totalScore"), v.totalScore);
    r.insert(QStringLiteral("score"), v.score);
    r.insert(QStringLiteral("startTime"), timeText(v.startSecs));
    r.insert(QStringLiteral("submitTime"), timeText(v.endSecs));
    r.insert(QStringLiteral("useTime"), static_cast<qint64>(v.useTime));
    r.insert(QStringLiteral("ip"), v.ip);
    if (!v.markQuestionId.isEmpty())
        r.insert(QStringLiteral("markQuestionId"), v.markQuestionId);
    r.insert(QStringLiteral("commitUrl"), v.commitUrl);
    r.insert(QStringLiteral("parsedUrl"), v.parsedUrl);
    if (!v.moduleScoreInfo.isEmpty())
        r.insert(QStringLiteral("moduleScoreInfo"), v.moduleScoreInfo);
    return r;
}

QString UploadService::encodeSubmitForm(const QJsonObject& record) {
    QJsonObject wrapper;
    wrapper.insert(QStringLiteral("list"), QJsonArray{record});
    const QByteArray bytes = QJsonDocument(wrapper).toJson(QJsonDocument::Compact);
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding));
}

// Cloud -----------------------------------------------------------------------------------------

QString UploadService::putToCloud(const QString& localPath, const QString& objectKey, int64_t secs, bool* reached) {
    bool answered = false;
    CloudPut put;
    {
        QMutexLocker lock(&mutex_);
        put = cloudPut_;
    }
    QString url;
    if (put) {
        url = put(localPath, objectKey, secs, &answered);
    } else {
        cv_cloud::CloudService& cloud = cv_cloud::CloudService::instance();
        if (!cloud.isInitialized()) {
            CVLOGQT_DATA("upload") << "UploadService: cloud not initialized, skip upload:" << objectKey;
        } else {
            const cv_cloud::CloudUploadResult r = cloud.upload(localPath, objectKey, secs, kCloudTimeoutMs);
            answered = r.reached;
            if (r.ok)
                url = r.url;
            else
                CVLOGQT_DATA("upload") << "UploadService: cloud upload failed:" << r.error << "key=" << objectKey;
        }
    }
    if (reached)
        *reached = answered;
    return url;
}

bool UploadService::enzReferencesLocalUrl(const QString& connectionName, const QString& containerPath) {
    QFile f(containerPath);
    if (!f.open(QIODevice::ReadOnly))
        return true;
    const QByteArray blob = f.readAll();
    f.close();
    if (blob.isEmpty())
        return true;
    QByteArray plain;
    if (!cv_common::CvEncrypt::decryptGcmBytes(blob, documentKey(), plain))
        return true;
    const QString text = QString::fromUtf8(plain);
    const QList<QVariant> rows = DbManager::instance().query(
        connectionName, QStringLiteral("SELECT local_url FROM material_url_map WHERE local_url != ''"));
    for (const QVariant& row : rows) {
        const QString local = row.toList().value(0).toString();
        if (!local.isEmpty() && text.contains(local, Qt::CaseSensitive))
            return true;
    }
    return false;
}

// Operation documents ------------------------------------------------------------------------

bool UploadService::uploadOperationDocs(const ServicePlace& place, const QString& studentCode, int64_t secs,
                                        bool* changed, QString* error, bool* unreachable) {
    DbManager& db = DbManager::instance();
    const QString& connectionName = place.connectionName;
    const QString& userCode = place.userCode;
    const QString& serviceId = place.serviceId;
    if (changed)
        *changed = false;
    if (unreachable)
        *unreachable = false;
    QVariantList binds{bindText(studentCode), 1};
    QString placeholders;
    for (int t : kDocTypes) {
        placeholders += placeholders.isEmpty() ? QStringLiteral("?") : QStringLiteral(",?");
        binds << t;
    }
    for (int t : kDocTypes)
        binds << t;
    const QString sql = QStringLiteral("SELECT question_id, sub_id, material_attach FROM %1 WHERE student_code = ? AND "
                                       "material_attach != '' AND up_cloud_state != ? AND (question_type IN (%2) OR "
                                       "sub_type IN (%2))")
                            .arg(QLatin1String("answer_static"), placeholders);
    const QList<QVariant> rows = db.query(connectionName, sql, binds);
    ensureMaterialUrlMapTable(db, connectionName);

    const QString& urlDir = place.materialsDir;
    int failed = 0;
    int permanent = 0;
    int unanswered = 0;
    for (const QVariant& rv : rows) {
        const QVariantList row = rv.toList();
        const QString questionId = textOf(row, 0);
        if (row.size() < 3 || questionId.isEmpty()) {
            CVLOGQT_ERROR << "UploadService: operation doc row malformed/incomplete, cols=" << row.size()
                          << " questionId=" << questionId << " studentCode=" << studentCode;
            ++failed;
            ++permanent;
            continue;
        }
        const QString subId = textOf(row, 1);
        const QString localUrl = textOf(row, 2);
        const QString fileName = localUrl.section(QLatin1Char('/'), -1);
        // The name must stay inside the URL-file folder: nothing else is ever read.
        if (fileName.isEmpty() || !CloudKeys::isSafeFileName(fileName)) {
            CVLOGQT_ERROR << "UploadService: operation doc local url has no file name, " << "question=" << questionId
                          << " localUrl=" << localUrl;
            ++failed;
            ++permanent;
            continue;
        }
        if (urlDir.isEmpty()) {
            CVLOGQT_ERROR << "UploadService: urlfile dir invalid, serviceId=" << serviceId << " question=" << questionId;
            ++failed;
            ++permanent;
            continue;
        }
        const QString localPath = urlDir + QLatin1Char('/') + fileName;
        if (!QFileInfo(localPath).isFile()) {
            CVLOGQT_ERROR << "UploadService: operation doc missing locally, " << "question=" << questionId
                          << " file=" << localPath;
            ++failed;
            ++permanent;
            continue;
        }
        const QString key = CloudKeys::objectKey(QStringLiteral("doc"), userCode, serviceId, fileName, secs);
        if (key.isEmpty()) {
            CVLOGQT_DATA("upload") << "UploadService: operation doc remote key invalid, skip, " << "user=" << userCode
                                   << " service=" << serviceId << " file=" << fileName;
            ++failed;
            continue;
        }
        bool reached = false;
        const QString url = putToCloud(localPath, key, secs, &reached);
        if (url.isEmpty()) {
            CVLOGQT_DATA("upload") << "UploadService: operation doc cloud upload skipped/failed, "
                                   << "question=" << questionId << " key=" << key;
            ++failed;
            if (!reached)
                ++unanswered;
            continue;
        }
        if (!putMaterialUrlMapping(db, connectionName, localUrl, url, secs)) {
            CVLOGQT_DATA("upload") << "UploadService: material_url_map upsert failed, local=" << localUrl;
            ++failed;
            continue;
        }
        const bool updated = db.execute(
            connectionName,
            QStringLiteral("UPDATE %1 SET material_attach = ?, up_cloud_state = ?, update_secs = ? WHERE student_code = "
                           "? AND question_id = ? AND sub_id = ?")
                .arg(QLatin1String("answer_static")),
            {bindText(url), 1, static_cast<qlonglong>(secs), bindText(studentCode), bindText(questionId),
             bindText(subId)});
        if (!updated) {
            CVLOGQT_DATA("upload") << "UploadService: answer_static update failed, question=" << questionId;
            ++failed;
            continue;
        }
        CVLOGQT_DATA("upload") << "UploadService: operation doc uploaded, question=" << questionId << " key=" << key;
        if (changed)
            *changed = true;
    }
    if (failed == 0)
        return true;
    const QString text = failed == permanent ? QStringLiteral("operation doc missing or malformed")
                                             : QStringLiteral("operation doc upload failed");
    if (error)
        *error = text;
    if (unreachable)
        *unreachable = unanswered > 0 && failed != permanent;
    CVLOGQT_ERROR << "UploadService: operation doc upload failed, failedRows=" << failed << " permanentRows=" << permanent
                  << " studentCode=" << studentCode;
    return false;
}

// The delivery ----------------------------------------------------------------------------------

bool UploadService::uploadStudent(const QString& userCode, const QString& serviceId, const QString& studentCode,
                                  QString& error, const UploadTask& task, UploadFailureClass* failureClass) {
    return uploadStudent(ServicePlace::live(userCode, serviceId), studentCode, error, task, failureClass);
}

bool UploadService::uploadStudent(const ServicePlace& place, const QString& studentCode, QString& error,
                                  const UploadTask& task, UploadFailureClass* failureClass) {
    const QString& userCode = place.userCode;
    const QString& serviceId = place.serviceId;
    UploadFailureClass ignored = UploadFailureClass::None;
    UploadFailureClass& cls = failureClass ? *failureClass : ignored;
    cls = UploadFailureClass::None;
    TestDouble testDouble;
    {
        QMutexLocker lock(&mutex_);
        testDouble = testDouble_;
    }
    bool ok = false;
    if (testDouble)
        ok = testDouble(userCode, serviceId, studentCode, task, &error, &cls);
    else
        ok = deliver(place, studentCode, error, task, cls);
    if (ok)
        cls = UploadFailureClass::None;
    else if (cls == UploadFailureClass::None)
        cls = UploadFailureClass::Transient;
    return ok;
}

bool UploadService::deliver(const ServicePlace& place, const QString& studentCode, QString& error,
                            const UploadTask& task, UploadFailureClass& cls) {
    const QString& userCode = place.userCode;
    const QString& serviceId = place.serviceId;
    auto fail = [&](const QString& text, UploadFailureClass c) {
        error = text;
        cls = c;
        return false;
    };

    // 1. Ids.
    if (!CloudKeys::isValidSegment(studentCode) || !CloudKeys::isValidSegment(userCode) ||
        !CloudKeys::isValidSegment(serviceId)) {
        CVLOGQT_ERROR << "UploadService: invalid id, userCode=" << userCode << " serviceId=" << serviceId
                      << " studentCode=" << studentCode;
        return fail(QStringLiteral("invalid id"), UploadFailureClass::Permanent);
    }
    // 2. Server address.
    if (!ServerConfig::instance().isConfigured()) {
        CVLOGQT_DATA("server_api") << "UploadService: server not configured, cannot upload, studentCode="
                                   << studentCode;
        return fail(QStringLiteral("server not configured"), UploadFailureClass::Unreachable);
    }
    // 3. Server time, when its baseline is old; the call goes on whatever its outcome.
    SvrTimeService& clock = SvrTimeService::instance();
    if (QDateTime::currentSecsSinceEpoch() - clock.baseLocalSecs() > kTimeSyncAgeSecs)
        clock.sync(kTimeSyncTimeoutMs);

    const UploadHooks h = hooks();
    DbManager& db = DbManager::instance();
    const MivoPathCfg& paths = MivoPathCfg::instance();
    const QString& conn = place.connectionName;
    SubmitRecordValues rec;
    QString commitUrl;
    QString parsedUrl;
    {
        // 4. The service's connection, released before the post.
        DbConnectionGuard guard(conn, place.dbPath, serviceDbSchema(), false, db);
        if (!guard.ok()) {
            const QString text = QStringLiteral("open service db failed: ") + db.lastError();
            CVLOGQT_DATA("upload") << "UploadService: " << text;
            return fail(text, UploadFailureClass::Transient);
        }
        // Read on the place's own connection: an archived service has no running view.
        auto examState = [&] {
            const QList<QVariant> rows = db.query(
                conn, QStringLiteral("SELECT exam_state FROM %1 WHERE student_code = ?").arg(QLatin1String("student_state")),
                {bindText(studentCode)});
            return rows.isEmpty() ? -1 : rows.first().toList().value(0).toInt();
        };
        // 5. Submitted.
        const int32_t state = examState();
        if (state != 2) {
            CVLOGQT_DATA("upload") << "UploadService: upload aborted, studentCode=" << studentCode
                                   << " examState=" << state << " expected=" << 2
                                   << QString::fromUtf8(" — student likely reset while uploading");
            return fail(QStringLiteral("student not in submitted state, upload aborted"),
                        UploadFailureClass::Transient);
        }
        // 6. What the record carries.
        const QList<QVariant> paperRows = db.query(
            conn,
            QStringLiteral("SELECT paper_id, paper_title, total_score, score, paper, update_secs FROM %1 WHERE "
                           "student_code = ? LIMIT 1")
                .arg(QLatin1String("student_paper")),
            {bindText(studentCode)});
        const QVariantList paperRow = paperRows.isEmpty() ? QVariantList() : paperRows.first().toList();
        rec.paperId = textOf(paperRow, 0);
        rec.paperTitle = textOf(paperRow, 1);
        rec.totalScore = doubleOf(paperRow, 2);
        rec.score = doubleOf(paperRow, 3);
        QJsonObject paper;
        if (paperRow.size() > 4) {
            const QVariant raw = paperRow.at(4);
            const QByteArray bytes = raw.type() == QVariant::ByteArray ? raw.toByteArray() : raw.toString().toUtf8();
            paper = QJsonDocument::fromJson(bytes).object();
        }
        const int64_t paperUpdateSecs = int64Of(paperRow, 5);

        UploadRosterEntry roster;
        if (!place.archived && h.rosterEntry && h.rosterEntry(serviceId, studentCode, &roster)) {
            rec.studentId = roster.studentId;
            rec.studentName = roster.name;
            rec.classId = roster.classId;
        } else {
            const QList<QVariant> baseRows = db.query(
                conn,
                QStringLiteral("SELECT student_id, name, class_id FROM %1 WHERE student_code = ? LIMIT 1")
                    .arg(QLatin1String("student_base")),
                {bindText(studentCode)});
            const QVariantList baseRow = baseRows.isEmpty() ? QVariantList() : baseRows.first().toList();
            rec.studentId = textOf(baseRow, 0);
            rec.studentName = textOf(baseRow, 1);
            rec.classId = textOf(baseRow, 2);
        }
        const QList<QVariant> stateRows = db.query(
            conn,
            QStringLiteral("SELECT start_time, end_time, ip FROM %1 WHERE student_code = ? LIMIT 1")
                .arg(QLatin1String("student_state")),
            {bindText(studentCode)});
        const QVariantList stateRow = stateRows.isEmpty() ? QVariantList() : stateRows.first().toList();
        rec.startSecs = int64Of(stateRow, 0);
        rec.endSecs = int64Of(stateRow, 1);
        rec.ip = textOf(stateRow, 2);
        rec.useTime = useTimeOf(rec.startSecs, rec.endSecs, QDateTime::currentSecsSinceEpoch());
        rec.serviceId = serviceId;
        rec.studentCode = studentCode;

        // 7. Ids the platform takes as numbers.
        const QString idError = checkNumericIds(serviceId, rec.studentId, rec.paperId, rec.classId);
        if (!idError.isEmpty()) {
            const QString text = QStringLiteral("invalid numeric id for submitRecord: ") + idError;
            CVLOGQT_ERROR << "UploadService: " << text << " studentCode=" << studentCode;
            return fail(text, UploadFailureClass::Permanent);
        }

        // 8. One time for every key and name of this call.
        const int64_t secs = clock.nowSecs();

        // 9. Operation documents.
        bool docsChanged = false;
        QString docError;
        bool docsUnreachable = false;
        if (!uploadOperationDocs(place, studentCode, secs, &docsChanged, &docError, &docsUnreachable)) {
            CVLOGQT_ERROR << "UploadService: " << docError << " studentCode=" << studentCode;
            const UploadFailureClass c = docError == QLatin1String("operation doc missing or malformed")
                                             ? UploadFailureClass::Permanent
                                             : (docsUnreachable ? UploadFailureClass::Unreachable
                                                                : UploadFailureClass::Transient);
            return fail(docError, c);
        }

        // 10. Final paper.
        const QString paperDir = place.subDir(QStringLiteral("student_paper"));
        if (paperDir.isEmpty()) {
            CVLOGQT_ERROR << "UploadService: " << "paper dir invalid" << " studentCode=" << studentCode;
            return fail(QStringLiteral("paper dir invalid"), UploadFailureClass::Transient);
        }
        const QString enzPath = paperDir + QLatin1Char('/') + paths.paperEnzFileName(studentCode);
        bool rebuild = docsChanged || !QFileInfo::exists(enzPath) || olderThan(enzPath, paperUpdateSecs);
        if (!rebuild && enzReferencesLocalUrl(conn, enzPath)) {
            CVLOGQT_DATA("upload") << "UploadService: stale .enz references local mapped url, "
                                   << "force rebuild, studentCode=" << studentCode;
            rebuild = true;
        }
        if (rebuild) {
            if (paper.isEmpty() || !h.writeFinalPaper ||
                !h.writeFinalPaper(db, place, studentCode, paper, nullptr)) {
                CVLOGQT_DATA("server_api") << "UploadService: " << "final paper enz rebuild failed"
                                           << " studentCode=" << studentCode;
                return fail(QStringLiteral("final paper enz rebuild failed"), UploadFailureClass::Transient);
            }
        }
        const QString paperKey =
            CloudKeys::objectKey(QStringLiteral("paper"), userCode, serviceId, CloudKeys::paperFileName(studentCode, secs),
                                 secs);
        if (paperKey.isEmpty()) {
            CVLOGQT_DATA("server_api") << "UploadService: " << "paper cloud key invalid" << " studentCode=" << studentCode;
            return fail(QStringLiteral("paper cloud key invalid"), UploadFailureClass::Permanent);
        }
        bool paperReached = false;
        commitUrl = putToCloud(enzPath, paperKey, secs, &paperReached);
        if (commitUrl.isEmpty())
            return fail(QStringLiteral("paper cloud upload failed"),
                        paperReached ? UploadFailureClass::Transient : UploadFailureClass::Unreachable);

        // 11. Parsed result, best effort.
        const QString parsedDir = place.subDir(QStringLiteral("student_parsed"));
        if (parsedDir.isEmpty()) {
            CVLOGQT_WARN << "UploadService: parsed dir invalid, skip parsed artifact, " << "studentCode=" << studentCode
                         << " serviceId=" << serviceId;
        } else {
            const QString parsedPath = parsedDir + QStringLiteral("/parsed_") + studentCode + QStringLiteral(".json");
            bool built = true;
            if (!QFileInfo::exists(parsedPath) || olderThan(parsedPath, paperUpdateSecs)) {
                QString buildError;
                built = h.writeParsedResult &&
                        h.writeParsedResult(db, conn, userCode, serviceId, studentCode, parsedPath, buildError);
                if (!built)
                    CVLOGQT_WARN << "UploadService: parsed paper build failed, skip parsed artifact, "
                                 << "studentCode=" << studentCode << " err="
                                 << (buildError.isEmpty() ? QStringLiteral("parsed paper build failed") : buildError);
            }
            if (built) {
                CloudProfile profile;
                QString classId;
                QString otherInfo;
                StudentProfile student;
                const bool infoOk = loadServiceCloudInfo(conn, &otherInfo, nullptr);
                const bool studentOk = loadStudentProfile(conn, studentCode, &student);
                if (infoOk)
                    profile = CloudKeys::profileFromJson(QJsonDocument::fromJson(otherInfo.toUtf8()).object());
                if (studentOk)
                    classId = student.classId;
                if (!infoOk || !studentOk)
                    CVLOGQT_WARN << "UploadService: parsed profile read failed, using placeholder segments, "
                                 << "studentCode=" << studentCode;
                const QString parsedKey = CloudKeys::parsedKey(
                    profile, classId, studentCode, CloudKeys::parsedFileName(serviceId, studentCode, secs), secs);
                if (parsedKey.isEmpty()) {
                    CVLOGQT_WARN << "UploadService: parsed cloud key invalid, skip parsed artifact, "
                                 << "studentCode=" << studentCode;
                } else {
                    parsedUrl = putToCloud(parsedPath, parsedKey, secs);
                    if (parsedUrl.isEmpty())
                        CVLOGQT_WARN << "UploadService: parsed cloud upload failed, skip parsed artifact, "
                                     << "studentCode=" << studentCode;
                }
            }
        }

        // 12. The record.
        rec.teacherId = h.currentTeacher ? h.currentTeacher() : QString();
        rec.markQuestionId = firstAnswerQuestionId(conn, studentCode);
        rec.commitUrl = commitUrl;
        rec.parsedUrl = parsedUrl;
        rec.moduleScoreInfo = buildModuleScoreInfo(paper);

        // 13. Nothing is posted for a student reset meanwhile.
        if (examState() != 2) {
            const QString text = QStringLiteral("student not in submitted state at POST time");
            CVLOGQT_WARN << "UploadService: " << text << " studentCode=" << studentCode
                         << QString::fromUtf8(" — aborted before submitRecord");
            return fail(text, UploadFailureClass::Transient);
        }
        if (!task.taskId.isEmpty() && !UploadDao(place).exists(task.taskId)) {
            const QString text = QStringLiteral("upload task row gone before POST");
            CVLOGQT_WARN << "UploadService: " << text << " studentCode=" << studentCode << " taskId=" << task.taskId
                         << QString::fromUtf8(" — student reset, aborted before submitRecord");
            return fail(text, UploadFailureClass::Transient);
        }
    }

    // 14. The post, with no database resource held.
    QJsonObject form;
    form.insert(QStringLiteral("jsonStr"), encodeSubmitForm(buildSubmitRecord(rec)));
    const ServerApiResult r =
        ServerApiClient::instance().httpForm(form, QStringLiteral("/examRecord/submitRecord"), kPostTimeoutMs);
    if (!r.ok) {
        const QString text = QStringLiteral("submitRecord failed: ") + r.error;
        CVLOGQT_DATA("server_api") << "UploadService: " << text;
        const bool unanswered = r.errorKind == kApiErrorSessionMissing || r.errorKind == kApiErrorTransport;
        return fail(text, unanswered ? UploadFailureClass::Unreachable : UploadFailureClass::Transient);
    }
    CVLOGQT_DATA("server_api") << "UploadService: upload ok, studentCode=" << studentCode << " serviceId=" << serviceId;
    return true;
}

} // namespace cv_mivo

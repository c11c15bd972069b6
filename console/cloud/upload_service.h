// UploadService: delivers the results of one student who has submitted. It copies the student's
// operation documents, final paper and parsed result to cloud object storage and then registers
// the student's exam record with the central platform ("/examRecord/submitRecord"). The upload
// pass (ExamService::runUploader, on the upload worker's thread) calls it once per due task and
// does the bookkeeping; this service keeps no state of its own between calls.
//
// A failure carries its class, which tells the upload pass how to go on:
//   Unreachable  the platform or the cloud cannot be reached now (no server address, no platform
//                session, a call or upload that got no answer: time-out, network, refused,
//                aborted, cloud not initialised): every later task would wait the same way, so
//                the pass ends; the task stays pending;
//   Transient    any other failure, a refusal by the platform included: the task stays pending
//                and the pass goes on with the next one;
//   Permanent    the task can never succeed as it stands (invalid or non-numeric ids, an invalid
//                paper key, a missing or malformed operation document): the task is marked failed.
//
// What it needs from the exam services above this library (final-paper writer, parsed-result
// builder, logged-in teacher, roster entry of the running service) comes in one UploadHooks
// record that start-up wires.
#pragma once

#include "console/db/db_manager.h"
#include "console/db/service_place.h"
#include "console/db/upload_dao.h"

#include <QJsonObject>
#include <QMutex>
#include <QString>

#include <cstdint>
#include <functional>

namespace cv_mivo {

enum class UploadFailureClass : int { None = 0, Unreachable = 1, Transient = 2, Permanent = 3 };

// "none", "unreachable", "transient", "permanent" (log lines).
const char* uploadFailureClassName(UploadFailureClass failureClass);

// A student of the running service's cached roster.
struct UploadRosterEntry {
    QString studentId;
    QString name;
    QString classId;
};

struct UploadHooks {
    // Writes the final-paper container of the student from `paper` (local material URLs replaced
    // by their mapped cloud URLs) into the place's student_paper folder, on the place's
    // connection, which the caller registered.
    std::function<bool(DbManager& db, const ServicePlace& place, const QString& studentCode, const QJsonObject& paper,
                       QString* outPath)>
        writeFinalPaper;
    // Builds the parsed result of the student and writes it to `path`.
    std::function<bool(DbManager& db, const QString& connectionName, const QString& userCode,
                       const QString& serviceId, const QString& studentCode, const QString& path, QString& error)>
        writeParsedResult;
    // The user code of the teacher logged in now; empty when none.
    std::function<QString()> currentTeacher;
    // The student in the running service's roster; false when that service does not run or the
    // student is not in it.
    std::function<bool(const QString& serviceId, const QString& studentCode, UploadRosterEntry* out)> rosterEntry;
};

// The values of one SubmitRecord.
struct SubmitRecordValues {
    QString serviceId;
    QString studentId;
    QString studentCode;
    QString studentName;
    QString classId;
    QString teacherId;
    QString paperId;
    QString paperTitle;
    double totalScore = 0;
    double score = 0;
    int64_t startSecs = 0;
    int64_t endSecs = 0;
    int64_t useTime = 0;
    QString ip;
    QString markQuestionId;
    QString commitUrl;
    QString parsedUrl;
    QString moduleScoreInfo;
};

class UploadService {
public:
    // Tests: what a call does instead of the delivery (see setTestDouble).
    using TestDouble = std::function<bool(const QString& userCode, const QString& serviceId,
                                          const QString& studentCode, const UploadTask& task, QString* error,
                                          UploadFailureClass* failureClass)>;
    // Uploads a file under a key and answers its URL, empty on failure; `reached` (may be null)
    // says whether the store answered.
    using CloudPut = std::function<QString(const QString& localPath, const QString& key, int64_t secs, bool* reached)>;

    static constexpr int kCloudTimeoutMs = 300000;
    static constexpr int kPostTimeoutMs = 20000;
    static constexpr int kTimeSyncTimeoutMs = 5000;
    static constexpr int64_t kTimeSyncAgeSecs = 600;

    static UploadService& instance();

    void setHooks(UploadHooks hooks);
    UploadHooks hooks() const;

    // The whole delivery; true only after the platform accepted the record. On false `error`
    // names the failed step and `failureClass` (may be null) its class; None on success. The
    // first form delivers from the live service's folder.
    bool uploadStudent(const QString& userCode, const QString& serviceId, const QString& studentCode, QString& error,
                       const UploadTask& task, UploadFailureClass* failureClass = nullptr);
    // From wherever `place` keeps the service's files (an archive too); the roster of the running
    // service is asked only for a live place.
    bool uploadStudent(const ServicePlace& place, const QString& studentCode, QString& error, const UploadTask& task,
                       UploadFailureClass* failureClass = nullptr);

    // The student's pending operation documents, read from the place's materials folder on its
    // connection (registered by the caller); `changed` is set when at least one was uploaded and
    // recorded in this call.
    bool uploadOperationDocs(const ServicePlace& place, const QString& studentCode, int64_t secs, bool* changed,
                             QString* error, bool* unreachable = nullptr);
    // The cloud URL, or empty when the storage is not initialised or the upload failed.
    QString putToCloud(const QString& localPath, const QString& objectKey, int64_t secs, bool* reached = nullptr);

    // True when the final-paper container must be rebuilt: unreadable, empty, not decryptable
    // with the document key, or its text still names a mapped local URL.
    bool enzReferencesLocalUrl(const QString& connectionName, const QString& containerPath);

    static QJsonObject buildSubmitRecord(const SubmitRecordValues& v);
    static QString buildModuleScoreInfo(const QJsonObject& paper);
    // Empty when all are decimal integers in the signed 32-bit range, else "<name>=<value>" of
    // the first that is not (the class id only when not empty).
    static QString checkNumericIds(const QString& serviceId, const QString& studentId, const QString& paperId,
                                   const QString& classId);
    // {"list": [record]}, compact, in URL-safe Base64 with padding.
    static QString encodeSubmitForm(const QJsonObject& record);
    // Seconds used: 0 without a positive start; the end (or `nowSecs` when not positive) minus
    // the start, never below 0.
    static int64_t useTimeOf(int64_t startSecs, int64_t endSecs, int64_t nowSecs);

    // Tests: every later uploadStudent runs `testDouble` instead (empty: the delivery again);
    // every later cloud upload goes through `put` (empty: CloudService).
    void setTestDouble(TestDouble testDouble);
    void setCloudPutForTests(CloudPut put);

    UploadService(const UploadService&) = delete;
    UploadService& operator=(const UploadService&) = delete;

private:
    UploadService() = default;
    bool deliver(const ServicePlace& place, const QString& studentCode, QString& error, const UploadTask& task,
                 UploadFailureClass& cls);

    mutable QMutex mutex_;
    UploadHooks hooks_;
    TestDouble testDouble_;
    CloudPut cloudPut_;
};

} // namespace cv_mivo

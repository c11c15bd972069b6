// UploadDao: the upload tasks of one exam service (table upload_task): a submitted student's
// results waiting to be uploaded to the central platform and the cloud. Paper submission inserts
// the rows; the upload pass takes the pending ones oldest first, retries a failed attempt after a
// growing delay, marks the row done or failed; a student reset discards them. Its lines go to the
// "upload" data log.
//
// pendingTasks, exists, markFailed and markRetry register the service's general connection for
// the call; markDone and the clear operations run on the connection the caller names, so they
// join the caller's open transaction on it. Nothing throws.
#pragma once

#include <QList>
#include <QStringList>
#include <QString>
#include <QVariantList>

#include <cstdint>

namespace cv_mivo {

// One upload_task row.
struct UploadTask {
    QString taskId;
    QString studentCode;
    QString kind;       // "paper"
    QString payload;    // the service id
    int32_t state = 0;  // 0 pending, 1 done, 2 failed
    int32_t retryCount = 0;
    int64_t createSecs = 0;
    int64_t updateSecs = 0;

    // From a row of the eight columns in that order; fewer values give an empty task.
    static UploadTask fromRow(const QVariantList& row);

    // The earliest time the task may be tried again: `now` without failed attempts, else
    // updateSecs plus 1, 2, 4, 8, 16, 32 and then 60 seconds for retry counts 1 to 7 and beyond.
    int64_t nextAttemptSecs(int64_t now) const;
};

struct ServicePlace;

class UploadDao {
public:
    UploadDao(const QString& userCode, const QString& serviceId);
    // The tasks of a service wherever its files are (live or archived).
    explicit UploadDao(const ServicePlace& place);

    const QString& connectionName() const { return connectionName_; }
    const QString& dbPath() const { return dbPath_; }

    // Pending rows (state 0), oldest create_secs first; empty when the database cannot be used.
    QList<UploadTask> pendingTasks() const;
    // Rows not yet delivered: pending and failed (state 0 and 2), oldest create_secs first.
    QList<UploadTask> undeliveredTasks() const;
    // The students of those rows, in code order; `ok` (may be null) false when the database
    // could not be read (then nothing is known, and the list is empty).
    QStringList undeliveredStudents(bool* ok = nullptr) const;
    bool exists(const QString& taskId) const;
    bool markFailed(const QString& taskId) const;   // state 2
    bool markRetry(const QString& taskId) const;    // retry_count + 1

    // On the caller's connection. A statement that matches no row succeeds.
    bool markDone(const QString& connectionName, const QString& taskId) const;               // state 1
    bool clearDoneTasks(const QString& connectionName, const QString& studentCode) const;    // state 1 rows
    bool clearTasksOf(const QString& connectionName, const QString& studentCode) const;      // every row
    bool clearStaticAnswers(const QString& connectionName, const QString& studentCode) const;

private:
    QList<UploadTask> tasksIn(const QString& where, const char* op) const;

    QString connectionName_;
    QString dbPath_;
};

} // namespace cv_mivo

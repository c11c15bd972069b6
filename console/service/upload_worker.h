// UploadWorker and MediaUploadWorker: the background drivers of result delivery, each on a
// thread of its own with a repeating timer ([upload] interval_ms, 60000 ms by default).
//
// UploadWorker finds the logged-in teacher's running exam service and runs one upload pass over
// it (ExamService::runUploader: the report queue first, then every due upload task), then one
// over the teacher's archived services that still hold undelivered papers
// (ExamService::runArchiveUploads).
// MediaUploadWorker moves the running service's student media files (student_video,
// student_trace, student_screen) to cloud storage and deletes each local file once stored.
//
// Passes never overlap: network waits run a nested event loop on the worker's thread, so a tick
// can arrive while a pass runs, and the busy flag makes it return at once. requestStop (any
// thread) sets the abort flag of the worker thread's HTTP client: the call in flight ends with
// Aborted, and no further pass starts.
#pragma once

#include "common/qt/http.h"

#include <QHash>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

class QTimer;

namespace cv_mivo {

// What both workers share: the timer, the busy flag and the stop request.
class BackgroundUploadWorker : public QObject {
    Q_OBJECT
public:
    explicit BackgroundUploadWorker(QObject* parent = nullptr);

    // Any thread: no further pass starts, and the call in flight on the worker's thread ends.
    void requestStop();
    bool stopRequested() const { return stopRequested_.load(); }
    // Before start: the tick (the configured one by default).
    void setIntervalMs(int ms) { intervalMs_ = ms; }
    int intervalMs() const { return intervalMs_; }
    int passCount() const { return passes_.load(); }

public slots:
    // Starts the timer and runs one pass at once.
    void start();
    // Queues one pass on the worker's own thread.
    void wake();

protected:
    // One pass (the busy flag is already handled).
    virtual void runPass() = 0;

private:
    void tick();

    QTimer* timer_ = nullptr;
    int intervalMs_;
    bool busy_ = false;
    std::atomic<bool> stopRequested_{false};
    std::atomic<int> passes_{0};
    std::mutex flagMutex_;
    cv_common_qt::Http::AbortFlag abortFlag_;
};

class UploadWorker : public BackgroundUploadWorker {
    Q_OBJECT
public:
    explicit UploadWorker(QObject* parent = nullptr) : BackgroundUploadWorker(parent) {}
    // One pass: the logged-in teacher's running service, through ExamService::runUploader, then
    // the teacher's archives through ExamService::runArchiveUploads.
    void poll();

protected:
    void runPass() override { poll(); }

private:
    void pollRunning(const QString& userCode);
};

class MediaUploadWorker : public BackgroundUploadWorker {
    Q_OBJECT
public:
    // The earliest time (server seconds) of a file's next attempt, by full path.
    using RetryTable = QHash<QString, int64_t>;
    using UploadFn = std::function<QString(const QString& localPath, const QString& key, int64_t secs)>;
    static constexpr int64_t kRetryDelaySecs = 180;

    explicit MediaUploadWorker(QObject* parent = nullptr) : BackgroundUploadWorker(parent) {}

    void poll();

    // Uploads the matching files of one folder in name order: at most `maxFiles` attempts (files
    // still waiting out their delay are passed over and take no place).
    static void uploadDir(const QString& dir, const QString& userCode, const QString& serviceId, const QString& kind,
                          int maxFiles, int64_t passSecs, RetryTable& retries, const UploadFn& upload);
    // "<kind>_<studentCode>_<6 digits>_<6 digits>_<8 lower-case hex>[.<1-10 letters or digits>]".
    static bool matchMediaName(const QString& kind, const QString& fileName, QString* studentCode);

    // Tests: the pass time (empty: SvrTimeService::nowSecs) and the upload function (empty:
    // UploadService::putToCloud).
    void setClockForTests(std::function<int64_t()> clock) { clock_ = std::move(clock); }
    void setUploadForTests(UploadFn upload) { upload_ = std::move(upload); }
    const RetryTable& retryTable() const { return retries_; }

protected:
    void runPass() override { poll(); }

private:
    RetryTable retries_;
    std::function<int64_t()> clock_;
    UploadFn upload_;
};

} // namespace cv_mivo

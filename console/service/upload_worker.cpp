#include "console/service/upload_worker.h"

#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_config.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/cloud/cloud_keys.h"
#include "console/cloud/svr_time_service.h"
#include "console/cloud/upload_service.h"
#include "console/service/auth_service.h"
#include "console/service/data_purge_service.h"
#include "console/service/exam_service.h"
#include "console/service/service_lifecycle.h"
#include "console/service/service_runtime.h"
#include "console/service/session_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QRegularExpression>
#include <QTimer>

namespace cv_mivo {

// Shared driver -----------------------------------------------------------------------------

BackgroundUploadWorker::BackgroundUploadWorker(QObject* parent)
    : QObject(parent), intervalMs_(MivoConfig::instance().uploadIntervalMs()) {}

void BackgroundUploadWorker::requestStop() {
    stopRequested_.store(true);
    std::lock_guard<std::mutex> lock(flagMutex_);
    if (abortFlag_)
        abortFlag_->store(true);
}

void BackgroundUploadWorker::start() {
    {
        // The flag of this (the worker's) thread; a stop requested before start sets it now.
        std::lock_guard<std::mutex> lock(flagMutex_);
        abortFlag_ = cv_common_qt::Http::threadAbortFlag();
        if (stopRequested_.load())
            abortFlag_->store(true);
    }
    if (!timer_) {
        timer_ = new QTimer(this);
        connect(timer_, &QTimer::timeout, this, &BackgroundUploadWorker::tick);
    }
    timer_->setInterval(intervalMs_ > 0 ? intervalMs_ : MivoConfig::kDefaultUploadIntervalMs);
    timer_->start();
    tick();
}

void BackgroundUploadWorker::wake() {
    QMetaObject::invokeMethod(this, [this] { tick(); }, Qt::QueuedConnection);
}

void BackgroundUploadWorker::tick() {
    if (stopRequested_.load() || busy_)
        return;
    busy_ = true;
    runPass();
    passes_.fetch_add(1);
    busy_ = false;
}

// Upload worker -----------------------------------------------------------------------------

void UploadWorker::poll() {
    if (DataPurgeService::instance().purging())
        return;
    const QString userCode = AuthService::instance().currentTeacher();
    if (userCode.isEmpty()) {
        CVLOGQT_DATA("upload") << "UploadWorker::poll: no current teacher userCode, skip";
        return;
    }
    pollRunning(userCode);
    // Then what finished services left undelivered.
    if (stopRequested() || DataPurgeService::instance().purging())
        return;
    ExamService::instance().runArchiveUploads(
        userCode, [this] { return stopRequested() || DataPurgeService::instance().purging(); });
}

void UploadWorker::pollRunning(const QString& userCode) {
    ServiceRuntime& runtime = ServiceRuntime::instance();
    const QString running = runtime.serviceId();
    if (running.isEmpty()) {
        static std::atomic<bool> logged{false};
        if (!logged.exchange(true))
            CVLOGQT_DATA("upload") << "UploadWorker::poll: no active service loaded, skip all uploads";
        return;
    }
    const MivoPathCfg& paths = MivoPathCfg::instance();
    const QString servicesDir = paths.servicesDir(userCode);
    if (servicesDir.isEmpty())
        return;
    const QStringList names = QDir(servicesDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
        if (stopRequested() || DataPurgeService::instance().purging())
            return;
        if (!CloudKeys::isValidSegment(name) || name != running)
            continue;
        SessionInfo session;
        if (!SessionService::instance().read(paths.sessionJsonPath(userCode, name), session) ||
            session.state != QLatin1String("running"))
            continue;
        if (ExamService::instance().isFinishing(name) || runtime.serviceId() != name)
            continue;
        ExamService::instance().runUploader(userCode, name);
    }
}

// Media upload worker -----------------------------------------------------------------------

namespace {

struct MediaFolder {
    const char* folder;
    const char* kind;
    int maxFiles;
};

const MediaFolder kMediaFolders[] = {
    {"student_video", "video", 3},
    {"student_trace", "trace", 10},
    {"student_screen", "screen", 10},
};

} // namespace

bool MediaUploadWorker::matchMediaName(const QString& kind, const QString& fileName, QString* studentCode) {
    if (kind.isEmpty() || fileName.isEmpty())
        return false;
    const QRegularExpression re(
        QStringLiteral("^%1_([A-Za-z0-9_-]{1,64})_\\d{6}_\\d{6}_[0-9a-f]{8}(\\.[A-Za-z0-9]{1,10})?$")
            .arg(QRegularExpression::escape(kind)));
    const QRegularExpressionMatch m = re.match(fileName);
    if (!m.hasMatch())
        return false;
    if (studentCode)
        *studentCode = m.captured(1);
    return true;
}

void MediaUploadWorker::uploadDir(const QString& dir, const QString& userCode, const QString& serviceId,
                                  const QString& kind, int maxFiles, int64_t passSecs, RetryTable& retries,
                                  const UploadFn& upload) {
    const QStringList names = QDir(dir).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    int attempts = 0;
    for (const QString& name : names) {
        if (attempts >= maxFiles)
            break;
        QString studentCode;
        if (!matchMediaName(kind, name, &studentCode))
            continue;
        if (ExamService::instance().isUploadAborted(serviceId))
            return;
        const QString path = dir + QLatin1Char('/') + name;
        // A file waiting out its retry delay leaves its place to the next one.
        const auto due = retries.constFind(path);
        if (due != retries.constEnd() && due.value() > passSecs)
            continue;
        if (!QFileInfo(path).isFile()) {
            retries.remove(path);
            continue;
        }
        ++attempts;
        ServiceRequestGuard guard(serviceId, ServiceState::Running);
        if (!guard.admitted())
            continue;
        const QString key = CloudKeys::objectKey(kind, userCode, serviceId, name, passSecs);
        if (key.isEmpty()) {
            CVLOGQT_DATA("upload") << "MediaUpload: remote key invalid, skip, file=" << path << " user=" << userCode
                                   << " service=" << serviceId << " kind=" << kind;
            continue;
        }
        const QString url = upload(path, key, passSecs);
        if (url.isEmpty()) {
            retries.insert(path, passSecs + kRetryDelaySecs);
            CVLOGQT_DATA("upload") << "MediaUpload: upload failed/skipped, file=" << path << " key=" << key;
            continue;
        }
        QFile::remove(path);
        retries.remove(path);
        CVLOGQT_DATA("upload") << "MediaUpload: uploaded studentCode=" << studentCode << " kind=" << kind
                               << " url=" << url << " local=" << path;
    }
}

void MediaUploadWorker::poll() {
    DataPurgeService& purge = DataPurgeService::instance();
    if (purge.purging())
        return;
    const QString userCode = AuthService::instance().currentTeacher();
    ServiceRuntime& runtime = ServiceRuntime::instance();
    const QString serviceId = runtime.serviceId();
    if (userCode.isEmpty() || serviceId.isEmpty() || ExamService::instance().isFinishing(serviceId))
        return;
    const int64_t passSecs = clock_ ? clock_() : SvrTimeService::instance().nowSecs();
    const UploadFn upload = upload_ ? upload_ : UploadFn([](const QString& path, const QString& key, int64_t secs) {
        return UploadService::instance().putToCloud(path, key, secs);
    });
    const MivoPathCfg& paths = MivoPathCfg::instance();
    for (const MediaFolder& f : kMediaFolders) {
        if (stopRequested() || purge.purging() || runtime.serviceId() != serviceId)
            return;
        const QString dir = paths.serviceSubDir(userCode, serviceId, QLatin1String(f.folder));
        if (dir.isEmpty() || !QFileInfo(dir).isDir())
            continue;
        uploadDir(dir, userCode, serviceId, QLatin1String(f.kind), f.maxFiles, passSecs, retries_, upload);
    }
}

} // namespace cv_mivo

#include "console/controller/media_store.h"

#include "console/service/upload_worker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <sys/statvfs.h>

#include <chrono>

namespace cv_mivo {

namespace {

constexpr int64_t kRecountAfterMs = 1000;

struct MediaKind {
    const char* folder;
    const char* word;
};
const MediaKind kMediaKinds[] = {
    {"student_screen", "screen"}, {"student_trace", "trace"}, {"student_video", "video"}};

} // namespace

qint64 maxMediaFileBytes(const QString& folderKind) {
    if (folderKind == QLatin1String("student_screen")) return kMaxScreenshotBytes;
    if (folderKind == QLatin1String("student_video")) return kMaxVideoBytes;
    return kMaxTraceBytes;
}

MediaStoreRules& mediaStoreRules() {
    static MediaStoreRules rules;
    return rules;
}

qint64 freeBytesUnder(const QString& path) {
    struct statvfs vs {};
    if (::statvfs(QFile::encodeName(path).constData(), &vs) != 0) return -1;
    return static_cast<qint64>(vs.f_bavail) * static_cast<qint64>(vs.f_frsize);
}

MediaQuota& MediaQuota::instance() {
    static MediaQuota quota;
    return quota;
}

void MediaQuota::setClock(std::function<int64_t()> clock) {
    QMutexLocker lock(&mutex_);
    clock_ = std::move(clock);
}

int64_t MediaQuota::nowMs() const {
    if (clock_) return clock_();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void MediaQuota::count(const QString& serviceDir, Service* service) const {
    service->perStudent.clear();
    service->total = 0;
    for (const MediaKind& kind : kMediaKinds) {
        const QFileInfoList files =
            QDir(serviceDir + QLatin1Char('/') + QLatin1String(kind.folder)).entryInfoList(QDir::Files | QDir::NoSymLinks);
        for (const QFileInfo& file : files) {
            QString code;
            if (!MediaUploadWorker::matchMediaName(QLatin1String(kind.word), file.fileName(), &code)) continue;
            service->perStudent[code] += file.size();
            service->total += file.size();
        }
    }
    service->countedAtMs = nowMs();
}

MediaQuota::Verdict MediaQuota::take(const QString& serviceDir, const QString& studentCode, qint64 bytes,
                                     const MediaStoreRules& rules) {
    QMutexLocker lock(&mutex_);
    const bool known = services_.contains(serviceDir);
    Service& service = services_[serviceDir];
    if (!known) count(serviceDir, &service);
    auto verdict = [&] {
        if (service.perStudent.value(studentCode) + bytes > rules.studentQuotaBytes) return Verdict::StudentFull;
        if (service.total + bytes > rules.serviceQuotaBytes) return Verdict::ServiceFull;
        return Verdict::Admitted;
    };
    Verdict v = verdict();
    if (v != Verdict::Admitted && nowMs() - service.countedAtMs >= kRecountAfterMs) {
        count(serviceDir, &service);
        v = verdict();
    }
    if (v == Verdict::Admitted) {
        service.perStudent[studentCode] += bytes;
        service.total += bytes;
    }
    return v;
}

void MediaQuota::giveBack(const QString& serviceDir, const QString& studentCode, qint64 bytes) {
    QMutexLocker lock(&mutex_);
    const auto it = services_.find(serviceDir);
    if (it == services_.end()) return;
    qint64& mine = it->perStudent[studentCode];
    mine = std::max<qint64>(0, mine - bytes);
    it->total = std::max<qint64>(0, it->total - bytes);
}

void MediaQuota::forgetAll() {
    QMutexLocker lock(&mutex_);
    services_.clear();
}

} // namespace cv_mivo

// What students' media may hold on the console, beside the per-file limits of
// console/controller/upload_limits.h: per student and per service, the bytes of media
// (screenshots, traces, videos) the service's folders hold now, counted from the folders, kept as
// each upload is stored, and counted again before an upload is refused (files the media worker
// has sent to cloud storage are gone by then); and below a floor of free space under the data
// root media are refused, answers never.
#pragma once

#include "console/controller/upload_limits.h"

#include <QHash>
#include <QMutex>
#include <QString>

#include <cstdint>
#include <functional>

namespace cv_mivo {

// The per-file limit of a media kind ("student_screen", "student_trace", "student_video").
qint64 maxMediaFileBytes(const QString& folderKind);

struct MediaStoreRules {
    qint64 studentQuotaBytes = 300LL << 20;
    qint64 serviceQuotaBytes = 32768LL << 20;
    qint64 minFreeBytes = 1024LL << 20;
};
// The rules the media routes apply (set at start-up from the configuration).
MediaStoreRules& mediaStoreRules();

// Free bytes for the console's user on the file system of `path`; -1 when unknown.
qint64 freeBytesUnder(const QString& path);

class MediaQuota {
public:
    enum class Verdict { Admitted, StudentFull, ServiceFull };

    static MediaQuota& instance();

    // Takes `bytes` for a new file of the student in the service whose folder is `serviceDir`
    // (Admitted), or refuses it. Counts the folders the first time, and again before it refuses
    // when its count is older than a second.
    Verdict take(const QString& serviceDir, const QString& studentCode, qint64 bytes, const MediaStoreRules& rules);
    // Gives back bytes taken for a file that was not stored after all.
    void giveBack(const QString& serviceDir, const QString& studentCode, qint64 bytes);
    // Drops every count (the next upload of a service counts its folders again).
    void forgetAll();
    // Milliseconds of the clock the recount interval is measured on (tests: a manual one; unset:
    // the steady clock).
    void setClock(std::function<int64_t()> clock);

private:
    struct Service {
        QHash<QString, qint64> perStudent;
        qint64 total = 0;
        int64_t countedAtMs = 0;
    };
    void count(const QString& serviceDir, Service* service) const;
    int64_t nowMs() const;

    QMutex mutex_;
    QHash<QString, Service> services_;
    std::function<int64_t()> clock_;
};

} // namespace cv_mivo

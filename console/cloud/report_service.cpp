#include "console/cloud/report_service.h"

#include "common/qt/cv_log_qt.h"

#include <QDateTime>
#include <QMutexLocker>

namespace cv_mivo {

ReportService& ReportService::instance() {
    static ReportService s;
    return s;
}

void ReportService::enqueue(int kind, const QString& serviceId, const QString& studentCode,
                            const QString& studentId, int64_t eventSecs) {
    ReportEntry e;
    e.kind = kind;
    e.serviceId = serviceId;
    e.studentCode = studentCode;
    e.studentId = studentId;
    e.eventSecs = eventSecs;
    e.enqueuedSecs = QDateTime::currentSecsSinceEpoch();
    e.seq = ++seq_;
    {
        QMutexLocker lock(&mutex_);
        queue_.append(e);
    }
    CVLOGQT_DATA("server_api") << (kind == ReportEntry::Start ? "ReportService: enqueue Start, serviceId="
                                                              : "ReportService: enqueue End, serviceId=")
                               << serviceId << " studentCode=" << studentCode << " studentId=" << studentId;
}

void ReportService::enqueueStart(const QString& serviceId, const QString& studentCode, const QString& studentId,
                                 int64_t startSecs) {
    enqueue(ReportEntry::Start, serviceId, studentCode, studentId, startSecs);
}

void ReportService::enqueueEnd(const QString& serviceId, const QString& studentCode, const QString& studentId,
                               int64_t submitSecs) {
    enqueue(ReportEntry::End, serviceId, studentCode, studentId, submitSecs);
}

void ReportService::discardForStudent(const QString& serviceId, const QString& studentCode) {
    int removed = 0;
    {
        QMutexLocker lock(&mutex_);
        for (auto it = queue_.begin(); it != queue_.end();) {
            if (it->serviceId == serviceId && it->studentCode == studentCode) {
                it = queue_.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
    }
    if (removed > 0)
        CVLOGQT_DATA("server_api") << "ReportService: discardForStudent removed=" << removed << " serviceId="
                                   << serviceId << " studentCode=" << studentCode;
}

QList<ReportEntry> ReportService::pending() const {
    QMutexLocker lock(&mutex_);
    return queue_;
}

QStringList ReportService::pendingStudents(const QString& serviceId) const {
    QStringList out;
    {
        QMutexLocker lock(&mutex_);
        for (const ReportEntry& e : queue_)
            if (e.serviceId == serviceId && !out.contains(e.studentCode))
                out.append(e.studentCode);
    }
    out.sort();
    return out;
}

} // namespace cv_mivo

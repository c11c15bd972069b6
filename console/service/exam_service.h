// ExamService: the exam-service singleton. So far it carries the operation markers that tell
// every operation whether a service is being created, being finished or has had its uploads
// aborted by a failed finish; each group has its own mutex, so reading a marker never waits
// behind a lifecycle operation.
#pragma once

#include <QMutex>
#include <QSet>
#include <QString>

namespace cv_mivo {

class ExamService {
public:
    static ExamService& instance();

    bool isBeingCreated(const QString& serviceId) const;
    // False for the empty text.
    bool isFinishing(const QString& serviceId) const;
    bool isUploadAborted(const QString& serviceId) const;

    // Set and cleared by create and finish, on every path. A create that finds its id already
    // marked is refused ("exam service is being created"): markCreating returns false then.
    bool markCreating(const QString& serviceId);
    void unmarkCreating(const QString& serviceId);
    void setFinishing(const QString& serviceId);
    void clearFinishing(const QString& serviceId);      // only while it still holds serviceId
    void setUploadAborted(const QString& serviceId);
    void clearUploadAborted(const QString& serviceId);  // only while it still holds serviceId

    // Brings the lifecycle in line with the teacher's running services at start-up.
    void reconcileRunningServices(const QString& userCode);

    ExamService(const ExamService&) = delete;
    ExamService& operator=(const ExamService&) = delete;

private:
    ExamService() = default;

    mutable QMutex creatingMutex_;
    QSet<QString> creatingIds_;
    mutable QMutex finishingMutex_;
    QString finishingServiceId_;
    mutable QMutex uploadAbortedMutex_;
    QString uploadAbortedServiceId_;
};

} // namespace cv_mivo

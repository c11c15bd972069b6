// ExamService: the exam-service singleton. It carries the operation markers that tell every
// operation whether a service is being created, being finished or has had its uploads aborted
// by a failed finish (each group has its own mutex, so reading a marker never waits behind a
// lifecycle operation), and the students' answers and submissions on the running service.
#pragma once

#include <QMutex>
#include <QSet>
#include <QString>

#include <cstdint>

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

    // Saves and grades one answer on the running service, deciding a pending select-one choice
    // first. `outCode` (may be null): 0 saved, 1 student not in the exam, 2 another alternative
    // was chosen, 3 any other failure (also when the request is not admitted).
    bool submitAnswer(const QString& userCode, const QString& serviceId, const QString& studentCode,
                      const QString& questionId, const QString& subId, int32_t questionType,
                      const QString& studentAnswer, int* outCode);
    // Hands in the student's paper: in one write transaction on the answer connection the answers
    // move to answer_static, the final paper is composed and stored with its score, the student
    // becomes submitted (end time now) and an upload task is queued; after the commit the final
    // paper file is written and the platform's End report queued. A repeated submission changes
    // no answer, score or state, writes a missing final paper file again and queues a missing
    // upload task. False when not admitted or anything in the transaction failed (nothing stays).
    bool submitPaper(const QString& userCode, const QString& serviceId, const QString& studentCode);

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

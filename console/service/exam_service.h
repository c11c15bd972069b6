// ExamService: the exam-service singleton. It carries the operation markers that tell every
// operation whether a service is being created, being finished or has had its uploads aborted
// by a failed finish (each group has its own mutex, so reading a marker never waits behind a
// lifecycle operation); the lifecycle of the teacher's services (create, activate, close,
// finish, archive, start-up reconciliation; one running service per teacher); the students'
// answers, submissions, resets and retests on the running service; and the upload pass.
//
// Operations return false with an error text that is a message-catalogue key or a registered
// English text. While a service runs, its database stays open: its general, answer-write and
// question-read connections are held registered from a successful create or activate (or the
// start-up reconciliation) until it is closed or finished, so the per-call registrations of the
// data-access objects only count a user instead of opening the file each time.
#pragma once

#include "console/db/answer_dao.h"

#include <QMap>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>

namespace cv_mivo {

struct ServicePlace;
struct SessionInfo;
class ServiceTransition;

// Adds the owner's permissions below `path` (folders u+rwx, files u+w), never group or other
// ones; a symbolic link is neither followed nor changed. True only when every change succeeded.
bool makeWritableRecursive(const QString& path);

class ExamService {
public:
    static ExamService& instance();

    bool isBeingCreated(const QString& serviceId) const;
    // False for the empty text.
    bool isFinishing(const QString& serviceId) const;
    bool isUploadAborted(const QString& serviceId) const;
    // The service being finished; empty when no finish runs.
    QString finishingServiceId() const;

    // Set and cleared by create and finish, on every path. A create that finds its id already
    // marked is refused ("exam service is being created"): markCreating returns false then.
    bool markCreating(const QString& serviceId);
    void unmarkCreating(const QString& serviceId);
    void setFinishing(const QString& serviceId);
    void clearFinishing(const QString& serviceId);      // only while it still holds serviceId
    void setUploadAborted(const QString& serviceId);
    void clearUploadAborted(const QString& serviceId);  // only while it still holds serviceId

    // Saves and grades one answer on the running service, deciding a pending select-one choice
    // first. `outCode` (may be null): an AnswerSaveOutcome (0 saved, 1 student not in the exam, 2
    // another alternative was chosen, 3 any other failure, also when the request is not admitted;
    // 4 and 5 refused by the answer gate).
    bool submitAnswer(const QString& userCode, const QString& serviceId, const QString& studentCode,
                      const QString& questionId, const QString& subId, int32_t questionType,
                      const QString& studentAnswer, int* outCode, const AnswerOrigin& origin = AnswerOrigin());
    // Hands in the student's paper: in one write transaction on the answer connection the answers
    // move to answer_static, the final paper is composed and stored with its score, the student
    // becomes submitted (end time now) and an upload task is queued; after the commit the final
    // paper file is written and the platform's End report queued. A repeated submission changes
    // no answer, score or state, writes a missing final paper file again, queues a missing
    // upload task and makes a task that failed for good pending again with no retries counted.
    // False when not admitted or anything in the transaction failed (nothing stays).
    bool submitPaper(const QString& userCode, const QString& serviceId, const QString& studentCode);

    // Lifecycle ------------------------------------------------------------------------------
    // A new service from the platform's exam: a new folder tree and service.db filled by the
    // sync, session.json "running". Refused while a readable session.json exists for the id
    // ("mivo.service.create.alreadyExists"). The teacher's other running service is closed first
    // and activated again when the create fails.
    bool create(const QString& userCode, const QString& serviceId, int32_t examFrom, QString& err);
    bool activate(const QString& userCode, const QString& serviceId, QString& err);
    bool activateLocked(const QString& userCode, const QString& serviceId, QString& err);   // operation lock held
    bool close(const QString& userCode, const QString& serviceId);
    // A service whose database is missing or cannot be opened is still closed in session.json
    // (and true); only a refused registration (blocked, closing) fails.
    bool closeLocked(const QString& userCode, const QString& serviceId, bool drain);   // operation lock held
    // Closes every running service of the teacher but `keepServiceId`.
    bool ensureSingleRunning(const QString& userCode, const QString& keepServiceId, QString& err);

    // What a finish did with the students' work (filled from the drain on, on every path).
    struct FinishOutcome {
        int32_t handedIn = 0;       // students still in the exam whose papers the finish handed in
        QStringList notDelivered;   // students whose paper or report had not reached the platform
        bool archived = false;      // the files went to the archive
    };
    // Drains, hands in every student still in the exam, generates the statistics, runs one
    // bounded upload pass, marks session.json closed and closes the database. The files are
    // deleted when every paper and report reached the platform; when some had not, they are
    // archived with their tasks and reports for the upload worker to deliver (still true, with
    // outcome->notDelivered). A student still in the exam whose hand-in failed counts among them,
    // and the files are then archived to stay for the teacher, as when the students in the exam
    // could not be read (true as well). Whenever something else went wrong the files are archived too
    // (false with "W_DrainTimeout" or "statistics failed, archived").
    bool finish(const QString& userCode, const QString& serviceId, QString& err, FinishOutcome* outcome = nullptr);
    // The step a finish of the service is at: "draining", "handingIn", "statistics",
    // "uploading" or "closing"; empty when none runs.
    QString finishPhase(const QString& serviceId) const;
    // Moves the service folder to the archive (the archive already there is kept under
    // "<serviceId>.<n>" beside it), with its served materials and archive.meta, which records
    // `reason` (an ArchiveMeta reason; empty: none).
    bool archiveServiceData(const QString& userCode, const QString& serviceId, QString& err,
                            const QString& reason = QString());
    // Removes the teacher's service folders that hold neither a readable session.json nor a
    // service.db (and are not being created).
    void cleanupOrphanDirs(const QString& userCode);
    // Start-up: keeps the teacher's most recently active running service and closes the others.
    void reconcileRunningServices(const QString& userCode);

    // Students ---------------------------------------------------------------------------------
    bool resetAnswer(const QString& userCode, const QString& serviceId, const QString& studentCode,
                     const QString& questionId, const QString& subId, int32_t questionType,
                     QString* outStandardAnswer, int* outType);
    // A submitted student back to not started: answers, paper snapshot, upload tasks, command
    // slot and queued reports go.
    bool resetStudent(const QString& userCode, const QString& serviceId, const QString& studentCode, QString& err);
    // Withdraws a retest application while the student is still submitted.
    bool rejectRetest(const QString& userCode, const QString& serviceId, const QString& studentCode, QString& err);
    // Unbinds the student from his machine (token, address, machine name).
    bool changePc(const QString& userCode, const QString& serviceId, const QString& studentCode);

    // Uploads ----------------------------------------------------------------------------------
    // One pass over the due upload tasks of the running service (the upload worker's thread).
    void runUploader(const QString& userCode, const QString& serviceId);
    // One pass over the teacher's archived services that still hold undelivered papers or
    // reports (the upload worker's thread): kept reports first, then every task, failed ones
    // included, each when its backoff is over. An archive kept only for undelivered papers is
    // removed once nothing is left in it. `stop` (may be empty) is asked before every task.
    void runArchiveUploads(const QString& userCode, const std::function<bool()>& stop);

    // An archive of the teacher that still holds undelivered papers or reports.
    struct UndeliveredArchive {
        QString folder;          // the archive folder's name ("<serviceId>" or "<serviceId>.<n>")
        QString serviceId;
        QString name;            // the exam's name from the archived session.json
        QStringList students;    // whose paper or report has not reached the platform
    };
    QList<UndeliveredArchive> undeliveredArchives(const QString& userCode);
    // The students whose paper or report of `place` has not reached the platform; `ok` (may be
    // null) false when its database could not be read. `queued`: the in-memory report queue too.
    QStringList undeliveredStudents(const ServicePlace& place, bool queued, bool* ok);

    // The connection names held for the running service (tests).
    QStringList heldConnections() const;
    // Forgets the held names of the service without releasing them, after someone else
    // force-closed its connections (a purge; tests).
    void forgetHeldConnections(const QString& serviceId) { dropHeldConnections(serviceId, true); }
    // The drain time-out of each of finish's two drains, 10000 ms (tests make it short).
    void setFinishDrainTimeoutMs(int32_t ms) { drainTimeoutMs_.store(ms); }

    ExamService(const ExamService&) = delete;
    ExamService& operator=(const ExamService&) = delete;

private:
    ExamService() = default;

    // The hand-in transaction of submitPaper, without its admission checks.
    bool handIn(const QString& userCode, const QString& serviceId, const QString& studentCode);
    // Hands in every student still in the exam; the number handed in. `notHandedIn` gets those
    // whose hand-in failed; `listed` is false when the students in the exam could not be read.
    int32_t handInSitting(const QString& userCode, const QString& serviceId, QStringList& notHandedIn, bool& listed);

    // One upload pass over the tasks of `place` (live or archived).
    struct PassRules {
        std::function<bool()> stop;   // asked before every task
        bool retryFailed = false;     // failed tasks are tried again (with backoff)
        bool ignoreBackoff = false;   // every task is tried now
    };
    void uploadPass(const ServicePlace& place, const PassRules& rules);
    void setFinishPhase(const QString& serviceId, const char* phase);
    void noteArchive(const QString& dir, const QStringList& students);
    void forgetArchive(const QString& dir);

    // The create's steps, in order; a step that fails has set the job's failure and removed what
    // it made.
    struct CreateJob;
    bool admitCreate(CreateJob& job, ServiceTransition& transition);
    bool buildServiceFiles(CreateJob& job);
    void releaseServiceConnection(const CreateJob& job);
    bool clearResidualDir(CreateJob& job);
    static bool makeDirectoryTree(CreateJob& job);
    static bool localizeNoMaterials(CreateJob& job);
    static bool openCreatedDb(CreateJob& job);
    static bool syncExamData(CreateJob& job);
    bool commitCreate(CreateJob& job, ServiceTransition& transition);
    static SessionInfo createdSession(const CreateJob& job);
    void holdCreatedConnections(const CreateJob& job);
    void restoreAfterFailedCreate(const CreateJob& job);

    void holdConnections(const QString& userCode, const QString& serviceId);
    // Releases the held names of that service; `forceClosed`: they are closed already.
    void dropHeldConnections(const QString& serviceId, bool forceClosed);

    std::atomic<int32_t> drainTimeoutMs_{10000};
    mutable QMutex heldMutex_;
    QMap<QString, QStringList> held_;   // serviceId -> names registered once by holdConnections

    mutable QMutex creatingMutex_;
    QSet<QString> creatingIds_;
    mutable QMutex finishingMutex_;
    QString finishingServiceId_;
    QString finishPhase_;
    // Archive folder -> its undelivered students, as last counted.
    mutable QMutex archivesMutex_;
    QMap<QString, QStringList> archiveCounts_;
    mutable QMutex uploadAbortedMutex_;
    QString uploadAbortedServiceId_;
};

} // namespace cv_mivo

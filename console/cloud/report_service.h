// ReportService: the in-memory queue of exam-record reports to the central platform (a student
// started, a student submitted). The exam flow only appends; the upload worker's pass sends the
// queue in order later (flush), so a start or a submission never waits for the platform. The
// queue is lost when the console quits, except for the entries of a finished service whose
// files are kept: keepForService moves them into that service's own database (table
// report_queue), where they stay, in order, until flushKept has delivered them.
#pragma once

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>

namespace cv_mivo {

struct ReportEntry {
    enum Kind : int { Start = 0, End = 1 };
    int kind = Start;
    QString serviceId;      // sent as examId
    QString studentCode;    // for discarding and log lines
    QString studentId;      // the platform's student id
    int64_t eventSecs = 0;  // when the student started or submitted, Unix seconds
    int64_t enqueuedSecs = 0;
    int64_t seq = 0;        // unique, from a process-wide counter (the first entry has 1)
    int refusals = 0;       // answers of the platform that refused this entry
};

class ReportService {
public:
    static ReportService& instance();

    // Append an entry under the queue's mutex; never fail towards the caller.
    void enqueueStart(const QString& serviceId, const QString& studentCode, const QString& studentId,
                      int64_t startSecs);
    void enqueueEnd(const QString& serviceId, const QString& studentCode, const QString& studentId,
                    int64_t submitSecs);
    // Sends the queued entries in order to the platform (updateStatus); the first failure keeps
    // that entry and the rest for the next pass. An entry the platform refused kRefusalLimit
    // times is dropped (with an ERROR line) and the flush goes on; failures without an answer
    // keep the queue without limit.
    void flush();
    static constexpr int kRefusalLimit = 3;
    static constexpr int kPostTimeoutMs = 20000;
    // Removes every queued entry of the student.
    void discardForStudent(const QString& serviceId, const QString& studentCode);

    // A copy of the queue, oldest first.
    QList<ReportEntry> pending() const;
    // The students with a queued entry of the service, in code order.
    QStringList pendingStudents(const QString& serviceId) const;

    // Kept entries, on a registered connection of the service's database. keepForService moves
    // the service's queued entries there in one transaction (the table is made when missing);
    // when that fails they stay queued here and the result is false.
    bool keepForService(const QString& serviceId, const QString& connectionName);
    // Sends the kept entries of that database in order as flush sends the queue: a sent entry is
    // deleted, a refusal counted (the kRefusalLimit-th drops the entry), and the first failure
    // without an answer ends the call with false. `stop` (may be empty) is asked before each
    // entry; true ends the call (false). True when nothing is left.
    bool flushKept(const QString& connectionName, const std::function<bool()>& stop = {});
    // The students with a kept entry, in code order; `ok` false when the table could not be read
    // (a missing table holds nothing).
    QStringList keptStudents(const QString& connectionName, bool* ok = nullptr) const;
    static constexpr const char* kKeptTable = "report_queue";

    ReportService(const ReportService&) = delete;
    ReportService& operator=(const ReportService&) = delete;

private:
    ReportService() = default;
    enum class Sent { Ok, Refused, Failed };
    // One updateStatus post; `msg` gets the platform's or the transport's text.
    static Sent send(const ReportEntry& entry, QString* msg);
    void enqueue(int kind, const QString& serviceId, const QString& studentCode, const QString& studentId,
                 int64_t eventSecs);

    mutable QMutex mutex_;
    QList<ReportEntry> queue_;
    std::atomic<int64_t> seq_{0};
};

} // namespace cv_mivo

// SyncService: pulls one exam from the central platform into the database of a newly created
// exam service, reports the sync back to the platform and keeps the outcome for its caller
// (exam-service creation, which copies the exam name and the summary into session.json).
//
// All or nothing for the database: the document is fetched, checked and its materials mirrored
// before any write; then one write transaction on the service's general connection empties and
// fills the service tables and is committed or rolled back whole. Reporting comes afterwards and
// never changes the result.
//
// The outcome is process-wide and unguarded, so calls must not overlap (the creation serialises
// them). A call blocks its thread for the platform call (up to 180000 ms), the downloads and the
// writes; the database write lock is taken only after all network work.
#pragma once

#include "console/cloud/server_api_client.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace cv_mivo {

enum class SyncFailureKind : int {
    None = 0,
    ServerNotConfigured = 1,
    SessionMissing = 2,
    NetworkFailed = 3,
    HttpStatusFailed = 4,
    ServerRejected = 5,
    BadResponse = 6,
    MissingFields = 7,
    LocalizeFailed = 8,
    DatabaseFailed = 9,
};

struct SyncOutcome {
    QString examName;          // examInfo.name of the last document that passed the pre-check
    QString classNames;        // names of the synced classes joined with ","
    int showAnalysis = 0;
    int showResult = 0;
    double passingScore = 0;
    bool hasPassingScore = false;
    double totalScore = 0;
    bool hasTotalScore = false;
    int classCount = 0;        // distinct class ids written
    int studentCount = 0;      // distinct student codes written
    int questionCount = 0;
    int paperCount = 0;
    int skippedStudents = 0;
    int skippedQuestions = 0;
    int skippedPapers = 0;
    int studentsWithoutClass = 0;
    bool emptyRoster = false;
    QStringList warnings;      // message keys of the last successful sync
    SyncFailureKind failureKind = SyncFailureKind::None;
};

// "key: detail", or the bare key when the detail is empty.
QString keyedError(const QString& key, const QString& detail);
// The failure kind and error text of a failed platform call.
void describeServerFailure(const ServerApiResult& result, SyncFailureKind* kind, QString* error);
// A short readable reason for the platform's sync record (at most 200 characters).
QString summarizeSyncError(const QString& error);
// data, examInfo and paper of an exam document; false with the keyed error text.
bool structuralPreCheck(const QJsonObject& document, QString* error);

class SyncService {
public:
    static SyncService& instance();

    // fetchAndPopulate, then the report to the platform; returns fetchAndPopulate's result.
    bool syncExam(const QString& userCode, const QString& serviceId, int examFrom, QString* error);
    // On false `error` describes the failure and outcome().failureKind classifies it.
    bool fetchAndPopulate(const QString& userCode, const QString& serviceId, int examFrom, QString* error);

    const SyncOutcome& outcome() const { return outcome_; }
    void reset() { outcome_ = SyncOutcome(); }   // tests

    SyncService() = default;
    SyncService(const SyncService&) = delete;
    SyncService& operator=(const SyncService&) = delete;

private:
    SyncOutcome outcome_;
};

} // namespace cv_mivo

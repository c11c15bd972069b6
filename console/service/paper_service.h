// PaperService: the papers of individual students. assemble builds a student's own paper from
// the service's paper template when the student starts, stores it as the student's snapshot,
// seeds his answer rows and marks him as in the exam, all in one write transaction on the
// service's general connection; after the commit the platform's Start report is queued.
// rebuild applies the student's choice between the alternatives of the paper's select-one groups
// (explicitly, or through ensureChoiceForAnswer on his first answer to one of them) once.
// composeFinalPaper turns the snapshot of a submitted student into his final paper.
// Process-wide, stateless and reentrant; called on the HTTP connection threads.
#pragma once

#include "console/db/answer_dao.h"
#include "console/db/db_manager.h"
#include "console/paper/paper_builder.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace cv_mivo {

// Result codes of PaperService::assemble besides the paper engine's own.
enum AssembleCode : int {
    AssembleOk = 0,
    AssemblePaperNotFound = 1,   // "paper not found: <paperId>"
    AssembleNotAvailable = 3,    // not admitted, finishing, or the database could not be opened
    AssembleWriteFailed = 4,     // the transaction failed, or the student already submitted
};

// Result codes of PaperService::rebuild besides the paper engine's own.
enum ChoiceCode : int {
    ChoiceOk = 0,
    ChoiceRefused = 1,        // no snapshot, not a select-one alternative, or decided already
    ChoiceNotAvailable = 3,   // not admitted, finishing, no database, student not in the exam
    ChoiceWriteFailed = 4,    // the transaction, the snapshot update, a row deletion or the commit
};

// Why PaperService::rebuild refused a choice.
enum ChoiceErrKind : int {
    ChoiceErrNone = 0,
    ChoiceErrNotOptional = 1,   // not an alternative of a select-one group, and nothing chosen yet
    ChoiceErrDecided = 2,       // another alternative was chosen (before, or by a concurrent call)
};

// Puts the student's saved answers into the student view of his paper, in place: each question
// (each sub-question of a composite one, keyed "<questionId>:<subId>") with a work copy gets its
// "studentAnswer" and, when the work copy's details hold a text or object "extraInfo", that
// value. Lists in which nothing changed are not rewritten; a paper without "moduleList" stays as
// it is.
void mergeAnswersIntoPaper(QJsonObject& paper, const QHash<QString, WorkCopy>& workCopies);

// The distinct positive question types of the service's papers, ascending: of the one paper
// paperId unless manualType is 1 or paperId is empty, else of every paper. Empty (with a
// warning) when the papers cannot be read or hold no types. Read once per service, paper and
// manual type (what it found is kept; an empty result is read again next time); the service's
// papers are written when it is created, which forgets what was kept of it
// (forgetEnvQuesTypes).
QJsonArray envQuesTypes(const QString& userCode, const QString& serviceId, const QString& paperId, int32_t manualType);
void forgetEnvQuesTypes(const QString& userCode, const QString& serviceId);
// The papers' rows and templates a start reads are kept per service file once read (a lab's
// starts share them); the service's papers written anew forget them.
void forgetKeptPapers(const QString& userCode, const QString& serviceId);
// False only when no paper of the file at `path` (read through the registered `connectionName`)
// has a select-one group, so that no student of it has alternatives to choose between; read once
// per file and kept like the papers. A failed read answers true.
bool papersHaveSelectOne(const QString& connectionName, const QString& path);

// What a start that assembled and stored the student's paper stored: the snapshot text (and the
// object it was written from), the work copies of the seeded rows and the remaining seconds, as
// the commit holds them.
struct StoredStart {
    bool stored = false; // false: nothing was stored (already in the exam, or a failure)
    QByteArray snapshot;   // its text, UTF-8
    QJsonObject snapshotObject;
    QList<WorkCopy> workCopies;
    int32_t remaining = 0;
};

class PaperService {
public:
    static PaperService& instance();

    // Code 0 with the built paper when assembled, and also when the student was already in the
    // exam (then nothing is written: the stored snapshot stays his paper). A student who has
    // submitted gets code 4, "already submitted". On every failure nothing is left behind and
    // the paper is a default one. `storedStart` (may be null) receives what the start stored.
    cv_paper::PaperBuildResult assemble(const QString& userCode, const QString& serviceId, const QString& paperId,
                                        const QString& studentCode, StoredStart* storedStart = nullptr) const;

    // Before an answer is stored: when the question is one of the alternatives still waiting in
    // the student's snapshot, chooses it (rebuild). False only when that choice was needed and
    // failed; a database that cannot be opened lets the answer go ahead.
    bool ensureChoiceForAnswer(const QString& userCode, const QString& serviceId, const QString& studentCode,
                               const QString& questionId) const;

    // Chooses the alternative holding questionId: the snapshot gets the paper with only that
    // alternative, has_choice_ques goes from 0 to 1 (compare-and-set: the first caller wins) and
    // the answer rows of questions no longer in the paper are deleted, in one write transaction
    // on the service's general connection. Code 0 with the rebuilt paper, or with the stored one
    // when the question's alternative was chosen already (nothing written); otherwise a default
    // paper and a ChoiceCode (or the engine's code), `errKind` (may be null) telling why.
    cv_paper::PaperBuildResult rebuild(const QString& userCode, const QString& serviceId, const QString& studentCode,
                                       const QString& questionId, int* errKind) const;

    // On a connection the caller registered (inside its submission transaction): the student's
    // snapshot with every answered question's and sub-question's answer, points and correctness
    // from answer_static, the composite questions' sums, "totalScore" (full marks), "paperScore",
    // "studentCode" and "studentName". Scores are rounded with cv_paper::roundScore2. False, with
    // nothing filled, when the student has no snapshot with "moduleList". Writes nothing.
    bool composeFinalPaper(DbManager& db, const QString& connectionName, const QString& studentCode,
                           QJsonObject& finalPaper, double& paperScore) const;

    // The data of a submitted student's analysis reply from his newest snapshot:
    // {"available": false, "reason": "not_submitted"} before submission,
    // {"available": false, "reason": "analysis_disabled"} when neither showAnalysis nor
    // showResult is on, else "available" true with both switches, "totalScore", "paperScore",
    // "moduleScoreList" (full marks and points per module, two decimals, halves upward) and, with
    // showAnalysis, the final paper as "paper". The switches come from the running-service
    // snapshot only when it is loaded for this service; otherwise both count 0. An empty object
    // when the database cannot be opened, there is no readable snapshot, or a submitted paper has
    // no modules.
    QJsonObject buildAnalysisData(const QString& userCode, const QString& serviceId, const QString& studentCode) const;

    PaperService(const PaperService&) = delete;
    PaperService& operator=(const PaperService&) = delete;

private:
    PaperService() = default;
};

} // namespace cv_mivo

// PaperService: the papers of individual students. assemble builds a student's own paper from
// the service's paper template when the student starts, stores it as the student's snapshot,
// seeds his answer rows and marks him as in the exam, all in one write transaction on the
// service's general connection; after the commit the platform's Start report is queued.
// Process-wide, stateless and reentrant; called on the HTTP connection threads.
#pragma once

#include "console/paper/paper_builder.h"

#include <QString>

namespace cv_mivo {

// Result codes of PaperService::assemble besides the paper engine's own.
enum AssembleCode : int {
    AssembleOk = 0,
    AssemblePaperNotFound = 1,   // "paper not found: <paperId>"
    AssembleNotAvailable = 3,    // not admitted, finishing, or the database could not be opened
    AssembleWriteFailed = 4,     // the transaction failed, or the student already submitted
};

class PaperService {
public:
    static PaperService& instance();

    // Code 0 with the built paper when assembled, and also when the student was already in the
    // exam (then nothing is written: the stored snapshot stays his paper). A student who has
    // submitted gets code 4, "already submitted". On every failure nothing is left behind and
    // the paper is a default one.
    cv_paper::PaperBuildResult assemble(const QString& userCode, const QString& serviceId, const QString& paperId,
                                        const QString& studentCode) const;

    PaperService(const PaperService&) = delete;
    PaperService& operator=(const PaperService&) = delete;

private:
    PaperService() = default;
};

} // namespace cv_mivo

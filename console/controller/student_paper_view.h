// The student's paper as the exam page shows it, shared by the start, paper, answer and
// operation replies.
#pragma once

#include "console/service/paper_service.h"

#include <QJsonObject>
#include <QString>

namespace cv_mivo {

// The student's newest paper snapshot with the answers saved so far merged in; the empty object
// when the student has no snapshot (a snapshot that is no JSON object reads as the empty paper).
// A read that fails sets `failed` (may be null): the view is then no view, never one without
// the student's answers.
QJsonObject buildStudentPaperView(const QString& userCode, const QString& serviceId, const QString& studentCode,
                                  bool* failed = nullptr);

// {paper: the view, remainingSecs: the stored remaining seconds (0 when negative),
//  durationSeconds: the running service's configured duration}; `failed` as above, also for
// the remaining seconds.
QJsonObject buildStartData(const QString& userCode, const QString& serviceId, const QString& studentCode,
                           bool* failed = nullptr);
// The same from what a start has just stored (PaperService::assemble), without reading it back.
QJsonObject buildStartData(const StoredStart& stored);

} // namespace cv_mivo

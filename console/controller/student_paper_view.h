// The student's paper as the exam page shows it, shared by the start, paper, answer and
// operation replies.
#pragma once

#include <QJsonObject>
#include <QString>

namespace cv_mivo {

// The student's newest paper snapshot with the answers saved so far merged in; the empty object
// when the student has no snapshot (a snapshot that is no JSON object reads as the empty paper).
QJsonObject buildStudentPaperView(const QString& userCode, const QString& serviceId, const QString& studentCode);

// {paper: the view, remainingSecs: the stored remaining seconds (0 when negative),
//  durationSeconds: the running service's configured duration}.
QJsonObject buildStartData(const QString& userCode, const QString& serviceId, const QString& studentCode);

} // namespace cv_mivo

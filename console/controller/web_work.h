// A web operation question graded from the student's own work: the folder the agent's engine
// packed and uploaded with the answer role (the row's attached document, encrypted with the
// document key), checked by the checks in the question's rule (console/scoring/web_checks.h).
//
//   const WebWork work = webWorkOf(teacher, serviceId, studentCode, questionId, subId);
//   origin.webChecks = work.verdicts;
#pragma once

#include <QJsonObject>
#include <QString>

namespace cv_mivo {

struct WebWork {
    bool hasChecks = false;   // the question's rule holds checks
    QJsonObject verdicts;     // by item id: whether all of the item's checks pass on the work
};

// The verdicts of the question's checks on the student's latest uploaded work; an item with checks
// fails them when no work was uploaded or it cannot be read. A rule whose checks do not read
// gives no verdicts (logged).
WebWork webWorkOf(const QString& userCode, const QString& serviceId, const QString& studentCode,
                  const QString& questionId, const QString& subId);

// The student's last answer to the item as the console graded it: {"answerList": [{"itemId",
// "studentAnswer"}...], "extraInfo"} from the row's details, for grading again when new work comes.
QString lastWebAnswer(const QString& userCode, const QString& serviceId, const QString& studentCode,
                      const QString& questionId, const QString& subId);

// The stored type of the item the answer goes to: the question's type, or for a composite
// question's sub-question its sub-type; 0 without a row.
int storedItemType(const QString& userCode, const QString& serviceId, const QString& studentCode,
                   const QString& questionId, const QString& subId, int* questionType = nullptr);

// New work of a web item arrived: its last answer is graded again with the checks' verdicts on
// that work (nothing for an item of another type or a question without checks).
void gradeWebWorkAgain(const QString& userCode, const QString& serviceId, const QString& studentCode,
                       const QString& questionId, const QString& subId);

// The rule as the agent may have it: a web question's checks left out (an empty object when
// nothing else is left).
QJsonObject ruleWithoutChecks(const QJsonObject& rule);

} // namespace cv_mivo

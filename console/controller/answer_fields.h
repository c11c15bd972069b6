// The fields of an answer request as the student page and the operation engine send them, the
// answer types the console accepts, and the rewriting of links to this console inside an answer.
#pragma once

#include "console/controller/request_guards.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace cv_mivo {

// The body of /submit/answer and /op/ques/answer.
struct SubmitAnswerRequest {
    StudentAuthFields auth;
    QString questionId;        // CvNumber::toString of the member
    QString subId;             // as questionId
    int32_t questionType = 0;  // a whole JSON number inside 32 bits, else 0
    int32_t subType = 0;       // as questionType; only with a non-empty subId and the member present
    QString answer;            // a text as it is, an object or array as compact JSON, null or missing ""
    bool answerIsScalar = false;   // `answer` is a number or a boolean (refused)
};

SubmitAnswerRequest readSubmitAnswerRequest(const QJsonObject& body);

// The type the answer is graded as: subType for a sub-question that names one, else questionType.
int32_t effectiveAnswerType(const SubmitAnswerRequest& request);

// The largest answer of a question kind, in UTF-8 bytes of the answer as stored (a text as it
// is, an object or array as compact JSON):
//   1 to 3 (choices, true or false): 1 KiB; 4 (blanks): 64 KiB;
//   an operation (21 to 23, 31 to 33, 41, 42, 51 to 60, 99 to 110: the items the agent's engine
//   graded): 1 MiB; any other kind (written answers, a composite question as a whole): 256 KiB.
qint64 maxAnswerBytes(int32_t type);
constexpr qint64 kMaxAnswerBytes = 1LL << 20;
// The body of an answer route: the largest answer and the fields beside it.
constexpr qint64 kMaxAnswerBodyBytes = kMaxAnswerBytes + (16LL << 10);

// Every plain-HTTP link to the console on `port` (whatever host the page used) whose path goes on
// with "urlfile", "avatar" or "web_wps" followed by "/" or the end of the text gets
// `placeholderBase` in place of "http://<host>:<port>": so an answer stores the console's files
// independent of the address the page reached it by. The host is one or more characters, none of
// them "/", "\\", white space, a quote, "<" or ">". Anything else stays as it is. Linear in the
// length of the text.
QString normaliseAnswerLinks(const QString& text, int port, const QString& placeholderBase);

} // namespace cv_mivo

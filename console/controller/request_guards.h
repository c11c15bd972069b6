// The checks that every console API handler makes before it touches a service: who is calling
// and whether the running exam service admits the request.
//
// Each check writes its own refusal (code "1", a "mivo.*" key, HTTP status 200) into the response
// and returns false (or the empty text); the handler then stops and touches nothing. None keeps
// state: the running service's id and times are copied under ServiceRuntime's lock and used after
// it is released. Every check may run on any connection thread, several at once.
//
//   const QJsonObject body = requestObject(*request);
//   if (!checkTeacherAuth(body, response)) return;
//   const QString serviceId = checkTeacherServiceId(body, response);
//   if (serviceId.isEmpty()) return;
#pragma once

#include "console/db/student_states.h"
#include "console/httpsvr/http_request.h"
#include "console/httpsvr/http_response.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace cv_mivo {

// What every student route but the login carries.
struct StudentAuthFields {
    QString serviceId;
    QString studentCode;
    QString token;
};

// The three fields from a JSON object; a missing or non-text member is the empty text.
StudentAuthFields studentAuthFields(const QJsonObject& data);
// The three fields from the request parameters (query string or form fields) only.
StudentAuthFields studentAuthFieldsFromParams(const cv_httpsvr::HttpRequest& request);

// The logged-in teacher's token: `userCode` and `token` (text) from `data`. Either empty:
// "mivo.auth.userCodeAndTokenRequired" without any token lookup; a token that
// AuthService::requireUser refuses for a teacher: the key of its error text (see
// writeServiceError), "mivo.auth.missingToken" when the text is empty. A refusal carries the
// members of `extra` in its `data`.
bool checkTeacherAuth(const QJsonObject& data, cv_httpsvr::HttpResponse* response,
                      const QJsonObject& extra = QJsonObject());

// The running service's id when `data` names no `serviceId` (trimmed) or names that one;
// otherwise the empty text after "mivo.common.noRunningService" (nothing runs) or
// "mivo.common.serviceNotRunning" (another id).
QString checkTeacherServiceId(const QJsonObject& data, cv_httpsvr::HttpResponse* response);

// The student's token against the digest stored in the running service's database, read on
// every call (so a new login takes effect at once). Refusals, in this order:
// "mivo.auth.noTeacherLoggedIn", "mivo.auth.studentNotLoggedInOrServiceIdMismatch" (an empty
// serviceId or studentCode), "mivo.student.service.finished" (a service this console finished)
// or "mivo.auth.serviceInterrupted" (any other service that is not the running one),
// "mivo.student.upload.dbErrorRetry" (the token could not be read), "mivo.auth.tokenMismatch"
// (an empty token, no stored token, or another one). The lines of the last two go through
// RefusalLog::studentAuth by the request's peer address.
bool checkStudentAuth(const cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response,
                      const QString& serviceId, const QString& studentCode, const QString& token);

// The refusal of a student request for a service that is not (or no longer) running:
// "mivo.student.service.finished" when this console finished it since it started, else
// "mivo.auth.serviceInterrupted" (closed, replaced by another, or unknown).
void refuseServiceNotRunning(cv_httpsvr::HttpResponse* response, const QString& serviceId);

// The student's exam_state (kNoStateRow without a row) into `state`. A failed read is no state: it logs
// an error naming `op`, refuses with `failKey` (the route's own service error) and returns false.
bool readStudentExamState(const QString& teacher, const QString& serviceId, const QString& studentCode,
                          cv_httpsvr::HttpResponse* response, const char* op, const char* failKey, int32_t* state);

// The refusal of a student route without a failure key of its own when a database read fails.
extern const char* const kStudentDbErrorKey;

// When `failed` (a read of the student's data failed): an error line "<what> failed, serviceId=…
// studentCode=…", the refusal `failKey`, and true; otherwise false.
bool refuseFailedRead(bool failed, cv_httpsvr::HttpResponse* response, const char* what, const QString& serviceId,
                      const QString& studentCode, const char* failKey = kStudentDbErrorKey);

// The running service's time window on the server clock (SvrTimeService::nowSecs): before a
// start time "mivo.student.service.notStarted"; after an end time, when enforceEnd,
// "mivo.student.service.ended". A bound of 0 or less is no bound; now equal to a bound passes.
bool checkServiceWindow(cv_httpsvr::HttpResponse* response, bool enforceEnd);

// The family user's check: the token from the `Authorization` header (a "Bearer " prefix is
// accepted), `userCode` from `body`; a refusal goes out through writeAuthError. `userCode`
// (may be null) receives the body's userCode.
bool checkFamilyAuth(const cv_httpsvr::HttpRequest& request, const QJsonObject& body,
                     cv_httpsvr::HttpResponse* response, QString* userCode = nullptr);

// A refusal from an authentication error text: the key the catalogue resolves it to (as a key
// or as an English text), else the text itself as `msg` without a key.
void writeAuthError(cv_httpsvr::HttpResponse* response, const QString& error);

// True for a loopback peer address (127.0.0.0/8, ::1), an IPv4-mapped loopback
// ("::ffff:127.0.0.1") included; false for an empty or unparsable text and any other address.
bool isLoopbackPeer(const QString& peerAddress);

} // namespace cv_mivo

// Reading console API requests and writing their replies, shared by the controllers.
//
// Every reply is HTTP 200 in the console's envelope: success {code "0", msg "success", data},
// refusal {code "1", msg (the catalogue text), msgKey, data {}}, or, for a service error text
// that is no catalogue entry, {code, msg, data {}} without msgKey.
#pragma once

#include "console/httpsvr/http_request.h"
#include "console/httpsvr/http_response.h"
#include "console/service/service_runtime.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace cv_mivo {

// The envelope's code of a refusal.
inline const QString kOne = QStringLiteral("1");

// A refusal (code "1") with the catalogue key `key`; no response writes nothing.
void refuse(cv_httpsvr::HttpResponse* response, const char* key);

// "true" or "false", as the replies spell a flag.
QString boolText(bool b);

// The body member `name` when it is a JSON text; empty when it is missing or of another type.
QString bodyText(const QJsonObject& body, const char* name);

// The running service's information as the login and create replies give it: id, name,
// description (texts), startTime, endTime (seconds) and state.
QJsonObject serviceInfoJson(const RuntimeServiceInfo& info);

// The request body as one JSON object, whatever the method; an empty body or one that is not a
// JSON object reads as the empty object.
QJsonObject requestObject(const cv_httpsvr::HttpRequest& request);

// The body object, to which each of `keys` that is missing or empty there is added as text from
// the request parameter of the same name (query string or form field) when that is not empty.
QJsonObject teacherRequestData(const cv_httpsvr::HttpRequest& request, const QStringList& keys);

// A refusal from the error text of a service: an empty text writes `fallbackKey`; a text that is
// a catalogue key or a registered English text, optionally followed by ": " and a detail, writes
// that key with the detail in place of its "%1"; any other text goes out as `msg` without a key.
// A non-empty scope applies that scope's texts.
void writeServiceError(cv_httpsvr::HttpResponse* response, const QString& code, const QString& error,
                       const QString& fallbackKey, const QString& scope = QString());

// Adds the members of `extra` to the `data` of the reply already written (a member of the same
// name is replaced); an empty `extra` changes nothing.
void mergeReplyData(cv_httpsvr::HttpResponse* response, const QJsonObject& extra);

// The catalogue text of a key, the key itself when it has none.
QString msgTextOrKey(const QString& key);

} // namespace cv_mivo

// Paging and filter parameters of the teacher's list views: each is looked up in the JSON body
// first, then among the request's query or form parameters.
#pragma once

#include "console/httpsvr/http_request.h"
#include "console/httpsvr/http_response.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace cv_mivo {

// The body's JSON number (its whole part) when it lies inside the 32-bit range; else the body's
// text, trimmed, when it parses as a decimal 32-bit integer; else the request parameter likewise;
// else `fallback`. A number outside the range, like a text that does not parse, reads as absent.
int32_t readIntParam(const QJsonObject& body, const cv_httpsvr::HttpRequest& request, const QString& key,
                     int32_t fallback);
// The first value of 0 or more over the aliases in order (each read as readIntParam reads);
// -1 when none yields one.
int32_t firstIntParam(const QJsonObject& body, const cv_httpsvr::HttpRequest& request, const QStringList& aliases);
// The body's text, trimmed; the decimal form of the body's number; when the body holds neither,
// the request parameter, trimmed; else the empty text.
QString readTextParam(const QJsonObject& body, const cv_httpsvr::HttpRequest& request, const QString& key);
// The first non-empty readTextParam over the aliases in order, else the empty text.
QString firstTextParam(const QJsonObject& body, const cv_httpsvr::HttpRequest& request, const QStringList& aliases);

// The body member as text: a text as it is, a whole JSON number in decimal; anything else empty.
QString bodyFieldText(const QJsonObject& body, const char* name);
// A teacher route's service id: false after writing the refusal of an empty one
// ("mivo.teacher.serviceIdRequired") or of one that is no valid id ("mivo.teacher.invalidServiceId").
bool acceptServiceId(const QString& serviceId, cv_httpsvr::HttpResponse* response);

struct Paging {
    int32_t offset = 0;
    int32_t limit = 1;
};

// limit: pageSize clamped to 1 .. 200; offset: (page - 1) * limit in 64 bits, capped at total,
// never below 0.
Paging computePaging(int32_t page, int32_t pageSize, int32_t total);

} // namespace cv_mivo

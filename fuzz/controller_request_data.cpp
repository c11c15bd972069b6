// Fuzz target: what the console API's controllers read of a request before any handler runs: the
// body as the request data (with parameters filling missing keys), the student's fields, a
// service's error text turned into a reply, a reply body merged with extra data, every member
// read as a whole number (examFrom), and the peer address of the loopback check. The input is split at its first NUL byte: the body before it, a
// text used as parameter, error text and peer address after it.
#include "console/controller/json_whole_int.h"
#include "console/controller/reply_writers.h"
#include "console/controller/request_guards.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const int nul = bytes.indexOf('\0');
    const QByteArray body = nul < 0 ? bytes : bytes.left(nul);
    const QString rest = nul < 0 ? QString() : QString::fromUtf8(bytes.mid(nul + 1));

    cv_httpsvr::HttpRequest request;
    request.method = QStringLiteral("POST");
    request.body = body;
    request.params.insert(QStringLiteral("token"), rest);
    request.params.insert(QStringLiteral("serviceId"), rest);
    const QJsonObject requestData = cv_mivo::teacherRequestData(
        request, {QStringLiteral("userCode"), QStringLiteral("token"), QStringLiteral("serviceId")});
    const cv_mivo::StudentAuthFields fields = cv_mivo::studentAuthFields(requestData);
    (void)fields;
    (void)cv_mivo::studentAuthFieldsFromParams(request);
    for (auto it = requestData.constBegin(); it != requestData.constEnd(); ++it)
        (void)cv_mivo::jsonWholeIntOr(it.value(), -1);

    cv_httpsvr::HttpResponse response;
    cv_mivo::writeServiceError(&response, QStringLiteral("1"), rest, QStringLiteral("mivo.auth.missingToken"));
    cv_mivo::mergeReplyData(&response, requestData);
    response.body = body;   // whatever a handler left behind
    cv_mivo::mergeReplyData(&response, QJsonObject{{QStringLiteral("k"), rest}});
    (void)cv_mivo::msgTextOrKey(rest);
    (void)cv_mivo::isLoopbackPeer(rest);
    return 0;
}

// Fuzz target: the teacher list views' parameter readers and paging over an arbitrary request:
// the input is split at its first NUL byte into the JSON body and a text given as every query
// parameter.
#include "console/controller/reply_writers.h"
#include "console/controller/request_params.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const int nul = bytes.indexOf('\0');
    cv_httpsvr::HttpRequest request;
    request.method = QStringLiteral("POST");
    request.body = nul < 0 ? bytes : bytes.left(nul);
    const QString param = nul < 0 ? QString() : QString::fromUtf8(bytes.mid(nul + 1));
    const QStringList keys{QStringLiteral("page"), QStringLiteral("pageSize"), QStringLiteral("state"),
                           QStringLiteral("exam_state"), QStringLiteral("name"), QStringLiteral("keyword")};
    for (const QString& k : keys) request.params.insert(k, param);
    const QJsonObject body = cv_mivo::requestObject(request);

    const int32_t page = cv_mivo::readIntParam(body, request, QStringLiteral("page"), 0);
    const int32_t pageSize = cv_mivo::readIntParam(body, request, QStringLiteral("pageSize"), 0);
    const int32_t state = cv_mivo::firstIntParam(body, request, {QStringLiteral("state"), QStringLiteral("status")});
    (void)cv_mivo::readTextParam(body, request, QStringLiteral("name"));
    (void)cv_mivo::firstTextParam(body, request, {QStringLiteral("keyword"), QStringLiteral("nameLike")});
    const cv_mivo::Paging p = cv_mivo::computePaging(page, pageSize, state < 0 ? 0 : state);
    if (p.limit < 1 || p.limit > 200 || p.offset < 0) __builtin_trap();
    return 0;
}

// Fuzz target: a central-platform reply body through the platform client's reply parser and the
// redaction of its trace.
#include "console/cloud/server_api_client.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const cv_mivo::ServerApiResult r = cv_mivo::ServerApiClient::parseResponse(body, QString());
    if (r.ok) (void)cv_mivo::ServerApiClient::redactJson(r.data);
    (void)cv_mivo::ServerApiClient::encodeForm(r.data);
    return 0;
}

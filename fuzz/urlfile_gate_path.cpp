// Fuzz target: the /urlfile gate over arbitrary request paths and query parameters from a lab
// peer, in a static folder with one service folder holding an answer document and a material.
// The input is split at its first NUL byte into the path and a text given as every parameter.
#include "console/controller/urlfile_gate.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

QString staticRoot() {
    static const QString root = [] {
        const QString dir = QDir::tempPath() + QStringLiteral("/fuzz_urlfile_gate/static");
        QDir().mkpath(dir + QStringLiteral("/urlfile/26121501"));
        for (const char* n : {"S01_21_Q7.docx", "S01_material_Q7.xlsx"}) {
            QFile f(dir + QStringLiteral("/urlfile/26121501/") + QLatin1String(n));
            if (f.open(QIODevice::WriteOnly)) f.write("x");
        }
        return dir;
    }();
    return root;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const size_t nul = bytes.find('\0');
    cv_httpsvr::RawRequest raw;
    raw.method = "GET";
    raw.path = "/urlfile/" + bytes.substr(0, nul);
    raw.peerAddress = "10.0.0.7";
    const std::string param = nul == std::string::npos ? std::string() : bytes.substr(nul + 1);
    for (const char* k : {"serviceId", "studentCode", "token", "userCode"}) raw.parameters.emplace(k, param);
    const cv_httpsvr::HttpRequest request(&raw);
    cv_httpsvr::RawResponse response;
    const cv_mivo::UrlfileGate gate(staticRoot());
    if (gate.handle(request, response) && response.status == 200) __builtin_trap();   // no credential admits
    return 0;
}

// Fuzz target: the file-parse route's URL rule over arbitrary fileUrl texts. Whatever the text,
// an allowed URL is fetched only from the console's own loopback base or below a cloud base.
#include "console/controller/file_url_rule.h"

#include <QString>
#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
    cv_mivo::FileUrlRule rule;
    rule.placeholderBase = QStringLiteral("http://192.0.2.1:29292");
    rule.consolePort = 29292;
    rule.lanAddresses = QStringList{QStringLiteral("10.0.0.5")};
    rule.cloudBases = QStringList{QStringLiteral("https://cdn.example.net/exam"), QStringLiteral("http://127.0.0.1:8080/materials")};
    const cv_mivo::FileUrlTarget target = rule.classify(text);
    if (!target.allowed) return 0;
    const QUrl fetched(target.fetchUrl, QUrl::StrictMode);
    const QString host = fetched.host();
    const bool own = host == QLatin1String("127.0.0.1") && fetched.port() == 29292 &&
                     fetched.path(QUrl::FullyEncoded).startsWith(QLatin1String("/urlfile/"));
    const bool cloud = (host == QLatin1String("cdn.example.net") &&
                        fetched.path(QUrl::FullyEncoded).startsWith(QLatin1String("/exam/"))) ||
                       (host == QLatin1String("127.0.0.1") && fetched.port() == 8080 &&
                        fetched.path(QUrl::FullyEncoded).startsWith(QLatin1String("/materials/")));
    if (target.own ? !own : !cloud) __builtin_trap();
    if (!fetched.userInfo().isEmpty()) __builtin_trap();
    return 0;
}

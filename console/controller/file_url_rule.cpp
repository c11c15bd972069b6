#include "console/controller/file_url_rule.h"

#include "console/app/config/cloud_config.h"
#include "console/app/config/mivo_config.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/app/config/server_config.h"

#include <QHostAddress>
#include <QUrl>

namespace cv_mivo {

namespace {

int effectivePort(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.port(scheme == QLatin1String("https") ? 443 : 80);
}

bool isHttpScheme(const QString& scheme) {
    const QString s = scheme.toLower();
    return s == QLatin1String("http") || s == QLatin1String("https");
}

// The encoded path must not climb or hide a separator: every segment, decoded, is neither "."
// nor "..", and no "/" or "\" arrives percent-encoded.
bool pathIsPlain(const QString& encodedPath) {
    const QString lower = encodedPath.toLower();
    if (lower.contains(QLatin1String("%2f")) || lower.contains(QLatin1String("%5c")) ||
        encodedPath.contains(QLatin1Char('\\')))
        return false;
    const QStringList segments = encodedPath.split(QLatin1Char('/'));
    for (const QString& segment : segments) {
        const QString decoded = QUrl::fromPercentEncoding(segment.toUtf8());
        if (decoded == QLatin1String(".") || decoded == QLatin1String("..")) return false;
    }
    return true;
}

bool isLoopbackHost(const QString& host) {
    QHostAddress address;
    if (!address.setAddress(host)) return false;
    return address.isLoopback();
}

} // namespace

FileUrlRule FileUrlRule::current() {
    FileUrlRule rule;
    rule.placeholderBase = QString::fromLatin1(MivoPathCfg::kMaterialPlaceholderBase);
    const AppConfig& app = MivoConfig::instance().appConfig();
    rule.consolePort = app.port;
    rule.lanAddresses = ServerConfig::lanIpv4List();
    const QString bind = app.bindAddress.trimmed();
    QHostAddress bindAddress;
    if (!bind.isEmpty() && bindAddress.setAddress(bind) && bindAddress != QHostAddress::AnyIPv4 &&
        bindAddress != QHostAddress::AnyIPv6 && bindAddress != QHostAddress::Any &&
        bindAddress.protocol() == QAbstractSocket::IPv4Protocol)
        rule.fetchHost = bindAddress.toString();
    rule.cloudBases = cv_cloud::embeddedCloudPublicBaseUrls();
    return rule;
}

FileUrlTarget FileUrlRule::classify(const QString& text) const {
    FileUrlTarget out;
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || !isHttpScheme(url.scheme()) || url.host().isEmpty()) return out;
    if (!url.userInfo().isEmpty() || url.authority(QUrl::FullyEncoded).contains(QLatin1Char('@'))) return out;
    const QString path = url.path(QUrl::FullyEncoded);
    if (!pathIsPlain(path)) return out;
    const QString scheme = url.scheme().toLower();
    const QString host = url.host().toLower();
    const int port = effectivePort(url);

    // The console's own files.
    const QUrl placeholder(placeholderBase);
    const bool placeholderHost = placeholder.isValid() && scheme == placeholder.scheme().toLower() &&
                                 host == placeholder.host().toLower() && port == effectivePort(placeholder);
    const bool consoleHost = scheme == QLatin1String("http") && consolePort > 0 && port == consolePort &&
                             (isLoopbackHost(host) || lanAddresses.contains(host));
    if (placeholderHost || consoleHost) {
        if (!path.startsWith(QLatin1String("/urlfile/")) || path.size() <= 9) return out;
        QUrl fetch;
        fetch.setScheme(QStringLiteral("http"));
        fetch.setHost(fetchHost);
        fetch.setPort(consolePort);
        fetch.setPath(path, QUrl::StrictMode);
        if (url.hasQuery()) fetch.setQuery(url.query(QUrl::FullyEncoded), QUrl::StrictMode);
        out.allowed = true;
        out.own = true;
        out.fetchUrl = fetch.toString(QUrl::FullyEncoded);
        return out;
    }

    for (const QString& baseText : cloudBases) {
        const QUrl base(baseText, QUrl::StrictMode);
        if (!base.isValid() || base.host().isEmpty()) continue;
        if (scheme != base.scheme().toLower() || host != base.host().toLower() || port != effectivePort(base)) continue;
        QString basePath = base.path(QUrl::FullyEncoded);
        while (basePath.endsWith(QLatin1Char('/'))) basePath.chop(1);
        if (!basePath.isEmpty() && !path.startsWith(basePath + QLatin1Char('/'))) continue;
        if (path.size() <= basePath.size() + 1) continue;   // a file below the base, not the base
        QUrl fetch(url);
        fetch.setFragment(QString());
        out.allowed = true;
        out.fetchUrl = fetch.toString(QUrl::FullyEncoded);
        return out;
    }
    return out;
}

} // namespace cv_mivo

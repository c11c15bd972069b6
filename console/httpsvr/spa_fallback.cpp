#include "console/httpsvr/spa_fallback.h"

#include "common/qt/cv_log_qt.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace cv_httpsvr {

namespace {

const QStringList& assetExtensions() {
    static const QStringList kExtensions = {
        QStringLiteral(".js"),   QStringLiteral(".mjs"),  QStringLiteral(".css"),
        QStringLiteral(".map"),  QStringLiteral(".json"), QStringLiteral(".png"),
        QStringLiteral(".jpg"),  QStringLiteral(".jpeg"), QStringLiteral(".gif"),
        QStringLiteral(".webp"), QStringLiteral(".svg"),  QStringLiteral(".ico"),
        QStringLiteral(".woff"), QStringLiteral(".woff2"), QStringLiteral(".ttf"),
        QStringLiteral(".wasm"),
    };
    return kExtensions;
}

QString rejectReason(const QString& prefix, const QStringList& staticPrefixes) {
    if (prefix.isEmpty()) return QStringLiteral("empty prefix matches every request");
    if (!prefix.startsWith(QLatin1Char('/'))) return QStringLiteral("prefix must start with '/'");
    if (prefix.contains(QLatin1String(".."))) return QStringLiteral("prefix must not contain '..'");
    if (prefix == QLatin1String("/urlfile") || prefix == QLatin1String("/update")) {
        return QStringLiteral("data/download prefix must never serve HTML");
    }
    if (!staticPrefixes.contains(prefix)) {
        return QStringLiteral("prefix is not in the effective static prefixes");
    }
    return QString();
}

} // namespace

QString normalizeSpaPrefix(const QString& prefix) {
    QString p = prefix.trimmed();
    while (p.endsWith(QLatin1Char('/'))) p.chop(1);
    return p;
}

QStringList validateSpaPrefixes(const QStringList& configured, const QStringList& staticPrefixes) {
    QStringList normalizedStatic;
    for (const QString& s : staticPrefixes) normalizedStatic.append(normalizeSpaPrefix(s));

    QStringList accepted;
    for (const QString& entry : configured) {
        const QString prefix = normalizeSpaPrefix(entry);
        const QString reason = rejectReason(prefix, normalizedStatic);
        if (!reason.isEmpty()) {
            CVLOGQT_WARN << "[httpserver] spa fallback: ignoring prefix" << entry << "-" << reason;
            continue;
        }
        if (!accepted.contains(prefix)) accepted.append(prefix);
    }
    return accepted;
}

SpaSettings prepareSpaSettings(const QStringList& configured, const QString& staticDir,
                               const QStringList& staticPrefixes) {
    SpaSettings off;
    if (configured.isEmpty()) return off;

    const QStringList accepted = validateSpaPrefixes(configured, staticPrefixes);
    if (accepted.isEmpty()) {
        CVLOGQT_WARN << "[HttpServer] spa fallback: no valid prefix in" << configured << "- disabled";
        return off;
    }
    if (staticDir.isEmpty()) {
        CVLOGQT_WARN << "[HttpServer] spa fallback: staticDir is empty - disabled";
        return off;
    }
    if (QDir::isRelativePath(staticDir)) {
        CVLOGQT_WARN << "[HttpServer] spa fallback: staticDir must be absolute -" << staticDir
                     << "- disabled";
        return off;
    }
    const QString root = QFileInfo(staticDir).canonicalFilePath();
    if (root.isEmpty()) {
        CVLOGQT_WARN << "[HttpServer] spa fallback: cannot resolve staticDir -" << staticDir
                     << "- disabled";
        return off;
    }

    SpaSettings settings;
    settings.root = root;
    settings.prefixes = accepted;
    for (const QString& prefix : accepted) {
        const QString entry = root + prefix + QStringLiteral("/index.html");
        if (!QFileInfo(entry).isFile()) {
            CVLOGQT_WARN << "[HttpServer] spa fallback: missing entry document" << entry;
        }
    }
    CVLOGQT_DATA("httpserver") << "[HttpServer] spa fallback enabled, root:" << root
                               << "prefixes:" << accepted;
    return settings;
}

SpaDecision spaDecide(const QByteArray& method, const QString& path, const SpaSettings& settings,
                      QString* entryFile, QString* redirectTarget) {
    if (entryFile) entryFile->clear();
    if (redirectTarget) redirectTarget->clear();

    if (settings.root.isEmpty() || settings.prefixes.isEmpty()) return SpaDecision::NotHandled;
    if (method != "GET" && method != "HEAD") return SpaDecision::NotHandled;
    if (path.contains(QLatin1String("/..")) || path.contains(QLatin1Char('\\')) ||
        path.contains(QChar(0))) {
        return SpaDecision::NotHandled;
    }

    QString best;
    bool found = false;
    for (const QString& prefix : settings.prefixes) {
        const bool matches = path == prefix || path.startsWith(prefix + QLatin1Char('/'));
        if (matches && (!found || prefix.size() > best.size())) {
            best = prefix;
            found = true;
        }
    }
    if (!found) return SpaDecision::NotHandled;

    if (path == best) {
        if (redirectTarget) *redirectTarget = best + QLatin1Char('/');
        return SpaDecision::Redirect;
    }
    if (path.startsWith(best + QStringLiteral("/assets/"))) return SpaDecision::NotHandled;

    const int lastSlash = path.lastIndexOf(QLatin1Char('/'));
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot > lastSlash + 1 && assetExtensions().contains(path.mid(dot).toLower())) {
        return SpaDecision::NotHandled;
    }
    if (QFileInfo::exists(settings.root + path)) return SpaDecision::NotHandled;

    if (entryFile) *entryFile = settings.root + best + QStringLiteral("/index.html");
    return SpaDecision::ServeEntry;
}

bool serveSpaFallback(const RawRequest& request, RawResponse& response,
                      const SpaSettings& settings) {
    const QString path =
        QString::fromUtf8(request.path.data(), static_cast<int>(request.path.size()));
    QString entry;
    QString redirect;
    const SpaDecision decision = spaDecide(QByteArray::fromStdString(request.method), path,
                                           settings, &entry, &redirect);
    switch (decision) {
    case SpaDecision::NotHandled:
        return false;
    case SpaDecision::Redirect:
        response.status = 302;
        response.reason = "Found";
        setRawHeader(response, "Location", redirect.toUtf8().toStdString());
        setRawHeader(response, "Cache-Control", "no-cache");
        setRawBody(response, std::string());
        return true;
    case SpaDecision::ServeEntry:
        break;
    }

    QFile file(entry);
    if (!file.open(QIODevice::ReadOnly)) {
        CVLOGQT_WARN << "[httpserver] spa fallback: cannot open" << entry << "-" << file.errorString()
                     << "for" << path;
        return false;
    }
    const QByteArray content = file.readAll();
    response.status = 200;
    response.reason.clear();
    setRawHeader(response, "Content-Type", "text/html; charset=utf-8");
    setRawHeader(response, "Cache-Control", "no-cache");
    setRawBody(response, content.toStdString());
    return true;
}

} // namespace cv_httpsvr

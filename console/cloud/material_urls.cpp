#include "console/cloud/material_urls.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/http.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace cv_mivo {

using cv_common_qt::FileDownloader;
using cv_common_qt::maskUrlSecrets;

const QRegularExpression& materialUrlRegex() {
    static const QRegularExpression re(
        QStringLiteral("(https?://[^\\s\"'<>]+?)\\.(wps|et|dps|docx|xlsx|pptx|doc|xls|ppt|mp3|mp4|png|jpg|svg|zip|enz)"
                       "(_enz)?(?![A-Za-z_])"),
        QRegularExpression::CaseInsensitiveOption);
    return re;
}

QStringList extractMaterialUrls(const QString& text) {
    QStringList urls;
    QRegularExpressionMatchIterator it = materialUrlRegex().globalMatch(text);
    while (it.hasNext()) {
        const QString url = it.next().captured(0);
        if (!urls.contains(url, Qt::CaseSensitive)) urls.append(url);
    }
    return urls;
}

QString materialFileName(const QString& url) {
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
    const QString path = QUrl(url).path(QUrl::FullyDecoded);
    const QString segment = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const int dot = segment.lastIndexOf(QLatin1Char('.'));
    const QString suffix = dot < 0 ? QStringLiteral("bin") : segment.mid(dot + 1).toLower();
    return digest + QLatin1Char('.') + suffix;
}

bool isMirrorableUrl(const QString& url) {
    const QUrl u(url);
    const QString scheme = u.scheme().toLower();
    return u.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
           !u.host().isEmpty();
}

FileDownloader::Options materialDownloadOptions(bool keepExisting) {
    FileDownloader::Options o;
    o.timeoutMs = 8000;
    o.maxRetries = 3;
    o.backoffMs = 1000;
    o.skipIfExists = keepExisting;
    o.verifySsl = true;
    return o;
}

QString replaceMaterialUrls(const QString& text, const QMap<QString, QString>& replacements) {
    if (replacements.isEmpty()) return text;
    QString out;
    int last = 0;
    QRegularExpressionMatchIterator it = materialUrlRegex().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const auto r = replacements.constFind(m.captured(0));
        if (r == replacements.constEnd()) continue;
        out += text.midRef(last, m.capturedStart() - last);
        out += r.value();
        last = m.capturedEnd();
    }
    out += text.midRef(last);
    return out;
}

QString localizeMaterialUrls(const QString& text, const QString& folder, int maxPasses) {
    QString current = text;
    if (maxPasses <= 0 || current.isEmpty()) return current;
    int passes = 0;
    for (;;) {
        const QStringList urls = extractMaterialUrls(current);
        if (urls.isEmpty()) break;
        QMap<QString, QString> names;
        for (const QString& url : urls) {
            const QString name = materialFileName(url);
            const QString local = QDir(folder).filePath(name);
            if (!QFileInfo::exists(local)) {
                const FileDownloader::Result r = FileDownloader::download(url, local, materialDownloadOptions(false));
                if (!r.ok) {
                    CVLOGQT_WARN << "SyncMaterial: download failed, keep url" << maskUrlSecrets(url)
                                 << "err=" << maskUrlSecrets(r.message);
                    continue;
                }
                CVLOGQT_INFO << "SyncMaterial: downloaded" << maskUrlSecrets(url) << "->" << name;
            }
            names.insert(url, name);
        }
        const QString next = replaceMaterialUrls(current, names);
        const bool changed = next != current;
        current = next;
        if (!changed) break;
        if (++passes >= maxPasses) break;
    }
    return current;
}

} // namespace cv_mivo

// The single-page-app fallback: a browser route inside an app prefix ("/web_student/exam/42")
// that names no file on disk is answered with the app's entry document (<root><prefix>/index.html)
// so the app can take over; the bare prefix is redirected to the prefix with a slash. Real files,
// asset files and everything outside the app prefixes go to the static files unchanged.
#pragma once

#include "console/httpsvr/raw_http.h"

#include <QString>
#include <QStringList>

namespace cv_httpsvr {

struct SpaSettings {
    QString root;          // canonical absolute static folder; empty when the fallback is off
    QStringList prefixes;  // normalised app prefixes; empty when the fallback is off

    bool enabled() const { return !root.isEmpty() && !prefixes.isEmpty(); }
};

enum class SpaDecision { NotHandled, ServeEntry, Redirect };

// Trims and drops trailing "/" ("/web_student/" -> "/web_student", "/" -> "").
QString normalizeSpaPrefix(const QString& prefix);

// The configured prefixes that are usable app prefixes, each logged and dropped otherwise.
QStringList validateSpaPrefixes(const QStringList& configured, const QStringList& staticPrefixes);

// The fallback settings for the server start, with their warnings; off (empty) when nothing is
// configured or the static folder is unusable.
SpaSettings prepareSpaSettings(const QStringList& configured, const QString& staticDir,
                               const QStringList& staticPrefixes);

// The decision for one request; the outputs are cleared and set only for their outcome.
SpaDecision spaDecide(const QByteArray& method, const QString& path, const SpaSettings& settings,
                      QString* entryFile, QString* redirectTarget);

// True when the reply was written; false to let the static files serve the request.
bool serveSpaFallback(const RawRequest& request, RawResponse& response,
                      const SpaSettings& settings);

} // namespace cv_httpsvr

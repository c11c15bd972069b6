// Which result-file URLs the file-parse route fetches: only the console's own material files
// (under "/urlfile/") and files below a cloud storage's public base. Anything else is refused
// before a request leaves the console, and a redirect is followed only to a URL that passes the
// same test, so the route cannot be made to fetch from other hosts of the lab or the internet.
#pragma once

#include <QString>
#include <QStringList>

namespace cv_mivo {

struct FileUrlTarget {
    bool allowed = false;
    bool own = false;     // one of the console's own files (fetched over loopback)
    QString fetchUrl;     // what is downloaded: the URL itself, or the own file's loopback URL
};

struct FileUrlRule {
    // The console's own address forms: the placeholder base of material URLs, and loopback or
    // one of `lanAddresses` at `consolePort`.
    QString placeholderBase;
    int consolePort = 0;
    QStringList lanAddresses;
    // Where own files are fetched: "http://<fetchHost>:<consolePort>".
    QString fetchHost = QStringLiteral("127.0.0.1");
    // Public bases of cloud storage; a file must lie below one (same scheme, host and port; path
    // below the base's at a segment boundary).
    QStringList cloudBases;

    // The rule in effect: the placeholder base, [httpserver] port and bind address (a wildcard
    // bind means loopback), the machine's LAN addresses and the built-in cloud configurations.
    static FileUrlRule current();

    // http and https only; no user-info, no "." or ".." segments, no encoded "/" or "\".
    FileUrlTarget classify(const QString& url) const;
    // A redirect target: allowed when it passes classify.
    bool redirectAllowed(const QString& url) const { return classify(url).allowed; }
};

} // namespace cv_mivo

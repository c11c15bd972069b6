// The gate in front of the service material folders served under "/urlfile/<serviceId>/".
//
// The files the console mirrored from the platform (materials, resources, photos: named by a hex
// digest of their URL) are public. Every file a student's upload route wrote there (an operation
// upload of any role: answer, material, stddoc, resource; named "<studentCode>_...") is not: it is
// served only to its owner (query parameters serviceId, studentCode and token of the running
// service, and the name one of that student's upload names for an item of his paper, of its
// stored type when the name carries one), to the logged-in teacher (query parameters userCode and token), or to a loopback peer
// (the console's own machine). Everything else about it gets the static stage's 403; admitted
// replies carry "Cache-Control: no-store". Other names go on to the static stage untouched.
//
// The decision is made on the file the path resolves to, so "//", "." and symbolic-link
// spellings of one file get one answer.
//
//   UrlfileGate gate(staticDir);
//   server.addPrefixHandler("/urlfile/", [&gate](const HttpRequest& q, RawResponse& r) { return gate.handle(q, r); });
#pragma once

#include "console/httpsvr/http_request.h"
#include "console/httpsvr/raw_http.h"
#include "console/httpsvr/static_file_controller.h"

#include <QMap>
#include <QString>
#include <QStringList>

namespace cv_mivo {

// A name a student's upload route writes: its text before the first "." holds "_" (the mirrors'
// digest names never do).
bool isStudentUploadName(const QString& fileName);

// The student who owns an uploaded document: the longest of `codes` that, followed by "_", begins
// the name; empty when none does.
QString answerDocumentOwner(const QString& fileName, const QStringList& codes);

class UrlfileGate {
public:
    // `staticDir`: the static folder whose "urlfile" sub-folder holds the service folders.
    explicit UrlfileGate(const QString& staticDir);

    // True after writing the reply (a student's upload, admitted or refused); false to let the
    // request go on to the static stage.
    bool handle(const cv_httpsvr::HttpRequest& request, cv_httpsvr::RawResponse& response) const;

    static constexpr const char* kPrefix = "/urlfile/";

private:
    // The service folder id and file name the request path stands for; false when the path does
    // not name a file below a service folder.
    bool classify(const QString& path, QString* serviceId, QString* fileName) const;
    bool admitted(const cv_httpsvr::HttpRequest& request, const QString& serviceId, const QString& fileName) const;

    QString staticDir_;
    // Answer documents change as students save them: read from disk at every request.
    cv_httpsvr::StaticFileController files_;
};

} // namespace cv_mivo

// HttpRequest: the copy of a received request that every route handler, filter and hook reads.
//
// Built once per request from the listener's RawRequest: header names in lower case, the path
// percent-decoded, parameters holding query, form and multipart text fields plus the client file
// name of each uploaded file. A wrapper built by hand (raw == nullptr) answers from its own maps,
// which is how tests feed handlers.
//
//   QString token = request->header("Authorization");    // any letter case of the name
//   UploadedFile f = request->uploadedFile("fileToUpload");
#pragma once

#include "console/httpsvr/raw_http.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMap>
#include <QMetaType>
#include <QString>

namespace cv_httpsvr {

struct UploadedFile {
    QString fieldName;   // the form field
    QString fileName;    // the client's file name
    QByteArray data;     // the content, when it is not in a temporary file
    QString tempPath;    // the listener's temporary file holding the content; empty: in `data`
    qint64 size = 0;     // the length of a temporary file's content

    qint64 length() const { return tempPath.isEmpty() ? data.size() : size; }
};

class HttpRequest {
public:
    HttpRequest() = default;
    // Copies everything a handler needs; `raw` must outlive the wrapper (it lives while the
    // request is being served).
    explicit HttpRequest(const RawRequest* raw);

    QString method;                      // as sent, case kept
    QString path;                        // percent-decoded, without the query
    QString target;                      // path and query as sent; a wrapper built by hand: its path
    QMap<QString, QString> headers;      // lower-case names
    QByteArray body;
    QMap<QString, QString> params;       // one value per name (the first one sent)
    QMap<QString, UploadedFile> files;   // filled only for wrappers built by hand
    QString peerAddress;                 // "10.0.0.5"; a leading "::ffff:" is cut off
    const RawRequest* raw = nullptr;

    // The value under exactly `name`, else under the first name equal to it ignoring case,
    // else an empty string.
    QString header(const QString& name) const;
    // The parameter's value (from the live request when there is one); empty when absent.
    QString param(const QString& name) const;
    // The uploaded file of the field; for a field that was not uploaded, the field name, the
    // parameter of that name as file name and empty data.
    UploadedFile uploadedFile(const QString& name) const;
    // Why the multipart body was cut short (None for a wrapper built by hand).
    MultipartCut multipartCut() const { return raw ? raw->multipartCut : MultipartCut::None; }
    // The body as JSON (common/qt/bounded_json_qt.h: a body nested deeper than 64 is a
    // DeepNesting parse error, one of more than cv_common::kMaxRequestJsonValues values a
    // DocumentTooLarge one, both found before any tree is built); a null document when it does
    // not parse.
    QJsonDocument jsonBody(QJsonParseError* error = nullptr) const;

    // The hex SHA-256 of the body as it arrived (a multipart body with its boundaries, hashed as
    // it streamed in when the request carries the agent's MAC); empty when it is not known.
    QString bodyDigestHex() const;
    // "::ffff:1.2.3.4" -> "1.2.3.4"; anything else unchanged.
    static QString stripMappedPrefix(const QString& address);
};

} // namespace cv_httpsvr

Q_DECLARE_METATYPE(cv_httpsvr::HttpRequest*)

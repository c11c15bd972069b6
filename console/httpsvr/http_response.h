// HttpResponse: the reply a handler assembles in memory; the request mapper sends it once, after
// the handler has run.
//
// Bodies are compact JSON with the keys of every object in ascending order:
//   error   {"code":"1","data":{},"msg":"<catalogue text>","msgKey":"<key>"}
//   success {"code":"0","data":{...},"msg":"success"}
// Writing a body never changes `status`; callers set it themselves.
//
//   response->status = 404;
//   response->writeErrorCode("1", "common.http.notFound");
#pragma once

#include "console/httpsvr/raw_http.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QStringList>

namespace cv_httpsvr {

class HttpResponse {
public:
    int status = 200;
    QMap<QString, QString> headers;   // setting a name again replaces its value
    QByteArray body;

    void setHeader(const QString& name, const QString& value);
    // status 200, "Content-Type" and the body.
    void setBody(const QByteArray& bytes, const QString& contentType);
    // "Content-Type: application/json; charset=utf-8" and the compact JSON text.
    void writeJson(const QJsonObject& object);
    // {"code":"0","data":data,"msg":"success"}
    void success(const QJsonObject& data);
    // {"code":code,"data":{},"msg":msg}, no catalogue lookup.
    void writeCodeMsg(const QString& code, const QString& msg);
    // {"code":code,"data":{},"msg":<catalogue text>,"msgKey":<resolved key>}. Without arguments
    // the text's placeholders ("%1") are removed; with arguments they are filled in order.
    // A non-empty scope applies that scope's overrides.
    void writeErrorCode(const QString& code, const QString& msgKey);
    void writeErrorCode(const QString& code, const QString& msgKey, const QStringList& args);
    void writeErrorCode(const QString& code, const QString& msgKey, const QStringList& args,
                        const QString& scope);

    // Copies status, headers and body into the library reply. The body goes out chunked unless
    // a "Connection: close" header was set, in which case it carries "Content-Length" and the
    // connection closes after it.
    void flushTo(RawResponse& res) const;
};

// The object as compact JSON text, byte for byte what QJsonDocument::toJson(Compact) writes.
QByteArray compactJson(const QJsonObject& object);

// The frame's error texts ("common.http.*", and the listener's refusals of a request body
// "mivo.common.bodyTooLarge" and "mivo.common.serverBusy"), registered in the message catalogue.
void registerHttpMessageTexts();

} // namespace cv_httpsvr

Q_DECLARE_METATYPE(cv_httpsvr::HttpResponse*)

// The one reader of JSON that comes from the central platform (reply envelopes, exam documents
// and the texts built from them). Everything in console/cloud parses platform JSON through it.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace cv_mivo {

// True when `bytes` is one JSON object; `out` then holds it (it is cleared otherwise). `error`
// gets the parser's reason on failure.
bool parsePlatformJsonObject(const QByteArray& bytes, QJsonObject* out, QString* error = nullptr);

// The compact JSON text of an object, as UTF-8 text.
QString compactJsonText(const QJsonObject& object);

} // namespace cv_mivo

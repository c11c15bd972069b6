// The Qt side of common/bounded_json.h: QJsonDocument::fromJson after the nesting check.
//
//   QJsonParseError err;
//   const QJsonDocument doc = cv_common_qt::parseBoundedJson(reply.body, &err);
//   if (err.error != QJsonParseError::NoError || !doc.isObject()) ...
#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace cv_common_qt {

// A null document when `bytes` nests deeper than cv_common::kMaxJsonDepth (then error->error is
// QJsonParseError::DeepNesting, error->offset 0), else QJsonDocument::fromJson(bytes, error).
QJsonDocument parseBoundedJson(const QByteArray& bytes, QJsonParseError* error = nullptr);

} // namespace cv_common_qt

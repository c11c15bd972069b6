// The Qt side of common/bounded_json.h: QJsonDocument::fromJson after the bounds check.
//
//   QJsonParseError err;
//   const QJsonDocument doc = cv_common_qt::parseBoundedJson(reply.body, &err);
//   if (err.error != QJsonParseError::NoError || !doc.isObject()) ...
#pragma once

#include "common/bounded_json.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <cstddef>

namespace cv_common_qt {

// A null document when `bytes` nests deeper than cv_common::kMaxJsonDepth (then error->error is
// QJsonParseError::DeepNesting) or holds more than `maxValues` values (DocumentTooLarge), with
// error->offset 0; else QJsonDocument::fromJson(bytes, error).
QJsonDocument parseBoundedJson(const QByteArray& bytes, QJsonParseError* error = nullptr,
                               size_t maxValues = cv_common::kMaxDocumentJsonValues);

} // namespace cv_common_qt

// saveJsonAtomically: how the console writes its own small JSON records (the self-check's health
// file and last_failure.json, service_health.ok, last_failure.floor.json).
//
// The object goes out as compact JSON (no indentation, no trailing line feed) through
// CvFile::writeFileAtomic: the bytes land in a temporary file beside the target, which replaces
// the target only once it is on disk. A failed save leaves any earlier file at the path as it was.
//
//   std::string err;
//   if (!cv_update_qt::saveJsonAtomically(paths.serviceHealthOk(), obj, &err)) { ... err ... }
//
// Files shared with the updater program, which must be written byte for byte, use
// cv_update::writeJsonFileAtomic instead.
#pragma once

#include <QJsonObject>

#include <string>

namespace cv_update_qt {

// path: UTF-8, "/" or "\" separators. Creates the parent folder with all missing parents. On
// failure false, and *error (when given) is one of
//   "cannot create directory: <absolute parent folder>"
//   "cannot open for write: <path>"
//   "commit failed: <path>"           (also a short write)
bool saveJsonAtomically(const std::string& path, const QJsonObject& object, std::string* error = nullptr);

} // namespace cv_update_qt

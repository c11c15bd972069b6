// Storing an uploaded file in one of the service's folders, shared by the operation-document and
// media upload routes.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

namespace cv_mivo {

// Writes `bytes` to `path` atomically (temporary file beside it, then replaced on commit); on
// failure `error` receives CvFile::writeFileAtomic's error text. A failed write leaves an earlier
// file of that name whole. Replaceable so that tests can make a write fail.
using UploadWriter = std::function<bool(const QString& path, const QByteArray& bytes, QString* error)>;
UploadWriter& uploadWriter();

// How a failed write is logged, from its error text: "open write failed" (the temporary file could
// not be created), "write failed" (not every byte reached it) or "commit failed" (it could not
// replace the target).
const char* uploadFailureWord(const QString& error);

} // namespace cv_mivo

#include "console/controller/upload_store.h"

#include "common/cv_file.h"

#include <QFile>

namespace cv_mivo {

namespace {

bool writeAtomic(const QString& path, const QByteArray& bytes, QString* error) {
    std::string err;
    const bool ok = cv_common::CvFile::writeFileAtomic(QFile::encodeName(path).toStdString(), bytes.toStdString(), &err);
    if (!ok && error) *error = QString::fromStdString(err);
    return ok;
}

} // namespace

UploadWriter& uploadWriter() {
    static UploadWriter writer = writeAtomic;
    return writer;
}

const char* uploadFailureWord(const QString& error) {
    if (error.startsWith(QLatin1String("open-tmp:")) || error == QLatin1String("empty-path")) return "open write failed";
    if (error.startsWith(QLatin1String("write:")) || error.startsWith(QLatin1String("fsync:")) ||
        error.startsWith(QLatin1String("close:")) || error.startsWith(QLatin1String("chmod:")))
        return "write failed";
    return "commit failed";
}

} // namespace cv_mivo

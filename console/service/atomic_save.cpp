#include "console/service/atomic_save.h"

#include "common/cv_file.h"

#include <QFile>

#include <string>

namespace cv_mivo {

SaveStep saveFileAtomic(const QString& path, const QByteArray& bytes, QString* detail) {
    std::string err;
    if (cv_common::CvFile::writeFileAtomic(QFile::encodeName(path).toStdString(), bytes.toStdString(), &err)) {
        if (detail)
            detail->clear();
        return SaveStep::Ok;
    }
    if (detail)
        *detail = QString::fromStdString(err);
    auto startsWith = [&err](const char* prefix) { return err.rfind(prefix, 0) == 0; };
    if (startsWith("open-tmp:") || startsWith("empty-path"))
        return SaveStep::Open;
    if (startsWith("write:") || startsWith("fsync:") || startsWith("close:") || startsWith("chmod:"))
        return SaveStep::Write;
    return SaveStep::Commit;
}

} // namespace cv_mivo

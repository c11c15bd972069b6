#include "console/update/json_file.h"

#include "common/cv_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QString>

namespace cv_update_qt {

bool saveJsonAtomically(const std::string& path, const QJsonObject& object, std::string* error) {
    const QString target = QString::fromStdString(path);
    const QString dir = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(dir)) {
        if (error) *error = "cannot create directory: " + dir.toStdString();
        return false;
    }
    if (QFileInfo(target).isDir()) {
        if (error) *error = "cannot open for write: " + path;
        return false;
    }
    std::string err;
    if (!cv_common::CvFile::writeFileAtomic(QFile::encodeName(target).toStdString(),
                                            QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString(),
                                            &err)) {
        // No temporary file could be made beside the target, or it could not be written and moved.
        if (error) *error = (err.rfind("open-tmp:", 0) == 0 ? "cannot open for write: " : "commit failed: ") + path;
        return false;
    }
    return true;
}

} // namespace cv_update_qt

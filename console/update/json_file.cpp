#include "console/update/json_file.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QString>

namespace cv_update_qt {

bool saveJsonAtomically(const std::string& path, const QJsonObject& object, std::string* error) {
    const QString target = QString::fromStdString(path);
    const QString dir = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(dir)) {
        if (error) *error = "cannot create directory: " + dir.toStdString();
        return false;
    }
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        if (error) *error = "cannot open for write: " + path;
        return false;
    }
    // A short write makes the save file refuse to commit; that is where it is reported.
    file.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
    if (!file.commit()) {
        if (error) *error = "commit failed: " + path;
        return false;
    }
    return true;
}

} // namespace cv_update_qt

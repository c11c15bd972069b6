#include "console/app/config/deployment_file.h"

#include "common/cv_file.h"

#include <QFile>

namespace cv_cloud {

bool admitDeploymentFile(const QString& path, QString* reason) {
    std::string why;
    const bool admitted = cv_common::CvFile::isPrivateFile(QFile::encodeName(path).toStdString(), &why);
    if (reason)
        *reason = QString::fromStdString(why);
    return admitted;
}

} // namespace cv_cloud

#include "console/app/config/deployment_file.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cv_cloud {

bool admitDeploymentFile(const QString& path, QString* reason) {
    auto refuse = [reason](const QString& why) {
        if (reason)
            *reason = why;
        return false;
    };
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    if (path.isEmpty())
        return refuse(QStringLiteral("empty path"));
    if (::lstat(native.constData(), &st) != 0)
        return refuse(QStringLiteral("cannot stat: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    if (S_ISLNK(st.st_mode))
        return refuse(QStringLiteral("a symbolic link"));
    if (!S_ISREG(st.st_mode))
        return refuse(QStringLiteral("not a regular file"));
    if (st.st_uid != ::geteuid())
        return refuse(QStringLiteral("owned by uid %1").arg(static_cast<qulonglong>(st.st_uid)));
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return refuse(QStringLiteral("mode %1").arg(QLatin1String(mode)));
    }
    if (reason)
        reason->clear();
    return true;
}

} // namespace cv_cloud

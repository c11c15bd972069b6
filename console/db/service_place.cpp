#include "console/db/service_place.h"

#include "console/app/config/mivo_path_cfg.h"
#include "console/db/service_db_schema.h"

#include <QFileInfo>

namespace cv_mivo {

QString ServicePlace::subDir(const QString& kind) const {
    if (dir.isEmpty() || !MivoPathCfg::serviceSubDirKinds().contains(kind, Qt::CaseSensitive))
        return QString();
    return dir + QLatin1Char('/') + kind;
}

ServicePlace ServicePlace::live(const QString& userCode, const QString& serviceId) {
    const MivoPathCfg& paths = MivoPathCfg::instance();
    ServicePlace p;
    p.userCode = userCode;
    p.serviceId = serviceId;
    p.dir = paths.serviceDir(userCode, serviceId);
    if (p.dir.isEmpty())
        return p;
    p.dbPath = paths.serviceDbPath(userCode, serviceId);
    p.connectionName = serviceConnectionName(userCode, serviceId);
    p.materialsDir = paths.urlfileDir(serviceId);
    return p;
}

QString ServicePlace::archiveServiceId(const QString& folderName) {
    const int dot = folderName.indexOf(QLatin1Char('.'));
    const QString id = dot < 0 ? folderName : folderName.left(dot);
    if (!MivoPathCfg::isValidId(id))
        return QString();
    if (dot >= 0) {
        const QString n = folderName.mid(dot + 1);
        if (n.isEmpty() || n.size() > 9 || n.startsWith(QLatin1Char('0')))
            return QString();
        for (const QChar c : n)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return QString();
    }
    return id;
}

ServicePlace ServicePlace::archive(const QString& userCode, const QString& folderName) {
    ServicePlace p;
    p.userCode = userCode;
    p.archived = true;
    p.serviceId = archiveServiceId(folderName);
    if (p.serviceId.isEmpty() || !MivoPathCfg::isValidId(userCode))
        return p;
    const QString newest = MivoPathCfg::instance().archiveServiceDir(userCode, p.serviceId);
    if (newest.isEmpty())
        return p;
    p.dir = QFileInfo(newest).path() + QLatin1Char('/') + folderName;
    p.dbPath = p.dir + QStringLiteral("/service.db");
    p.connectionName = QString::fromLatin1(kArchiveConnectionNamePattern).arg(userCode, folderName);
    p.materialsDir = p.dir + QStringLiteral("/urlfile_static");
    return p;
}

} // namespace cv_mivo

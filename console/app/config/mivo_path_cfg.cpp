#include "console/app/config/mivo_path_cfg.h"

#include "common/path_cfg.h"
#include "common/qt/cv_log_qt.h"

#include <QDir>

#include <string>

namespace cv_mivo {

namespace {

// parent + "/" + child, normalised; empty when the parent is empty.
QString join(const QString& parent, const QString& child) {
    if (parent.isEmpty())
        return QString();
    return QDir::cleanPath(parent + QLatin1Char('/') + child);
}

// The last path of one kind that a thread made, with what it was made from.
class LastServicePath {
public:
    template <class Make>
    QString get(const std::string& root, const QString& userCode, const QString& serviceId, Make make) {
        if (valid_ && root == root_ && userCode == userCode_ && serviceId == serviceId_)
            return path_;
        path_ = make();
        // An empty path (an invalid id, logged by the maker) is made, and logged, again each time.
        valid_ = !path_.isEmpty();
        root_ = root;
        userCode_ = userCode;
        serviceId_ = serviceId;
        return path_;
    }

private:
    bool valid_ = false;
    std::string root_;
    QString userCode_, serviceId_, path_;
};

} // namespace

const MivoPathCfg& MivoPathCfg::instance() {
    static const MivoPathCfg cfg;
    return cfg;
}

bool MivoPathCfg::isValidId(const QString& id) {
    // ASCII letters, digits, '_' and '-' only, every character of the text (asked on every request).
    if (id.isEmpty() || id.size() > 64)
        return false;
    for (const QChar c : id) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
        if (!ok)
            return false;
    }
    return true;
}

QString MivoPathCfg::validIdOrEmpty(const QString& id) {
    return isValidId(id) ? id : QString();
}

const QStringList& MivoPathCfg::serviceSubDirKinds() {
    static const QStringList kinds = {
        QStringLiteral("student_paper"), QStringLiteral("student_parsed"), QStringLiteral("student_file"),
        QStringLiteral("urlfile"),       QStringLiteral("student_video"),  QStringLiteral("student_trace"),
        QStringLiteral("student_screen"), QStringLiteral("monitor"),
    };
    return kinds;
}

QString MivoPathCfg::appRoot() const {
    return QString::fromStdString(cv_common::PathCfg::instance().appRoot());
}

QString MivoPathCfg::appDataRoot() const { return join(appRoot(), QStringLiteral("cv_data")); }

QString MivoPathCfg::usersRoot() const { return join(appDataRoot(), QStringLiteral("users")); }

QString MivoPathCfg::userDataDir(const QString& userCode) const {
    if (!isValidId(userCode)) {
        CVLOGQT_ERROR << "MivoPathCfg::userDataDir: invalid userCode" << userCode;
        return QString();
    }
    return join(usersRoot(), userCode);
}

QString MivoPathCfg::userJsonPath(const QString& userCode) const {
    return join(userDataDir(userCode), QStringLiteral("user.json"));
}

QString MivoPathCfg::servicesDir(const QString& userCode) const {
    return join(userDataDir(userCode), QStringLiteral("services"));
}

QString MivoPathCfg::serviceDir(const QString& userCode, const QString& serviceId) const {
    if (!isValidId(serviceId)) {
        CVLOGQT_ERROR << "MivoPathCfg::serviceDir: invalid serviceId" << serviceId;
        return QString();
    }
    // Every request of a student asks for its service's folder, often several times: the last one
    // a thread made is kept, for the same root, user and service.
    thread_local LastServicePath last;
    return last.get(cv_common::PathCfg::instance().appRoot(), userCode, serviceId,
                    [&] { return join(servicesDir(userCode), serviceId); });
}

QString MivoPathCfg::serviceDbPath(const QString& userCode, const QString& serviceId) const {
    thread_local LastServicePath last;
    return last.get(cv_common::PathCfg::instance().appRoot(), userCode, serviceId,
                    [&] { return join(serviceDir(userCode, serviceId), QStringLiteral("service.db")); });
}

QString MivoPathCfg::sessionJsonPath(const QString& userCode, const QString& serviceId) const {
    return join(serviceDir(userCode, serviceId), QStringLiteral("session.json"));
}

QString MivoPathCfg::serviceSubDir(const QString& userCode, const QString& serviceId, const QString& kind) const {
    if (!serviceSubDirKinds().contains(kind, Qt::CaseSensitive)) {
        CVLOGQT_ERROR << "MivoPathCfg::serviceSubDir: invalid kind" << kind;
        return QString();
    }
    return join(serviceDir(userCode, serviceId), kind);
}

QString MivoPathCfg::materialsSubDir(const QString& userCode, const QString& serviceId) const {
    return join(serviceDir(userCode, serviceId), QStringLiteral("urlfile"));
}

QString MivoPathCfg::cloudConfigCachePath() const {
    return join(appRoot(), QStringLiteral("cv_data/cloud/cloud-upyun.resolved.json"));
}

QString MivoPathCfg::statsRoot() const { return join(appRoot(), QStringLiteral("cv_stats")); }

QString MivoPathCfg::statsDir(const QString& userCode, const QString& serviceId) const {
    if (!isValidId(userCode) || !isValidId(serviceId)) {
        CVLOGQT_ERROR << "MivoPathCfg::statsDir: invalid userCode/serviceId" << userCode << serviceId;
        return QString();
    }
    return join(join(statsRoot(), userCode), serviceId);
}

QString MivoPathCfg::statsMetaPath(const QString& userCode, const QString& serviceId) const {
    return join(statsDir(userCode, serviceId), QStringLiteral("meta.json"));
}

QString MivoPathCfg::statsSeqPath(const QString& userCode, const QString& serviceId) const {
    return join(statsDir(userCode, serviceId), QStringLiteral("seq.dat"));
}

QString MivoPathCfg::archiveRoot() const { return join(appRoot(), QStringLiteral("cv_archive")); }

QString MivoPathCfg::archiveServiceDir(const QString& userCode, const QString& serviceId) const {
    if (!isValidId(userCode) || !isValidId(serviceId)) {
        CVLOGQT_ERROR << "MivoPathCfg::archiveServiceDir: invalid userCode/serviceId" << userCode << serviceId;
        return QString();
    }
    return join(join(archiveRoot(), userCode), serviceId);
}

QString MivoPathCfg::staticRoot() const { return join(appRoot(), QStringLiteral("static")); }

QString MivoPathCfg::urlfileDir(const QString& serviceId) const {
    if (!isValidId(serviceId)) {
        CVLOGQT_ERROR << "MivoPathCfg::urlfileDir: invalid serviceId" << serviceId;
        return QString();
    }
    return join(staticRoot(), QStringLiteral("urlfile/%1").arg(serviceId));
}

QString MivoPathCfg::paperEnzFileName(const QString& studentCode) const {
    // The name ends up in a path, so the code must pass the id check like every other id.
    if (!isValidId(studentCode)) {
        CVLOGQT_ERROR << "MivoPathCfg::paperEnzFileName: invalid studentCode" << studentCode;
        return QString();
    }
    return QStringLiteral("paper_%1.json.enz").arg(studentCode);
}

QString MivoPathCfg::materialHttpUrl(const QString& serviceId, const QString& fileName) const {
    if (!isValidId(serviceId)) {
        CVLOGQT_ERROR << "MivoPathCfg::materialHttpUrl: invalid serviceId" << serviceId;
        return QString();
    }
    // Both arguments in one pass, so a "%1" inside the file name stays as it is.
    return QLatin1String(kMaterialPlaceholderBase) + QStringLiteral("/urlfile/%1/%2").arg(serviceId, fileName);
}

} // namespace cv_mivo

// MivoPathCfg: where the console keeps each teacher's and each exam service's files.
//
// Every path is computed on each call from cv_common::PathCfg::appRoot():
//
//   appRoot/cv_data/users/<userCode>/user.json
//   appRoot/cv_data/users/<userCode>/services/<serviceId>/{service.db,session.json,<kind>,urlfile}
//   appRoot/cv_data/cloud/cloud-upyun.resolved.json
//   appRoot/cv_stats/<userCode>/<serviceId>/{meta.json,seq.dat}
//   appRoot/cv_archive/<userCode>/<serviceId>
//   appRoot/static/urlfile/<serviceId>
//
// Every id that goes into a path passes isValidId() first; a function whose id (or kind) fails the
// check logs an error and returns the empty text, and so does every path below it. Nothing here
// creates a folder or touches the disk. With the application root unset every path is empty.
// All functions may be called from any thread.
#pragma once

#include <QString>
#include <QStringList>

namespace cv_mivo {

class MivoPathCfg {
public:
    // The fixed base written into material URLs in place of the console's own address; the
    // controllers replace it with the host a student used before a URL reaches a page.
    static constexpr const char* kMaterialPlaceholderBase = "http://192.0.2.1:29292";

    static const MivoPathCfg& instance();

    // 1 to 64 characters of A-Z, a-z, 0-9, "_" and "-".
    static bool isValidId(const QString& id);
    static QString validIdOrEmpty(const QString& id);
    // The folder kinds below a service folder, in order.
    static const QStringList& serviceSubDirKinds();

    QString appDataRoot() const;                                        // appRoot/cv_data
    QString usersRoot() const;                                          // .../cv_data/users
    QString userDataDir(const QString& userCode) const;                 // .../users/<userCode>
    QString userJsonPath(const QString& userCode) const;                // .../<userCode>/user.json
    QString servicesDir(const QString& userCode) const;                 // .../<userCode>/services
    QString serviceDir(const QString& userCode, const QString& serviceId) const;
    QString serviceDbPath(const QString& userCode, const QString& serviceId) const;
    QString sessionJsonPath(const QString& userCode, const QString& serviceId) const;
    QString serviceSubDir(const QString& userCode, const QString& serviceId, const QString& kind) const;
    QString materialsSubDir(const QString& userCode, const QString& serviceId) const;  // .../urlfile
    QString cloudConfigCachePath() const;

    QString statsRoot() const;                                          // appRoot/cv_stats
    QString statsDir(const QString& userCode, const QString& serviceId) const;
    QString statsMetaPath(const QString& userCode, const QString& serviceId) const;
    QString statsSeqPath(const QString& userCode, const QString& serviceId) const;

    QString archiveRoot() const;                                        // appRoot/cv_archive
    QString archiveServiceDir(const QString& userCode, const QString& serviceId) const;

    QString staticRoot() const;                                         // appRoot/static
    QString urlfileDir(const QString& serviceId) const;                 // appRoot/static/urlfile/<id>

    // "paper_<studentCode>.json.enz"; empty (with an error log) for an invalid student code.
    QString paperEnzFileName(const QString& studentCode) const;
    // kMaterialPlaceholderBase + "/urlfile/<serviceId>/<fileName>"; empty for an invalid service id.
    QString materialHttpUrl(const QString& serviceId, const QString& fileName) const;

private:
    MivoPathCfg() = default;
    QString appRoot() const;
};

} // namespace cv_mivo

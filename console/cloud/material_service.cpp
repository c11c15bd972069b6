#include "console/cloud/material_service.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/file_downloader.h"
#include "common/qt/http.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/cloud/material_urls.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace cv_mivo {

using cv_common_qt::FileDownloader;
using cv_common_qt::maskUrlSecrets;

namespace {

const char kUnsupportedScheme[] = "only http and https URLs are mirrored";

} // namespace

QString mirrorMaterialUrl(const QString& url, const QString& userCode, const QString& serviceId) {
    const MivoPathCfg& paths = MivoPathCfg::instance();
    const QString name = materialFileName(url);
    const QString reserve = paths.materialsSubDir(userCode, serviceId);
    if (reserve.isEmpty()) {
        CVLOGQT_WARN << "SyncService: reserve dir empty, userCode=" << userCode << "serviceId=" << serviceId;
        return QString();
    }
    if (!QDir().mkpath(reserve)) {
        CVLOGQT_WARN << "SyncService: mkpath reserve dir failed, dir=" << reserve;
        return QString();
    }
    const QString reserveFile = QDir(reserve).filePath(name);
    if (!isMirrorableUrl(url)) {
        CVLOGQT_WARN << "SyncService: material download failed, url=" << maskUrlSecrets(url)
                     << "err=" << kUnsupportedScheme;
        return QString();
    }
    const FileDownloader::Result r = FileDownloader::download(url, reserveFile, materialDownloadOptions(true));
    if (!r.ok) {
        CVLOGQT_WARN << "SyncService: material download failed, url=" << maskUrlSecrets(url)
                     << "err=" << maskUrlSecrets(r.message);
        return QString();
    }
    if (!MivoPathCfg::isValidId(serviceId)) {
        CVLOGQT_WARN << "SyncService: invalid serviceId for urlfile dir, serviceId=" << serviceId;
        return QString();
    }
    const QString served = paths.urlfileDir(serviceId);
    if (served.isEmpty()) {
        CVLOGQT_WARN << "SyncService: urlfile dir empty, serviceId=" << serviceId;
        return QString();
    }
    if (!QDir().mkpath(served)) {
        CVLOGQT_WARN << "SyncService: mkpath urlfile dir failed, dir=" << served;
        return QString();
    }
    // A copy, never a move or a link: the reserve folder keeps its own file.
    const QString servedFile = QDir(served).filePath(name);
    if (!QFileInfo::exists(servedFile) && !QFile::copy(reserveFile, servedFile)) {
        CVLOGQT_WARN << "SyncService: copy to urlfile failed, file=" << servedFile;
        return QString();
    }
    return paths.materialHttpUrl(serviceId, name);
}

bool mirrorMaterialsInText(const QString& text, const QString& userCode, const QString& serviceId, QString* out,
                           MirroredMaterials* mirrored) {
    QMap<QString, QString> locals;
    for (const QString& url : extractMaterialUrls(text)) {
        const QString local = mirrorMaterialUrl(url, userCode, serviceId);
        if (local.isEmpty()) {
            if (out) *out = text;
            return false;
        }
        locals.insert(url, local);
        if (mirrored) mirrored->insert(local, url);
    }
    if (out) *out = replaceMaterialUrls(text, locals);
    return true;
}

MaterialService& MaterialService::instance() {
    static MaterialService s;
    return s;
}

bool MaterialService::localizeAll(const QString& userCode, const QString& serviceId, const MaterialSet& in,
                                  MaterialSet* out) {
    const MivoPathCfg& paths = MivoPathCfg::instance();
    if (paths.serviceDir(userCode, serviceId).isEmpty()) {
        CVLOGQT_ERROR << "MaterialService::localizeAll: invalid id pair," << "userCode=" << userCode
                      << "serviceId=" << serviceId;
        return false;
    }
    const QString folder = paths.materialsSubDir(userCode, serviceId);
    if (folder.isEmpty()) {
        CVLOGQT_ERROR << "MaterialService::localizeAll: materialsSubDir empty," << "userCode=" << userCode
                      << "serviceId=" << serviceId;
        return false;
    }
    if (!QDir().mkpath(folder)) {
        CVLOGQT_ERROR << "MaterialService::localizeAll: mkpath failed, dir=" << folder;
        return false;
    }
    MaterialSet scratch;
    MaterialSet& o = out ? *out : scratch;
    auto fail = [&] {
        CVLOGQT_ERROR << "MaterialService::localizeAll: failed, userCode=" << userCode << "serviceId=" << serviceId;
        return false;
    };

    for (auto it = in.questions.constBegin(); it != in.questions.constEnd(); ++it) {
        const QString result = localizeMaterialUrls(it.value(), folder, 3);
        if (result.isEmpty() && !it.value().isEmpty()) {
            CVLOGQT_WARN << "MaterialService::localizeAll: question localize failed, id=" << it.key();
            return fail();
        }
        o.questions.insert(it.key(), result);
    }
    for (auto it = in.papers.constBegin(); it != in.papers.constEnd(); ++it) {
        const QString result = localizeMaterialUrls(it.value(), folder, 3);
        if (result.isEmpty() && !it.value().isEmpty()) {
            CVLOGQT_WARN << "MaterialService::localizeAll: paper localize failed, id=" << it.key();
            return fail();
        }
        o.papers.insert(it.key(), result);
    }
    for (auto it = in.photos.constBegin(); it != in.photos.constEnd(); ++it) {
        const QString url = it.value();
        if (url.isEmpty()) continue;
        const QString name = materialFileName(url);
        QString error;
        if (!isMirrorableUrl(url)) {
            error = QLatin1String(kUnsupportedScheme);
        } else {
            const FileDownloader::Result r =
                FileDownloader::download(url, QDir(folder).filePath(name), materialDownloadOptions(true));
            if (!r.ok) error = r.message.isEmpty() ? QStringLiteral("download failed") : r.message;
        }
        if (!error.isEmpty()) {
            CVLOGQT_WARN << "MaterialService::localizeAll: photo download failed," << "student=" << it.key()
                         << "url=" << maskUrlSecrets(url) << "err=" << maskUrlSecrets(error);
            return fail();
        }
        o.photos.insert(it.key(), name);
    }
    CVLOGQT_INFO << "MaterialService::localizeAll: done, questions=" << o.questions.size()
                 << "papers=" << o.papers.size() << "photos=" << o.photos.size();
    return true;
}

} // namespace cv_mivo

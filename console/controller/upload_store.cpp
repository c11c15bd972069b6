#include "console/controller/upload_store.h"

#include "common/cv_file.h"
#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/controller/refusal_log.h"
#include "console/controller/request_guards.h"
#include "console/httpsvr/http_response.h"
#include "console/service/auth_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cv_mivo {

namespace {

// The listener's temporary file into place: renamed, or on another file system copied to a
// temporary name beside the target and renamed there.
bool moveAtomic(const QString& from, const QString& path, QString* error) {
    const QByteArray target = QFile::encodeName(path);
    if (std::rename(QFile::encodeName(from).constData(), target.constData()) == 0) return true;
    if (errno != EXDEV) {
        if (error) *error = QStringLiteral("commit: ") + QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const QString beside = path + QStringLiteral(".part");
    QFile::remove(beside);
    if (!QFile::copy(from, beside)) {
        if (error) *error = QStringLiteral("write: copy failed");
        return false;
    }
    if (std::rename(QFile::encodeName(beside).constData(), target.constData()) != 0) {
        if (error) *error = QStringLiteral("commit: ") + QString::fromLocal8Bit(std::strerror(errno));
        QFile::remove(beside);
        return false;
    }
    return true;
}

bool storeAtomic(const QString& path, const cv_httpsvr::UploadedFile& file, QString* error) {
    if (!file.tempPath.isEmpty()) return moveAtomic(file.tempPath, path, error);
    std::string err;
    const bool ok =
        cv_common::CvFile::writeFileAtomic(QFile::encodeName(path).toStdString(), file.data.toStdString(), &err);
    if (!ok && error) *error = QString::fromStdString(err);
    return ok;
}

// The routes that store a student's file.
bool isStudentUploadRoute(const QString& path) {
    static const QStringList routes = {
        QStringLiteral("/api/mivo/student/op/ques/upload"), QStringLiteral("/api/mivo/student/upload/video"),
        QStringLiteral("/api/mivo/student/upload/trace"), QStringLiteral("/api/mivo/student/upload/screen")};
    return routes.contains(path);
}

} // namespace

QString uploadFolderFor(const cv_httpsvr::HttpRequest& request) {
    if (!isStudentUploadRoute(request.path)) return QDir::tempPath();
    const StudentAuthFields f = studentAuthFieldsFromParams(request);
    if (!MivoPathCfg::isValidId(f.studentCode) || !MivoPathCfg::isValidId(f.serviceId)) return QString();
    cv_httpsvr::HttpResponse scratch;
    if (!checkStudentAuth(&request, &scratch, f.serviceId, f.studentCode, f.token)) {
        if (RefusalLog::uploads().admit(request.peerAddress))
            CVLOGQT_DATA("upload") << "uploadFolderFor: file refused before it is read, path=" + request.path
                                   << "studentCode=" + f.studentCode << "peer=" + request.peerAddress;
        return QString();
    }
    const QString folder =
        MivoPathCfg::instance().serviceDir(AuthService::instance().currentTeacher(), f.serviceId);
    if (folder.isEmpty() || !QDir().mkpath(folder)) return QString();
    return folder;
}

bool refusedForTooManyParts(const cv_httpsvr::HttpRequest& request, cv_httpsvr::HttpResponse* response,
                            const char* errorKey) {
    if (request.multipartCut() != cv_httpsvr::MultipartCut::TooManyParts) return false;
    CVLOGQT_DATA("upload") << "upload refused: too many multipart parts, path=" + request.path
                           << "peer=" + request.peerAddress;
    response->status = 400;
    response->writeErrorCode(QStringLiteral("1"), QString::fromLatin1(errorKey));
    return true;
}

UploadWriter& uploadWriter() {
    static UploadWriter writer = storeAtomic;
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

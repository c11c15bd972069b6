// StudentController: screenshots, traces and videos of a student in the exam, stored in the
// service's folder of their kind for the media upload worker; the file is the whole record.
#include "console/controller/student_media_upload.h"
#include "console/controller/reply_writers.h"
#include "console/controller/student_controller.h"

#include "common/qt/cv_log_qt.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/cloud/svr_time_service.h"
#include "console/controller/media_store.h"
#include "console/controller/request_guards.h"
#include "console/controller/upload_store.h"
#include "console/db/student_state_dao.h"
#include "console/service/auth_service.h"
#include "console/service/exam_service.h"
#include "console/service/service_lifecycle.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUuid>

namespace cv_mivo {

namespace {


void uploaded(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response, const char* kind,
              const char* word) {
    QString savedAs;
    if (!handleStudentUpload(request, response, QString::fromLatin1(kind), QString::fromLatin1(word), &savedAs))
        return;
    response->success(QJsonObject{{QStringLiteral("status"), QStringLiteral("uploaded")},
                                  {QStringLiteral("fileType"), QString::fromLatin1(word)},
                                  {QStringLiteral("savedAs"), savedAs}});
}

} // namespace

bool handleStudentUpload(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response,
                         const QString& folderKind, const QString& typeWord, QString* savedAs) {
    if (refusedForTooManyParts(*request, response, "mivo.student.upload.saveFailed")) return false;
    const StudentAuthFields f = studentAuthFieldsFromParams(*request);
    if (!MivoPathCfg::isValidId(f.studentCode)) {
        CVLOGQT_DATA("upload") << "handleStudentUpload: invalid studentCode";
        refuse(response, "mivo.student.upload.saveFailed");
        return false;
    }
    if (!checkStudentAuth(request, response, f.serviceId, f.studentCode, f.token)) return false;
    const QString userCode = AuthService::instance().currentTeacher();

    ServiceRequestGuard guard(f.serviceId, ServiceState::Running);
    if (!guard.admitted()) {
        CVLOGQT_WARN << "handleStudentUpload: service not running, serviceId=" + f.serviceId
                     << "studentCode=" + f.studentCode;
        refuseServiceNotRunning(response, f.serviceId);
        return false;
    }
    if (ExamService::instance().isFinishing(f.serviceId)) {
        CVLOGQT_WARN << "handleStudentUpload: rejected, service is finishing, serviceId=" + f.serviceId;
        refuse(response, "mivo.service.finishing");
        return false;
    }
    int32_t examState = kNoStateRow;
    if (!readStudentExamState(userCode, f.serviceId, f.studentCode, response, "handleStudentUpload",
                              kStudentDbErrorKey, &examState))
        return false;
    if (examState == ExamState::Submitted) {
        refuse(response, "mivo.student.upload.alreadySubmittedCannotUpload");
        return false;
    }
    const cv_httpsvr::UploadedFile file = request->uploadedFile(QStringLiteral("fileToUpload"));
    if (file.length() == 0) {
        refuse(response, "mivo.student.upload.fileMissing");
        return false;
    }
    if (file.length() > maxMediaFileBytes(folderKind)) {
        CVLOGQT_DATA("upload") << "handleStudentUpload: file too large kind=" + folderKind
                               << "studentCode=" + f.studentCode << "bytes=" + QString::number(file.length());
        response->status = 413;
        refuse(response, "mivo.common.bodyTooLarge");
        return false;
    }
    const int dot = file.fileName.lastIndexOf(QLatin1Char('.'));
    const QString suffix = dot < 0 ? QString() : file.fileName.mid(dot + 1);
    static const QRegularExpression suffixRule(QStringLiteral("^[A-Za-z0-9]{1,10}$"));
    if (!suffix.isEmpty() && !suffixRule.match(suffix).hasMatch()) {
        CVLOGQT_DATA("upload") << "handleStudentUpload: invalid file extension, ext=" + suffix;
        refuse(response, "mivo.student.upload.saveFailed");
        return false;
    }
    const QString when =
        QDateTime::fromSecsSinceEpoch(SvrTimeService::instance().nowSecs()).toString(QStringLiteral("yyMMdd_hhmmss"));
    QString name = typeWord + QLatin1Char('_') + f.studentCode + QLatin1Char('_') + when + QLatin1Char('_') +
                   QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toLower();
    if (!suffix.isEmpty()) name += QLatin1Char('.') + suffix;

    const QString folder = MivoPathCfg::instance().serviceSubDir(userCode, f.serviceId, folderKind);
    if (folder.isEmpty()) {
        refuse(response, "mivo.student.upload.invalidServiceDir");
        return false;
    }
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir()) {
        CVLOGQT_DATA("upload") << "handleStudentUpload: mkpath failed kind=" + folderKind << "dir=" + folder;
        refuse(response, "mivo.student.upload.invalidServiceDir");
        return false;
    }
    // Media yield to answers when the disk runs low; a student or a service past its quota is
    // refused for good (the agent then stops sending that file).
    const MediaStoreRules rules = mediaStoreRules();
    const qint64 free = freeBytesUnder(MivoPathCfg::instance().appDataRoot());
    if (free >= 0 && free < rules.minFreeBytes) {
        CVLOGQT_WARN << "handleStudentUpload: refused, free space" << free / 1048576 << "MiB under"
                     << rules.minFreeBytes / 1048576 << "MiB kept for answers, kind=" + folderKind
                     << "studentCode=" + f.studentCode;
        response->status = 503;
        response->setHeader(QStringLiteral("Retry-After"), QStringLiteral("60"));
        refuse(response, "mivo.common.serverBusy");
        return false;
    }
    const QString serviceDir = MivoPathCfg::instance().serviceDir(userCode, f.serviceId);
    const MediaQuota::Verdict quota = MediaQuota::instance().take(serviceDir, f.studentCode, file.length(), rules);
    if (quota != MediaQuota::Verdict::Admitted) {
        CVLOGQT_DATA("upload") << "handleStudentUpload: quota exceeded"
                               << (quota == MediaQuota::Verdict::StudentFull ? "student" : "service")
                               << "kind=" + folderKind << "studentCode=" + f.studentCode
                               << "bytes=" + QString::number(file.length());
        response->status = 403;
        refuse(response, "mivo.student.upload.quotaExceeded");
        return false;
    }
    const QString path = folder + QLatin1Char('/') + name;
    QString error;
    if (!uploadWriter()(path, file, &error)) {
        MediaQuota::instance().giveBack(serviceDir, f.studentCode, file.length());
        CVLOGQT_DATA("upload") << QStringLiteral("handleStudentUpload: %1 target=").arg(QLatin1String(uploadFailureWord(error))) + path;
        refuse(response, "mivo.student.upload.saveFailed");
        return false;
    }
    *savedAs = name;
    CVLOGQT_DATA("upload") << "handleStudentUpload: ok kind=" + folderKind << "studentCode=" + f.studentCode
                           << "saved=" + path << "bytes=" + QString::number(file.length());
    return true;
}

void StudentController::handleUploadScreen(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    uploaded(request, response, "student_screen", "screen");
}

void StudentController::handleUploadTrace(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    uploaded(request, response, "student_trace", "trace");
}

void StudentController::handleUploadVideo(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    uploaded(request, response, "student_video", "video");
}

} // namespace cv_mivo

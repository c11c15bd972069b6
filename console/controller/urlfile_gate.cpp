#include "console/controller/urlfile_gate.h"

#include "common/qt/cv_log_qt.h"
#include "console/controller/op_files.h"
#include "console/controller/request_guards.h"
#include "console/db/answer_dao.h"
#include "console/db/student_state_dao.h"
#include "console/service/auth_service.h"
#include "console/service/service_runtime.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <climits>
#include <cstdlib>

#include <sys/stat.h>

namespace cv_mivo {

namespace {

// The canonical form of an existing path; empty when it does not resolve.
QString resolvedPath(const QString& path) {
    char buf[PATH_MAX];
    if (!::realpath(QFile::encodeName(path).constData(), buf)) return QString();
    return QFile::decodeName(buf);
}

bool isDirectory(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `path` lies strictly below `root`: the text after root + "/".
bool below(const QString& path, const QString& root, QString* rest) {
    if (root.isEmpty() || path.size() <= root.size() + 1 || !path.startsWith(root) || path.at(root.size()) != '/')
        return false;
    *rest = path.mid(root.size() + 1);
    return true;
}

void refuse(cv_httpsvr::RawResponse& response) {
    response.status = 403;
    cv_httpsvr::setRawHeader(response, "Content-Type", "text/plain; charset=utf-8");
    cv_httpsvr::setRawBody(response, "403 forbidden");
}

// The name is one of the student's own upload names for an item of his paper: a reading of it
// names a question (and sub-question) he has a row for, of the type the name carries when it
// carries one. Other codes that begin the name play no part.
bool namesItemOfPaper(const QString& fileName, const QString& studentCode, const AnswerDao& answers) {
    for (const UploadReading& reading : studentUploadReadings(fileName, studentCode)) {
        int questionType = 0;
        int subType = 0;
        if (!answers.storedTypesOf(studentCode, reading.questionId, reading.subId, &questionType, &subType)) continue;
        const int itemType = reading.subId.isEmpty() || subType == 0 ? questionType : subType;
        if (reading.questionType.isEmpty() || reading.questionType == QString::number(itemType)) return true;
    }
    return false;
}

} // namespace

bool isStudentUploadName(const QString& fileName) {
    const int dot = fileName.indexOf(QLatin1Char('.'));
    return (dot < 0 ? fileName : fileName.left(dot)).contains(QLatin1Char('_'));
}

QString answerDocumentOwner(const QString& fileName, const QStringList& codes) {
    QString owner;
    for (const QString& code : codes) {
        if (code.isEmpty() || code.size() <= owner.size()) continue;
        if (fileName.startsWith(code + QLatin1Char('_'))) owner = code;
    }
    return owner;
}

UrlfileGate::UrlfileGate(const QString& staticDir) : staticDir_(staticDir), files_(staticDir, false) {}

bool UrlfileGate::classify(const QString& path, QString* serviceId, QString* fileName) const {
    if (path.contains(QChar(0)) || path.contains(QLatin1Char('\\'))) return false;
    const QString root = resolvedPath(QDir::cleanPath(staticDir_));
    if (root.isEmpty()) return false;
    const QString urlRoot = resolvedPath(root + QStringLiteral("/urlfile"));
    const QString lexicalRoot = root + QStringLiteral("/urlfile");

    QString candidate = root + path;
    if (isDirectory(candidate)) candidate += QStringLiteral("/index.html");
    QString target = resolvedPath(candidate);
    QString rest;
    if (target.isEmpty()) {
        // A file that does not exist (yet): judged by its spelling, cleaned of "//" and ".".
        target = QDir::cleanPath(candidate);
        if (!below(target, lexicalRoot, &rest) && !below(target, urlRoot, &rest)) return false;
    } else if (!below(target, urlRoot, &rest)) {
        return false;
    }
    const QStringList parts = rest.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.size() < 2) return false;
    *serviceId = parts.first();
    *fileName = parts.last();
    return true;
}

bool UrlfileGate::admitted(const cv_httpsvr::HttpRequest& request, const QString& serviceId,
                           const QString& fileName) const {
    if (isLoopbackPeer(request.peerAddress)) return true;

    const QString userCode = request.param(QStringLiteral("userCode"));
    const QString token = request.param(QStringLiteral("token"));
    if (!userCode.isEmpty() && !token.isEmpty()) {
        QString error;
        if (AuthService::instance().requireUser(token, userCode, QStringLiteral("teacher"), &error) == AuthOk)
            return true;
    }

    const QString requested = request.param(QStringLiteral("serviceId"));
    const QString studentCode = request.param(QStringLiteral("studentCode"));
    if (requested.isEmpty() || studentCode.isEmpty() || token.isEmpty() || requested != serviceId) return false;
    ServiceRuntime& runtime = ServiceRuntime::instance();
    if (runtime.serviceId() != serviceId) return false;
    const QString teacher = AuthService::instance().currentTeacher();
    if (teacher.isEmpty()) return false;
    if (!studentTokenMatches(token, StudentStateDao(teacher, serviceId).tokenOf(studentCode))) return false;
    return namesItemOfPaper(fileName, studentCode, AnswerDao(teacher, serviceId));
}

bool UrlfileGate::handle(const cv_httpsvr::HttpRequest& request, cv_httpsvr::RawResponse& response) const {
    if (!request.path.startsWith(QLatin1String(kPrefix))) return false;
    QString serviceId;
    QString fileName;
    if (!classify(request.path, &serviceId, &fileName) || !isStudentUploadName(fileName)) return false;
    if (!admitted(request, serviceId, fileName)) {
        CVLOGQT_WARN << "UrlfileGate: student upload refused, serviceId=" + serviceId << "file=" + fileName
                     << "peer=" + request.peerAddress;
        refuse(response);
        return true;
    }
    if (request.raw) {
        files_.service(*request.raw, response);
    } else {
        cv_httpsvr::RawRequest raw;
        raw.method = request.method.toStdString();
        raw.path = request.path.toStdString();
        files_.service(raw, response);
    }
    cv_httpsvr::setRawHeader(response, "Cache-Control", "no-store");
    return true;
}

} // namespace cv_mivo

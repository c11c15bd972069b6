// StudentController::handleLogin: a student's login with the roster password.
//
// The machine a student sits at is the request's peer address (the exam page's own connection,
// or the agent's relay, which connects from the student's machine), never an address or machine
// name the body names: a body could name any machine. The body's ip and pcName are the client's
// claim: the ip is only logged, the name is stored for the teacher's view. While a student is in
// the exam, a login from a peer address other than the one stored when his login was accepted is
// refused until the teacher's change-pc clears it.
#include "console/controller/student_controller.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/mask_secret_qt.h"
#include "common/sm_crypto.h"
#include "console/controller/reply_writers.h"
#include "console/controller/request_guards.h"
#include "console/db/student_state_dao.h"
#include "console/service/auth_service.h"
#include "console/service/command_service.h"
#include "console/service/exam_service.h"
#include "console/service/paper_service.h"
#include "console/service/service_monitor_policy.h"
#include "console/service/service_runtime.h"

#include <QJsonArray>
#include <QJsonObject>

namespace cv_mivo {

namespace {

constexpr int kPcNameMaxChars = 128;

// A random UUID (version 4) in its 36-character lower-case form; empty when the system's
// random source fails.
QString newStudentToken() {
    uint8_t b[16];
    if (!cv_common::sm_crypto::randomBytes(b, sizeof b)) return QString();
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    const QString hex = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(b), sizeof b).toHex());
    return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4) + QLatin1Char('-') +
           hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
}

QJsonObject serviceConfigJson(const RuntimeServiceConfig& c) {
    return QJsonObject{{QStringLiteral("id"), c.id},
                       {QStringLiteral("examFrom"), c.examFrom},
                       {QStringLiteral("planType"), c.planType},
                       {QStringLiteral("paperId"), c.paperId},
                       {QStringLiteral("type"), c.type},
                       {QStringLiteral("typeCaption"), c.typeCaption},
                       {QStringLiteral("showAnalysis"), c.showAnalysis},
                       {QStringLiteral("showResult"), c.showResult},
                       {QStringLiteral("durationSeconds"), c.durationSeconds},
                       {QStringLiteral("manualType"), c.manualType},
                       {QStringLiteral("schemaVersion"), c.schemaVersion}};
}

QJsonObject studentInfoJson(const RuntimeStudent& s) {
    return QJsonObject{{QStringLiteral("studentCode"), s.studentCode},
                       {QStringLiteral("studentId"), s.studentId},
                       {QStringLiteral("name"), s.name},
                       {QStringLiteral("sex"), s.sex},
                       {QStringLiteral("photo"), s.photo},
                       {QStringLiteral("classId"), s.classId},
                       {QStringLiteral("className"), s.className}};
}

} // namespace

void StudentController::handleLogin(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject body = requestObject(*request);
    const QString studentCode = bodyText(body, "studentCode");
    const QString password = bodyText(body, "password");
    const QString bodyIp = bodyText(body, "ip");
    QString pcName = bodyText(body, "pcName");
    const QString ip = request->peerAddress;
    if (pcName.size() > kPcNameMaxChars) {
        CVLOGQT_DATA("student") << "handleLogin: pcName truncated" << "len=" + QString::number(pcName.size());
        pcName.truncate(kPcNameMaxChars);
    }
    CVLOGQT_DATA("student") << "handleLogin: enter studentCode=" + studentCode << "ip=" + ip << "ipSource=peer"
                            << "bodyIp=" + bodyIp;

    if (studentCode.isEmpty() || password.isEmpty()) {
        response->writeErrorCode(kOne, QStringLiteral("mivo.student.login.codeAndPasswordRequired"));
        return;
    }
    const QString teacher = AuthService::instance().currentTeacher();
    if (teacher.isEmpty()) {
        response->writeErrorCode(kOne, QStringLiteral("mivo.auth.noTeacherLoggedIn"));
        return;
    }
    ServiceRuntime& runtime = ServiceRuntime::instance();
    const QString serviceId = runtime.serviceId();
    if (serviceId.isEmpty()) {
        response->writeErrorCode(kOne, QStringLiteral("mivo.common.noRunningService"));
        return;
    }
    if (ExamService::instance().isFinishing(serviceId)) {
        response->writeErrorCode(kOne, QStringLiteral("mivo.service.finishing"));
        return;
    }
    RuntimeStudent student;
    if (!runtime.findStudent(studentCode, &student) || student.password != password) {
        response->writeErrorCode(kOne, QStringLiteral("mivo.student.login.codeNotExistOrPasswordError"));
        return;
    }

    StudentStateDao dao(teacher, serviceId);
    const StudentLoginState state = dao.loginStateOf(studentCode);
    if (dao.failed())
        CVLOGQT_WARN << "handleLogin: read login state failed, machine guard skipped, studentCode=" + studentCode;
    if (state.examState == ExamState::Submitted) {
        response->writeErrorCode(kOne, QStringLiteral("mivo.student.login.alreadySubmittedCannotRelogin"));
        return;
    }
    if (state.examState == ExamState::InExam && !state.token.isEmpty()) {
        const QString dbIp = state.ip.trimmed();
        const QString reqIp = ip.trimmed();
        if (!dbIp.isEmpty() && dbIp != reqIp) {
            CVLOGQT_DATA("student") << "handleLogin: rejected, exam in progress on another machine"
                                    << "userCode=" + teacher << "serviceId=" + serviceId
                                    << "studentCode=" + studentCode << "storedPeer=" + dbIp << "peer=" + reqIp
                                    << "bodyIp=" + bodyIp << "dbPcName=" + state.pcName.trimmed()
                                    << "reqPcName=" + pcName.trimmed();
            response->writeErrorCode(kOne, QStringLiteral("mivo.student.login.alreadyExamining"));
            return;
        }
    }
    if (!checkServiceWindow(response, false)) return;

    const QString token = newStudentToken();
    CVLOGQT_DATA("student") << "student login: issue new token for studentCode=" + studentCode
                            << "token=" + cv_common_qt::maskSecret(token);
    // The token, the address and the machine name in one write, one commit: only the token's
    // failure refuses, and it cannot be stored without the other two.
    if (token.isEmpty() || !dao.recordLogin(studentCode, token, ip, pcName)) {
        CVLOGQT_DATA("student") << "handleLogin: set token failed";
        response->writeErrorCode(kOne, QStringLiteral("mivo.student.login.setTokenFailed"));
        return;
    }
    CommandService::instance().rebindStudentToken(serviceId, studentCode, token);

    const RuntimeServiceConfig config = runtime.serviceConfig();
    QJsonObject serviceConfig = serviceConfigJson(config);
    serviceConfig.insert(QStringLiteral("envQuesTypes"),
                         envQuesTypes(teacher, serviceId, config.paperId, config.manualType));
    // Always the whole policy: the agent lays it over the one it holds, so a service without a
    // policy of its own (or with an unreadable one) sends the defaults, which the teacher sees too,
    // and no earlier exam's settings stay in force.
    const ServiceMonitorPolicy::LoadResult policy = ServiceMonitorPolicy::cached(teacher, serviceId);
    serviceConfig.insert(QStringLiteral("monitor"), ServiceMonitorPolicy::toJson(policy.policy));
    if (!policy.exists || policy.readError) {
        CVLOGQT_INFO << "handleLogin: monitor policy defaults delivered, serviceId=" + serviceId
                     << "exists=" + QString::number(policy.exists ? 1 : 0)
                     << "readError=" + QString::number(policy.readError ? 1 : 0)
                     << "reason=" + (policy.readError ? policy.error : QStringLiteral("not configured"));
    }

    QJsonObject data;
    data.insert(QStringLiteral("token"), token);
    data.insert(QStringLiteral("serviceInfo"), serviceInfoJson(runtime.serviceInfo()));
    data.insert(QStringLiteral("serviceConfig"), serviceConfig);
    data.insert(QStringLiteral("studentInfo"), studentInfoJson(student));
    response->success(data);
    CVLOGQT_DATA("student") << "handleLogin: ok userCode=" + teacher << "serviceId=" + serviceId
                            << "studentCode=" + studentCode;
}

} // namespace cv_mivo

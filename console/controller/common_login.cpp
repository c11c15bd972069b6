// CommonController::handleLogin and handleLogout.
//
// A login offers the central platform's web session id. A teacher login comes from the console's
// own machine (unless [auth] allow_remote_teacher_login says otherwise). The id is checked with the
// platform on its own (ServerApiClient::checkSession); when the platform's answer names the
// session's user, the request must name that user. The id is bound to the identity the request
// names and only then,
// once a token is issued, stored as the console's platform session. Until then nothing touches
// the stored id, so a refused attempt never disturbs the teacher who is logged in: a bogus id
// cannot cut that teacher's uploads and keep-alive. A family login stores its id only while no
// teacher is logged in (family routes never call the platform; the teacher's calls keep the
// teacher's session).
#include "console/controller/common_controller.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/mask_secret_qt.h"
#include "common/qt/qt_utils.h"
#include "console/app/config/mivo_config.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/app/config/server_config.h"
#include "console/cloud/cloud_config_resolver.h"
#include "console/cloud/server_api_client.h"
#include "console/cloud/svr_time_service.h"
#include "console/controller/reply_writers.h"
#include "console/controller/request_guards.h"
#include "console/service/auth_service.h"
#include "console/service/user_service.h"
#include "console/stats/statistics_service.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QStringList>

namespace cv_mivo {

using cv_common_qt::maskSecret;

namespace {

constexpr int kNameMaxBytes = 64;
constexpr int kSessionCheckTimeoutMs = 3000;
constexpr int kTimeSyncTimeoutMs = 5000;

const QString kTeacher = QStringLiteral("teacher");
const QString kFamily = QStringLiteral("family");

// The display name: the body's userName, user_name, then the parameters userName, user_name,
// username, each only while the name so far is blank.
QString requestedName(const cv_httpsvr::HttpRequest& request, const QJsonObject& body) {
    QString name = bodyText(body, "userName");
    if (name.trimmed().isEmpty()) name = bodyText(body, "user_name");
    for (const char* param : {"userName", "user_name", "username"}) {
        if (!name.trimmed().isEmpty()) break;
        name = request.param(QLatin1String(param));
    }
    return truncateUtf8(name.trimmed(), kNameMaxBytes);
}

// The name a teacher's login without a name keeps: the current login's, else the stored one's.
QString keptTeacherName(const QString& userCode, const QString& userPath) {
    AuthService& auth = AuthService::instance();
    QString candidate;
    if (auth.currentTeacher() == userCode) candidate = auth.currentTeacherName();
    if (candidate.trimmed().isEmpty() && !userPath.isEmpty() && QFileInfo::exists(userPath)) {
        UserRecord stored;
        if (UserService::instance().loadUser(userPath, &stored) && stored.userCode == userCode)
            candidate = stored.userName;
    }
    return truncateUtf8(candidate.trimmed(), kNameMaxBytes);
}

// The console's own machine: a loopback peer or one of the console's LAN addresses.
bool isConsoleMachinePeer(const QString& peerAddress) {
    if (isLoopbackPeer(peerAddress)) return true;
    const QString peer = cv_httpsvr::HttpRequest::stripMappedPrefix(peerAddress);
    return !peer.isEmpty() && ServerConfig::lanIpv4List().contains(peer);
}

} // namespace

QString truncateUtf8(const QString& text, int maxBytes) {
    if (maxBytes <= 0) return QString();
    const QByteArray utf8 = text.toUtf8();
    if (utf8.size() <= maxBytes) return text;
    int end = maxBytes;
    // Back to the first byte of the character that the limit cuts (continuation bytes are 10xxxxxx).
    while (end > 0 && (static_cast<unsigned char>(utf8.at(end)) & 0xC0) == 0x80) --end;
    return QString::fromUtf8(utf8.constData(), end);
}

void CommonController::handleLogin(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QJsonObject body = requestObject(*request);
    const QString userCode = bodyText(body, "userCode");
    const QString userType = bodyText(body, "userType");
    const QString sessionId = bodyText(body, "sessionId");
    QString userName = requestedName(*request, body);

    QString line = QStringLiteral("handleLogin: userCode=%1 userType=%2 userName=%3")
                       .arg(userCode, userType, userName.isEmpty() ? QStringLiteral("<empty>") : userName);
    if (userName.isEmpty()) {
        line += QStringLiteral(" method=%1 contentType=%2 bodyKeys=%3 paramKeys=%4")
                    .arg(request->method, request->header(QStringLiteral("Content-Type")),
                         body.keys().join(QLatin1Char(',')), request->params.keys().join(QLatin1Char(',')));
    }
    CVLOGQT_INFO << line;

    if (userCode.isEmpty() || userType.isEmpty()) {
        response->writeErrorCode(QStringLiteral("1"), QStringLiteral("mivo.auth.userCodeAndUserTypeRequired"));
        return;
    }
    if (sessionId.isEmpty()) {
        response->writeErrorCode(QStringLiteral("1"), QStringLiteral("mivo.auth.sessionIdRequired"));
        return;
    }
    if (userType != kTeacher && userType != kFamily) {
        response->writeErrorCode(QStringLiteral("1"), QStringLiteral("mivo.auth.invalidUserType"));
        return;
    }

    // The teacher page runs on the console's machine; a teacher login from anywhere else is
    // refused before the platform is asked, so the attempt leaves every session as it was.
    if (userType == kTeacher && !MivoConfig::instance().allowRemoteTeacherLogin() &&
        !isConsoleMachinePeer(request->peerAddress)) {
        CVLOGQT_WARN << "handleLogin: teacher login from another machine refused userCode=" + userCode
                     << "peer=" + request->peerAddress;
        response->writeErrorCode(QStringLiteral("1"), QStringLiteral("mivo.auth.teacherLoginLocalOnly"));
        return;
    }

    ServerApiClient& api = ServerApiClient::instance();
    const ServerApiResult check = api.checkSession(sessionId, kSessionCheckTimeoutMs);
    if (!check.ok) {
        CVLOGQT_WARN << "handleLogin: session invalid userCode=" + userCode << "sessionId=" + maskSecret(sessionId);
        const QString reason = check.error.trimmed().isEmpty()
                                   ? msgTextOrKey(QStringLiteral("mivo.common.serverNoReason"))
                                   : check.error;
        response->writeErrorCode(QStringLiteral("1"), QStringLiteral("mivo.auth.sessionCheckFailed"),
                                 QStringList{reason});
        return;
    }

    // A platform whose check names the session's user settles whose session it is.
    const QString namedCode = check.data.value(QStringLiteral("userCode")).toString();
    const QString namedType = check.data.value(QStringLiteral("userType")).toString();
    if ((!namedCode.isEmpty() && namedCode != userCode) || (!namedType.isEmpty() && namedType != userType)) {
        CVLOGQT_WARN << "handleLogin: session names another user, userCode=" + userCode << "userType=" + userType
                     << "sessionUser=" + namedCode << "sessionType=" + namedType
                     << "sessionId=" + maskSecret(sessionId);
        response->writeErrorCode(QStringLiteral("1"), QStringLiteral("mivo.auth.sessionInvalid"));
        return;
    }

    AuthService& auth = AuthService::instance();
    QString bindError;
    if (!auth.bindOrVerifySession(sessionId, userCode, userType, &bindError)) {
        CVLOGQT_WARN << "handleLogin: session identity binding rejected userCode=" + userCode
                     << "userType=" + userType << "sessionId=" + maskSecret(sessionId) << "err=" + bindError;
        response->writeErrorCode(QStringLiteral("1"), QStringLiteral("mivo.auth.sessionInvalid"));
        return;
    }

    const QString userPath = MivoPathCfg::instance().userJsonPath(userCode);
    if (userName.isEmpty() && userType == kTeacher) {
        const QString kept = keptTeacherName(userCode, userPath);
        if (!kept.isEmpty()) {
            userName = kept;
            CVLOGQT_INFO << "handleLogin: userName absent, keep previous name=" + userName << "userCode=" + userCode;
        }
    }

    UserRecord record;
    if (!auth.login(userCode, userType, sessionId, &record)) {
        response->writeErrorCode(QStringLiteral("1"), QStringLiteral("mivo.auth.issueTokenFailed"));
        return;
    }

    // The platform session of the console is the teacher's while one is logged in.
    if (userType == kTeacher)
        api.setSessionId(sessionId);
    else
        auth.whileNoTeacher([&] { api.setSessionId(sessionId); });

    if (!SvrTimeService::instance().sync(kTimeSyncTimeoutMs))
        CVLOGQT_WARN << "handleLogin: SvrTimeService sync failed, fallback to local clock";
    refreshCloudConfigFromServer();
    StatisticsService::instance().scheduleBackfill();

    record.userName = userName;
    if (userType == kTeacher) auth.setCurrentTeacherName(userName);
    if (!userPath.isEmpty()) UserService::instance().saveUser(userPath, record);

    QJsonObject data;
    data.insert(QStringLiteral("token"), record.token);
    data.insert(QStringLiteral("version"), cv_common_qt::Version::appVersion(QStringLiteral("cv_mivo")));
    if (!userName.isEmpty()) data.insert(QStringLiteral("userName"), userName);
    response->success(data);
}

void CommonController::handleLogout(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response) {
    const QString token = bodyText(requestObject(*request), "token");
    if (!token.isEmpty()) {
        const QString userCode = AuthService::instance().logout(token);
        if (!userCode.isEmpty()) {
            const QString userPath = MivoPathCfg::instance().userJsonPath(userCode);
            if (!userPath.isEmpty() && QFileInfo::exists(userPath) && !QFile::remove(userPath))
                CVLOGQT_WARN << "handleLogout: could not delete" << userPath;
        }
    }
    response->success(QJsonObject());
}

} // namespace cv_mivo

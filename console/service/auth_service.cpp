#include "console/service/auth_service.h"

#include "common/qt/cv_log_qt.h"
#include "common/qt/mask_secret_qt.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/service/service_runtime.h"
#include "console/stats/statistics_service.h"

#include <QDateTime>
#include <QDir>
#include <QMutexLocker>
#include <QRandomGenerator>

#include <utility>

namespace cv_mivo {

namespace {

const QString kTeacher = QStringLiteral("teacher");

// 32 bytes of the system's secure generator as 64 lower-case hex characters.
QString newToken() {
    QByteArray bytes(32, '\0');
    QRandomGenerator* rng = QRandomGenerator::system();
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(rng->bounded(256));
    return QString::fromLatin1(bytes.toHex());
}

using cv_common_qt::maskSecret;

} // namespace

QString bearerToken(const QString& value) {
    static const QString prefix = QStringLiteral("Bearer ");
    return value.startsWith(prefix, Qt::CaseSensitive) ? value.mid(prefix.size()) : value;
}

AuthService& AuthService::instance() {
    static AuthService s;
    return s;
}

AuthService::AuthService() = default;

void AuthService::setTimeSource(std::function<int64_t()> now) {
    QMutexLocker lock(&mutex_);
    clock_ = std::move(now);
}

int64_t AuthService::now() const {
    QMutexLocker lock(&mutex_);
    return clock_ ? clock_() : QDateTime::currentSecsSinceEpoch();
}

void AuthService::setCurrentTeacherLocked(const QString& userCode, const QString& name, const QString& webSessionId,
                                          int64_t expiresAt) {
    currentTeacher_ = userCode;
    currentTeacherName_ = name;
    currentTeacherWebSessionId_ = webSessionId;
    currentTeacherExpiresAt_ = expiresAt;
    ++identityEpoch_;
}

void AuthService::pruneStaleBindingsLocked(int64_t t) {
    for (auto it = bindings_.begin(); it != bindings_.end();) {
        if (it->lastSeenAt > 0 && t - it->lastSeenAt >= kBindingStaleSecs)
            it = bindings_.erase(it);
        else
            ++it;
    }
}

void AuthService::enforceBindingCapLocked() {
    while (bindings_.size() > kBindingCap) {
        auto oldest = bindings_.begin();
        for (auto it = bindings_.begin(); it != bindings_.end(); ++it)
            if (it->lastSeenAt < oldest->lastSeenAt)
                oldest = it;
        CVLOGQT_WARN << "AuthService::enforceBindingCapLocked: binding cap reached, evicting oldest"
                     << " sessionId=" + maskSecret(oldest.key()) << " cap=" << kBindingCap;
        bindings_.erase(oldest);
    }
}

bool AuthService::login(const QString& userCode, const QString& userType, const QString& webSessionId,
                        UserRecord* out) {
    if (userCode.isEmpty() || userType.isEmpty())
        return false;
    const bool teacher = userType == kTeacher;
    uint64_t epoch = 0;
    {
        QMutexLocker lock(&mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (teacher ? it->userType == kTeacher : it->userCode == userCode)
                it = sessions_.erase(it);
            else
                ++it;
        }
        const int64_t t = now();
        pruneStaleBindingsLocked(t);
        enforceBindingCapLocked();

        const QString token = newToken();
        AuthSession s;
        s.userCode = userCode;
        s.userType = userType;
        s.webSessionId = webSessionId;
        s.createdAt = t;
        s.expiresAt = t + kTokenLifetimeSecs;
        sessions_.insert(token, s);
        if (teacher)
            setCurrentTeacherLocked(userCode, QString(), webSessionId, s.expiresAt);
        epoch = identityEpoch_;
        if (out) {
            out->userCode = userCode;
            out->userType = userType;
            out->webSessionId = webSessionId;
            out->token = token;
            out->createdAt = s.createdAt;
            out->expiresAt = s.expiresAt;
        }
    }
    if (teacher)
        ServiceRuntime::instance().refresh(userCode, epoch);
    StatisticsService::instance().scheduleBackfill();
    return true;
}

QString AuthService::logout(const QString& token) {
    QString userCode;
    bool teacherLeft = false;
    uint64_t epoch = 0;
    {
        QMutexLocker lock(&mutex_);
        const auto it = sessions_.constFind(bearerToken(token));
        if (it == sessions_.constEnd())
            return QString();
        userCode = it->userCode;
        sessions_.erase(it);
        if (userCode == currentTeacher_) {
            setCurrentTeacherLocked(QString(), QString(), QString(), 0);
            teacherLeft = true;
            epoch = identityEpoch_;
        }
    }
    if (teacherLeft)
        ServiceRuntime::instance().refresh(QString(), epoch);
    return userCode;
}

int AuthService::requireUser(const QString& token, const QString& userCode, const QString& userType,
                             QString* error) const {
    auto refuse = [error](int code, const char* text) {
        if (error)
            *error = QLatin1String(text);
        return code;
    };
    if (token.isEmpty())
        return refuse(AuthInvalidToken, "missing token");
    const QString key = bearerToken(token);
    QMutexLocker lock(&mutex_);
    const auto it = sessions_.constFind(key);
    if (it == sessions_.constEnd()) {
        QString sameToken;
        QString sameExpires;
        for (auto s = sessions_.constBegin(); s != sessions_.constEnd(); ++s)
            if (s->userCode == userCode) {
                sameToken = maskSecret(s.key());
                sameExpires = QString::number(s->expiresAt);
                break;
            }
        CVLOGQT_WARN << "AuthService::requireUser: invalid token, userCode=" + userCode << " requireType=" + userType
                     << " token=" + maskSecret(key) << " sessionCount=" + QString::number(sessions_.size())
                     << " currentTeacher=" + currentTeacher_ << " sameUserToken=" + sameToken
                     << " sameUserExpiresAt=" + sameExpires;
        return refuse(AuthInvalidToken, "invalid token");
    }
    if (it->expiresAt > 0 && now() >= it->expiresAt)
        return refuse(AuthExpired, "token expired");
    if (!userCode.isEmpty() && userCode != it->userCode)
        return refuse(AuthUserMismatch, "userCode mismatch");
    if (!userType.isEmpty() && userType != it->userType)
        return refuse(AuthTypeForbidden, "forbidden userType");
    return AuthOk;
}

bool AuthService::bindOrVerifySession(const QString& webSessionId, const QString& userCode, const QString& userType,
                                      QString* error) {
    if (webSessionId.isEmpty() || userCode.isEmpty() || userType.isEmpty()) {
        if (error)
            *error = QStringLiteral("session binding: sessionId/userCode/userType required");
        return false;
    }
    QMutexLocker lock(&mutex_);
    const int64_t t = now();
    auto it = bindings_.find(webSessionId);
    if (it == bindings_.end()) {
        bindings_.insert(webSessionId, BindingEntry{userCode, userType, t});
        enforceBindingCapLocked();
        return true;
    }
    if (it->userCode == userCode && it->userType == userType) {
        it->lastSeenAt = t;
        return true;
    }
    if (error)
        *error = QStringLiteral("session already bound to another identity");
    CVLOGQT_WARN << "AuthService::bindOrVerifySession: session rebind rejected" << " sessionId=" + maskSecret(webSessionId)
                 << " boundUser=" + it->userCode << " boundType=" + it->userType << " claimedUser=" + userCode
                 << " claimedType=" + userType;
    return false;
}

void AuthService::clearAllSessions() {
    QMutexLocker lock(&mutex_);
    sessions_.clear();
    setCurrentTeacherLocked(QString(), QString(), QString(), 0);
    CVLOGQT_INFO << "AuthService::clearAllSessions: cleared all in-memory sessions";
}

void AuthService::restoreSession(const UserRecord& record) {
    QMutexLocker lock(&mutex_);
    const int64_t t = now();
    if (record.token.isEmpty() || record.userCode.isEmpty() || (record.expiresAt > 0 && t >= record.expiresAt))
        return;
    AuthSession s;
    s.userCode = record.userCode;
    s.userType = record.userType;
    s.webSessionId = record.webSessionId;
    s.createdAt = record.createdAt;
    s.expiresAt = record.expiresAt;
    sessions_.insert(record.token, s);
    if (!record.webSessionId.isEmpty() && !bindings_.contains(record.webSessionId)) {
        bindings_.insert(record.webSessionId,
                         BindingEntry{record.userCode, record.userType, record.createdAt > 0 ? record.createdAt : t});
        enforceBindingCapLocked();
    }
    if (record.userType == kTeacher && record.expiresAt > currentTeacherExpiresAt_)
        setCurrentTeacherLocked(record.userCode, record.userName, record.webSessionId, record.expiresAt);
}

void AuthService::restoreAllFromDisk() {
    QString teacher;
    uint64_t epoch = 0;
    {
        QMutexLocker lock(&mutex_);
        const MivoPathCfg& paths = MivoPathCfg::instance();
        const QString root = paths.usersRoot();
        if (root.isEmpty())
            return;
        const QStringList dirs = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::NoSort);
        const int64_t t = now();
        int count = 0;
        UserRecord best;
        for (const QString& name : dirs) {
            if (!MivoPathCfg::isValidId(name))
                continue;
            const QString path = paths.userJsonPath(name);
            if (path.isEmpty())
                continue;
            UserRecord r;
            if (!UserService::instance().loadUser(path, &r))
                continue;
            if (r.userType == kTeacher) {
                if (r.expiresAt > 0 && r.expiresAt > t && r.expiresAt > best.expiresAt)
                    best = r;
            } else {
                restoreSession(r);
                ++count;
            }
        }
        if (!best.token.isEmpty() && !best.userCode.isEmpty()) {
            restoreSession(best);
            ++count;
        }
        CVLOGQT_INFO << "AuthService::restoreAllFromDisk: restored" << count << "sessions from" << dirs.size()
                     << "user dirs";
        teacher = currentTeacher_;
        epoch = identityEpoch_;
    }
    ServiceRuntime::instance().refresh(teacher, epoch);
}

QString AuthService::currentTeacher() const {
    QMutexLocker lock(&mutex_);
    return currentTeacher_;
}

bool AuthService::whileNoTeacher(const std::function<void()>& change) {
    QMutexLocker lock(&mutex_);
    if (!currentTeacher_.isEmpty())
        return false;
    if (change)
        change();
    return true;
}

QString AuthService::currentTeacherName() const {
    QMutexLocker lock(&mutex_);
    return currentTeacherName_;
}

void AuthService::setCurrentTeacherName(const QString& name) {
    QMutexLocker lock(&mutex_);
    if (!currentTeacher_.isEmpty())
        currentTeacherName_ = name;
}

QString AuthService::currentTeacherWebSessionId() const {
    QMutexLocker lock(&mutex_);
    return currentTeacherWebSessionId_;
}

uint64_t AuthService::identityEpoch() const {
    QMutexLocker lock(&mutex_);
    return identityEpoch_;
}

int AuthService::sessionCount() const {
    QMutexLocker lock(&mutex_);
    return sessions_.size();
}

int AuthService::bindingCount() const {
    QMutexLocker lock(&mutex_);
    return bindings_.size();
}

} // namespace cv_mivo

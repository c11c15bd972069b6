// AuthService: the console's in-memory store of the bearer tokens of teachers and families, of
// the bindings of a central-platform web session id to one identity, and of the current teacher.
//
// The login route verifies the user's platform session, binds it (bindOrVerifySession) and then
// logs in, which issues a token of 64 lower-case hex characters valid for 8 hours. One teacher is
// logged in at a time: a teacher login ends every teacher session. Every teacher and family
// request is checked with requireUser. At start-up restoreAllFromDisk brings back the sessions
// that the users' user.json files hold (of the teachers only the one whose token expires last).
// Student tokens are not kept here (they live, as digests, in the service database).
//
// Each change of the current teacher increments the identity epoch and then, outside the lock,
// asks the running-service snapshot to rebuild for that teacher and epoch. One recursive mutex
// guards everything; every operation may be called from any thread. Times are Unix seconds from
// an injectable time source (the system clock by default).
#pragma once

#include "console/service/user_service.h"

#include <QHash>
#include <QRecursiveMutex>
#include <QString>

#include <cstdint>
#include <functional>

namespace cv_mivo {

struct AuthSession {
    QString userCode;
    QString userType;
    QString webSessionId;
    int64_t createdAt = 0;
    int64_t expiresAt = 0;   // 0 or less: never expires
};

struct BindingEntry {
    QString userCode;
    QString userType;
    int64_t lastSeenAt = 0;   // 0 or less: unknown
};

// Result codes of AuthService::requireUser.
enum AuthCheck : int {
    AuthOk = 0,
    AuthInvalidToken = 1,   // "missing token" or "invalid token"
    AuthExpired = 2,        // "token expired"
    AuthUserMismatch = 3,   // "userCode mismatch"
    AuthTypeForbidden = 4,  // "forbidden userType"
};

class AuthService {
public:
    static constexpr int64_t kTokenLifetimeSecs = 28800;
    static constexpr int kBindingCap = 4096;
    static constexpr int64_t kBindingStaleSecs = 86400;

    static AuthService& instance();

    // Tests may build their own store; the console uses instance().
    AuthService();

    // Unix seconds; an empty function restores the system clock.
    void setTimeSource(std::function<int64_t()> now);

    // Issues a token: a teacher login ends every teacher session, any other login the sessions of
    // the same userCode. Fills `out` (may be null; its userName is left as it was). False only
    // when userCode or userType is empty.
    bool login(const QString& userCode, const QString& userType, const QString& webSessionId, UserRecord* out);
    // Ends the token's session ("Bearer " stripped as requireUser does); the session's userCode,
    // empty for an unknown token.
    QString logout(const QString& token);
    // AuthCheck; `error` (may be null) receives the text of a refusal. An empty userCode or
    // userType accepts any. Changes nothing.
    int requireUser(const QString& token, const QString& userCode, const QString& userType, QString* error) const;
    // Binds the web session id to the identity, or verifies that it is bound to it.
    bool bindOrVerifySession(const QString& webSessionId, const QString& userCode, const QString& userType,
                             QString* error);
    // Every session and the current teacher go; the bindings stay.
    void clearAllSessions();
    void restoreAllFromDisk();
    void restoreSession(const UserRecord& record);

    QString currentTeacher() const;
    // Runs `change` under the store's lock when no teacher is logged in; true when it ran. A
    // teacher login waits for it, so none lands between the check and the change.
    bool whileNoTeacher(const std::function<void()>& change);
    QString currentTeacherName() const;
    void setCurrentTeacherName(const QString& name);   // only while a teacher is logged in
    QString currentTeacherWebSessionId() const;
    uint64_t identityEpoch() const;

    int sessionCount() const;
    int bindingCount() const;

    AuthService(const AuthService&) = delete;
    AuthService& operator=(const AuthService&) = delete;

private:
    int64_t now() const;
    void pruneStaleBindingsLocked(int64_t now);
    void enforceBindingCapLocked();
    void setCurrentTeacherLocked(const QString& userCode, const QString& name, const QString& webSessionId,
                                 int64_t expiresAt);

    mutable QRecursiveMutex mutex_;
    std::function<int64_t()> clock_;
    QHash<QString, AuthSession> sessions_;
    QHash<QString, BindingEntry> bindings_;
    QString currentTeacher_;
    QString currentTeacherName_;
    QString currentTeacherWebSessionId_;
    int64_t currentTeacherExpiresAt_ = 0;
    uint64_t identityEpoch_ = 0;
};

// The token of an Authorization value: what follows "Bearer " (exactly that prefix, one blank),
// else the value as it is; nothing is trimmed.
QString bearerToken(const QString& value);

} // namespace cv_mivo

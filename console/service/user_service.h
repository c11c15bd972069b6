// UserService: user.json, what the console remembers of the last login of one teacher or family
// user (identity, platform session id, display name, bearer token and its lifetime), so that
// logins survive a restart. The login route writes it; the start-up restore reads every user's.
//
// File: one compact JSON object at MivoPathCfg::userJsonPath(userCode), owner-only (0600),
// replaced atomically. "token" and "webSessionId" are never stored in the clear: each is the
// standard Base64 (padded) of its CvEncrypt GCM container under the key store's document key.
// A "webSessionId" of an older file that is no such container is a plain id and read as it is
// (the next save encrypts it). Holds no state and takes no lock.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace cv_mivo {

struct UserRecord {
    QString userCode;
    QString userType;       // "teacher" or "family"
    QString webSessionId;   // the central platform's web session id of the login
    QString userName;       // display name
    QString token;          // the bearer token (64 hex characters)
    int64_t createdAt = 0;  // Unix seconds
    int64_t expiresAt = 0;  // Unix seconds from which the token is expired; 0 or less: never
};

// The record of a user.json document (the file's bytes). False, with the parser's error text in
// `parseError` (may be null), for text that is not a JSON object; otherwise true with every
// field filled as far as it could be (a token that does not decrypt is empty).
bool userRecordFromJson(const QByteArray& bytes, UserRecord* out, QString* parseError);
// The compact document of the record, both secrets encrypted; empty when encryption fails.
QByteArray userRecordToJson(const UserRecord& record);

class UserService {
public:
    static UserService& instance();

    // False (with a warning) for a file that is missing, unreadable or not a JSON object, and
    // for a record without token or userCode; `out` receives what was read in every case but the
    // first two.
    bool loadUser(const QString& path, UserRecord* out) const;
    // Creates the folder when missing and replaces the file atomically; the previous file stays
    // whole on any failure.
    bool saveUser(const QString& path, const UserRecord& record) const;

    UserService(const UserService&) = delete;
    UserService& operator=(const UserService&) = delete;

private:
    UserService() = default;
};

} // namespace cv_mivo

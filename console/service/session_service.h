// session.json: a service folder's record of the service's display data and whether it is the
// teacher's running service ("running") or not ("closed"). It survives restarts; start-up,
// the running-service snapshot, the purge and the upload worker read it. One compact JSON object
// with exactly eleven keys, replaced atomically, so a reader only ever sees a whole file.
#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>

namespace cv_mivo {

constexpr const char* kSessionStateRunning = "running";
constexpr const char* kSessionStateClosed = "closed";

struct SessionInfo {
    QString serviceId;
    QString name;
    QString state;              // "running" or "closed"; "unknown" when the file has none
    int64_t lastActiveAt = 0;   // Unix seconds of the last state write
    int32_t schemaVersion = 1;
    int32_t examFrom = 0;
    QString classnames;
    int32_t showAnalysis = 0;
    int32_t showResult = 0;
    bool hasPassingScore = false;
    double passingScore = 0.0;
    bool hasTotalScore = false;
    double totalScore = 0.0;
};

// The record of a parsed object by the reading rules (missing keys give the defaults).
SessionInfo sessionInfoFromJson(const QJsonObject& obj);
// The eleven keys; absent scores are null.
QJsonObject sessionInfoToJson(const SessionInfo& info);

class SessionService {
public:
    static SessionService& instance();

    // True when the file exists, parses as an object and has a non-empty state. Without a file,
    // or when it cannot be opened or parsed, `out` is untouched; with an empty state `out` is
    // filled, its state set to "unknown", and the result is false.
    bool read(const QString& path, SessionInfo& out) const;
    // Replaces the file atomically (creating its folder); on failure the old file stays.
    bool write(const QString& path, const SessionInfo& info) const;

private:
    SessionService() = default;
};

} // namespace cv_mivo

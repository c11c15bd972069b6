// AgentClientConfigStore: the options the teacher sets for every student agent, kept as
// agent_client_config.json in the console's configuration folder and served to the agents:
//
//   {"config":{"service":{"shortcutKeyBlacklist":{"enabled":true}},"webpage":{"open_mode":"kiosk"}},
//    "updatedAt":1760000000,"updatedBy":"T2026001"}
//
// Only webpage.open_mode ("app" or "kiosk") and service.shortcutKeyBlacklist.enabled (a boolean)
// survive normalisation; everything else is reported as ignored. Reading never fails hard (a
// file over 16384 bytes, unreadable or not a JSON object gives empty options with readError,
// logged once per file version); saving replaces the file atomically.
#pragma once

#include "console/service/log_once.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace cv_mivo {

struct AgentClientConfigDoc {
    QJsonObject config;      // the stored options, normalised again
    bool exists = false;     // a readable file with a JSON object
    bool readError = false;  // a file is there but cannot be used
    QString error;
    int64_t updatedAt = 0;
};

class AgentClientConfigStore {
public:
    struct SaveResult {
        bool ok = false;
        QString error;
        QStringList applied;
        QStringList ignored;
        QJsonObject config;
        int64_t updatedAt = 0;
    };

    static constexpr int64_t kMaxFileBytes = 16384;

    static QString filePath();
    static AgentClientConfigDoc load();
    // Stores the normalised options (also when all were ignored) with the time and `updatedBy`.
    static SaveResult save(const QJsonObject& config, const QString& updatedBy);
    // The accepted options of `input`; `applied` and `ignored` (may be null) get the paths.
    static QJsonObject normalize(const QJsonObject& input, QStringList* applied, QStringList* ignored);
    static bool isValidOpenMode(const QString& mode);
    static bool shouldLog(const QString& key);
};

} // namespace cv_mivo

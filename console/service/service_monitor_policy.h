// ServiceMonitorPolicy: how the student agents watch the machines during one service's exam
// (screenshots, screen recording, blocked shortcuts), kept as <serviceDir>/monitor/monitor.json:
//
//   {"enabled":true,"record":{"bitrateKbps":250,"budgetMb":30,"cqLevel":44,"enabled":false,"fps":1,
//    "keyframeSec":60,"maxMinutes":15,"scaleWidth":1280},"screenshot":{"enabled":true,"format":"jpeg",
//    "intervalSecs":60,"quality":85},"shortcuts":{"enabled":true,"list":["Alt+Tab"]}}
//
// fromJson normalises any policy it is given: numbers limited to their ranges ("clamped"),
// unknown keys and unusable values dropped ("ignored"), a section that is not an object flagged
// as a structural error. Reading never fails hard: a problem gives the defaults (monitoring off)
// with readError, logged once per file version. The same JSON is what agents receive.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace cv_mivo {

struct MonitorPolicy {
    bool enabled = false;
    bool screenshotEnabled = false;
    int32_t intervalSecs = 60;
    QString format = QStringLiteral("jpeg");
    int32_t quality = 85;
    bool recordEnabled = false;
    int32_t fps = 1;
    int32_t scaleWidth = 1280;
    int32_t bitrateKbps = 250;
    int32_t cqLevel = 44;
    int32_t keyframeSec = 60;
    int32_t maxMinutes = 15;
    int32_t budgetMb = 30;
    bool shortcutsEnabled = false;
    QStringList shortcutList;
    QStringList clamped;   // not written
    QStringList ignored;   // not written
};

struct IntFieldSpec {
    const char* key;
    const char* path;
    int32_t minimum;
    int32_t maximum;
};

class ServiceMonitorPolicy {
public:
    struct LoadResult {
        MonitorPolicy policy;
        bool exists = false;
        bool readError = false;
        QString error;
    };

    static constexpr int64_t kMaxFileBytes = 65536;
    static constexpr int kMaxShortcuts = 100;

    // <serviceDir>/monitor/monitor.json; empty for invalid ids.
    static QString policyPath(const QString& userCode, const QString& serviceId);
    static MonitorPolicy fromJson(const QJsonObject& json, QStringList* clamped, QStringList* ignored,
                                  bool* structuralError);
    static QJsonObject toJson(const MonitorPolicy& policy);
    static LoadResult loadDetailed(const QString& userCode, const QString& serviceId);
    // loadDetailed of the service, kept from one call to the next while the file stays the one
    // read (its inode, size and change time) and replaced by every save: a lab's logins read the
    // file once. Any thread.
    static LoadResult cached(const QString& userCode, const QString& serviceId);
    // Writes the policy as it is (callers normalise it with fromJson first). Errors: "invalid
    // userCode/serviceId", "service not found", "mkdir failed", "open failed", "write failed",
    // "commit failed".
    static bool save(const MonitorPolicy& policy, const QString& userCode, const QString& serviceId, QString* error);

    // A number is cut toward zero and saturated to 32 bits; a text holding a decimal integer is
    // read; anything else is ignored (the default). Then limited to the field's range.
    static int readIntField(const QJsonObject& object, const IntFieldSpec& field, int defaultValue, QStringList* clamped,
                            QStringList* ignored);
    static bool readBoolField(const QJsonObject& object, const QString& key, const QString& path, bool defaultValue,
                              QStringList* ignored);
    static void reportUnknownKeys(const QJsonObject& object, const QString& prefix, const QStringList& known,
                                  QStringList* ignored);
    static bool shouldLog(const QString& key);
};

} // namespace cv_mivo

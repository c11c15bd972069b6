// The agents' status reports: AgentReportController answers POST "/api/mivo/agent/report" (open to
// the agents, admitted per peer address and calendar minute) and GET/POST ".../report/list" (the
// teacher check); AgentReportService keeps the latest report of every agent in memory and in the
// snapshot file <PathCfg::dataDir>/agent_report.json.
//
// A report body is at most 8 KiB of JSON; "agentId" (trimmed) is required and at most 64 bytes,
// "version", "build", "os" and "studentId" at most 128 bytes each. The store holds at most 2000
// agents; a new agent beyond that replaces the one seen longest ago.
//
//   auto* reports = new AgentReportController(12);
//   reports->setAppId("cv_agent_mivo");
//   server.mount("/api/mivo/agent/report", reports->router());
#pragma once

#include "console/httpsvr/http_request.h"
#include "console/httpsvr/http_response.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QPair>
#include <QString>

#include <cstdint>
#include <functional>
#include <mutex>

namespace cv_httpsvr {
class Router;
}

namespace cv_agent_release {

constexpr int kMaxReportBodyBytes = 8192;
constexpr int kMaxReportAgentIdBytes = 64;
constexpr int kMaxReportFieldBytes = 128;
constexpr int kMaxStoredReports = 2000;

// What a report body says. Members that are missing or not strings read as empty texts.
struct ReportFields {
    QString agentId;   // trimmed
    QString studentId;
    QString version;
    QString build;
    QString os;
};

enum class ReportBodyError {
    None = 0,
    TooLarge = 1,        // more than kMaxReportBodyBytes; not parsed
    AgentIdMissing = 2,  // no string agentId, or only blanks; also a body that is no JSON object
    FieldTooLong = 3,    // agentId over 64 bytes or another field over 128 bytes (UTF-8)
};

// Reads a report body; `out` (may be null) is filled when the result is None.
ReportBodyError readReportBody(const QByteArray& body, ReportFields* out);

class AgentReportController : public QObject {
    Q_OBJECT
public:
    explicit AgentReportController(int reportRateLimitPerMin, QObject* parent = nullptr);

    cv_httpsvr::Router* router() const { return router_; }
    int rateLimitPerMin() const { return limit_; }

    // The application id stored with each report and put before the agent id in its key.
    void setAppId(const QString& appId);
    QString appId() const;

    // Seconds since the epoch; the system clock unless a test sets another.
    void setClock(std::function<int64_t()> nowSecs);

    // Admission of one request for `key` in the current calendar minute. Entries of past
    // minutes are dropped by the first request of a new minute.
    bool allowReport(const QString& key);
    // Entries in the admission table (tests).
    int admissionEntries() const;

    void registerRoutes();

public slots:
    void handleReport(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);
    void handleReportList(cv_httpsvr::HttpRequest* request, cv_httpsvr::HttpResponse* response);

private:
    int64_t now() const;

    cv_httpsvr::Router* router_;
    int limit_;
    QString appId_;
    mutable std::mutex mu_;
    QHash<QString, QPair<int64_t, int>> admissions_;   // key -> {minute, count}
    int64_t prunedMinute_ = -1;
    std::function<int64_t()> clock_;
};

class AgentReportService {
public:
    static AgentReportService& instance();

    AgentReportService() = default;
    AgentReportService(const AgentReportService&) = delete;
    AgentReportService& operator=(const AgentReportService&) = delete;

    // Stores the report under the key (replacing the earlier one) and saves the snapshot; false
    // for an empty key or when the snapshot could not be saved (the report is kept in memory).
    bool upsert(const QString& key, const QJsonObject& report);
    QJsonObject list();
    // Loads the snapshot once; a failed load is not repeated.
    void ensureLoaded();
    bool save();
    QString snapshotPath() const;

    // Used instead of the data folder when not empty (tests).
    void setStoragePathOverride(const QString& path);
    // Forgets the store and the loaded flag, as a new process starts (tests).
    void unload();

private:
    void ensureLoadedLocked();
    bool saveLocked();

    mutable std::mutex mu_;
    QString storagePathOverride_;
    QJsonObject store_;
    bool loaded_ = false;
};

} // namespace cv_agent_release

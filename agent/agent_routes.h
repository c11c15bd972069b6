// The agent core's own local routes, registered by the run function after the relay's:
//
//   GET  /local/status            identity, teacher, services, client configuration, update state
//   GET  /local/services          the three service sections of the configuration
//   GET  /local/sysinfo           a sample of the machine (cached by the sampler)
//   GET  /local/env/check?types=  the pre-exam environment check of the question types
//   GET  /local/monitor/status    the monitor's status object, unchanged
//   POST /local/monitor/screenshot, /local/monitor/record/start, /local/monitor/record/stop
//   POST /local/quit              disarm, close the pages, end the agent (own origin or none only)
//   POST /local/page/close        close the agent's pages
//
// Handlers keep no state and reach the process-wide objects directly; replies are LocalApiReply
// bodies with status 200 (the services reply has no msg and msgKey).
#pragma once

#include "agent/core/agent_server.h"
#include "agent/update/update_status.h"
#include "agent/monitor/monitor.h"
#include "agent/monitor/system_metrics.h"

#include <nlohmann/json.hpp>

#include <string>

namespace httplib {
struct Request;
struct Response;
}

namespace cv_agent {

void handleEnvCheck(const httplib::Request& request, httplib::Response& response);
void handleQuit(const httplib::Request& request, httplib::Response& response);
void pageClose(const httplib::Request& request, httplib::Response& response);
void handleRecordStart(const httplib::Request& request, httplib::Response& response);
void handleRecordStop(const httplib::Request& request, httplib::Response& response);
void handleMonitorStatus(const httplib::Request& request, httplib::Response& response);
void handleScreenshot(const httplib::Request& request, httplib::Response& response);
void handleStatus(const httplib::Request& request, httplib::Response& response);
void handleServices(const httplib::Request& request, httplib::Response& response);
void handleSysinfo(const httplib::Request& request, httplib::Response& response);

// Rows 1-2 and 13-20 of the route table: quit and page close first, the rest after the relay.
void registerControlRoutes(AgentServer& server);
void registerStatusAndMonitorRoutes(AgentServer& server);

// The "types" query parameter: null when absent, the array of its comma-separated decimal numbers
// (clamped to 2147483647; an empty value gives []), or "invalid" for any empty or non-digit token.
nlohmann::json parseQuestionTypes(const httplib::Request& request);

// The update members behind the status route.
struct UpdateStatusSnapshot {
    int state = 0;   // 0 idle, 1 downloaded, 2 applying, 3 failed
    std::string version;
    bool pendingUpdate = false;
    std::string error;
};
// The stored update status; with an executable path (else the installer target) whose staged
// file "<path>.new" is not empty: pendingUpdate, and the state downloaded unless it is failed.
UpdateStatusSnapshot snapshotUpdateStatus(const std::string& exePath);

// The relay's system-sample object: the fifteen sample members plus "OS", "CPU",
// "MEMORY" (<memoryTotal / 1024>MB) and "DISK" (<diskTotal / 1048576>GB).
nlohmann::json buildSysInfoSample();
nlohmann::json buildSysInfoSample(const SystemSample& sample);

} // namespace cv_agent

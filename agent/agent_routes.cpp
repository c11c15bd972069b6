#include "agent/agent_routes.h"

#include "agent/agent_page.h"
#include "agent/core/agent_msg_catalog.h"
#include "agent/core/agent_state.h"
#include "agent/core/client_cfg.h"
#include "agent/core/config_loader.h"
#include "agent/relay/local_api_reply.h"
#include "agent/relay/env_check.h"
#include "agent/tray/tray_icon.h"
#include "agent/update/agent_app_text.h"
#include "agent/update/update_installer.h"
#include "agent/update/update_wiring.h"
#include "common/bounded_json.h"
#include "common/cv_file.h"
#include "common/cv_log.h"
#include "webpage/page_open.h"

#include <httplib.h>

#include <chrono>

namespace cv_agent {

using nlohmann::json;

namespace {

// The optional JSON object of a POST body; anything else is an empty object.
json bodyObject(const httplib::Request& request) {
    if (request.body.empty()) return json::object();
    json doc = cv_common::parseBoundedJson(request.body);
    if (doc.is_discarded() || !doc.is_object()) return json::object();
    return doc;
}

std::string textMember(const json& body, const char* key, const std::string& fallback, bool* found = nullptr) {
    auto it = body.find(key);
    if (it != body.end() && it->is_string()) {
        if (found) *found = true;
        return it->get<std::string>();
    }
    if (found) *found = false;
    return fallback;
}

void writeSample(json& data, const SystemSample& s) {
    data["os"] = s.osName;
    data["machineName"] = s.machineName;
    data["machineId"] = s.machineId;
    data["lanIp"] = s.lanIp;
    data["cpuModel"] = s.cpuModel;
    data["cpuCores"] = s.cpuCores;
    data["cpuPercent"] = s.cpuPercent;
    data["memoryTotal"] = s.memoryTotalKb;
    data["memoryAvail"] = s.memoryAvailKb;
    data["memoryPercent"] = s.memoryPercent;
    data["diskTotal"] = s.diskTotalKb;
    data["diskAvail"] = s.diskAvailKb;
    data["diskPercent"] = s.diskPercent;
    data["screenWidth"] = s.screenWidth;
    data["screenHeight"] = s.screenHeight;
}

} // namespace

// ---- local control ----------------------------------------------------------------------------

json parseQuestionTypes(const httplib::Request& request) {
    if (!request.has_param("types")) return json();
    const std::string value = request.get_param_value("types");
    json types = json::array();
    size_t pos = 0;
    while (pos < value.size()) {
        size_t comma = value.find(',', pos);
        const size_t end = comma == std::string::npos ? value.size() : comma;
        const std::string token = value.substr(pos, end - pos);
        bool digits = !token.empty();
        for (char ch : token) digits = digits && ch >= '0' && ch <= '9';
        if (!digits) return "invalid";
        int64_t n = 0;
        for (char ch : token) {
            n = n * 10 + (ch - '0');
            if (n > 2147483647) {
                n = 2147483647;
                break;
            }
        }
        types.push_back(n);
        if (comma == std::string::npos) break;
        pos = comma + 1;
        if (pos == value.size()) return "invalid";   // a trailing comma: one more, empty, token
    }
    return types;
}

void handleEnvCheck(const httplib::Request& request, httplib::Response& response) {
    const json types = parseQuestionTypes(request);
    const EnvCheckResult result = checkEnvironment(types, probeWpsInstall());
    sendJson(response, makeReply(result.ok, result.msgKey, result.data));
}

void handleQuit(const httplib::Request&, httplib::Response& response) {
    Monitor::instance().arm(false, "command", "quit");
    std::string detail;
    const int closed = cv_webpage::closePage(agentBrowserConfig(), &detail);
    CVLOG_INFO << "exit(/local/quit): closed pages=" + std::to_string(closed) << detail;
    agentRunning = false;
    if (TrayIcon* tray = activeTray.load()) tray->postQuit();
    sendJson(response, makeReply(true, "agent.api.quit.shuttingDown", json::object()));
}

void pageClose(const httplib::Request&, httplib::Response& response) {
    std::string detail;
    const int closed = cv_webpage::closePage(agentBrowserConfig(), &detail);
    CVLOG_INFO << "pageClose: closed pages=" + std::to_string(closed) << detail;
    sendJson(response, makeOkReply(json{{"closed", closed}, {"detail", detail}}));
}

// ---- monitor --------------------------------------------------------------------------------

void handleRecordStart(const httplib::Request& request, httplib::Response& response) {
    const json body = bodyObject(request);
    const std::string reason = textMember(body, "reason", "manual");
    bool found = false;
    std::string questionId = textMember(body, "questionId", std::string(), &found);
    if (!found) questionId = textMember(body, "sid", std::string());
    Monitor& monitor = Monitor::instance();
    std::string key;
    monitor.startRecording(reason, questionId, &key);
    json data = {{"recording", false}};
    const std::string error = monitor.lastCaptureError();
    if (!error.empty()) data["error"] = error;
    sendJson(response, makeReply(false, key.empty() ? std::string("agent.monitor.recordFailed") : key, data));
}

void handleRecordStop(const httplib::Request& request, httplib::Response& response) {
    const json body = bodyObject(request);
    const std::string reason = textMember(body, "reason", "manual");
    RecordStopResult result;
    std::string key;
    Monitor::instance().stopRecording(reason, &result, &key);
    sendJson(response, makeReply(false, key.empty() ? std::string("agent.monitor.recordNotActive") : key, json::object()));
}

void handleMonitorStatus(const httplib::Request&, httplib::Response& response) {
    sendJson(response, makeOkReply(Monitor::instance().statusJson()));
}

void handleScreenshot(const httplib::Request& request, httplib::Response& response) {
    const json body = bodyObject(request);
    const std::string reason = textMember(body, "reason", "manual");
    Monitor& monitor = Monitor::instance();
    bool saved = false;
    std::string key;
    const bool ok = monitor.requestCapture(reason, &saved, &key);
    json data = json::object();
    if (ok) {
        data["saved"] = saved;
        data["queued"] = true;
        if (saved) {
            data["fileName"] = monitor.lastCaptureFile();
            data["bytes"] = monitor.lastCaptureBytes();
        }
        data["uploaded"] = monitor.lastUploadOk();
        const std::string uploadKey = monitor.lastUploadMsgKey();
        if (!uploadKey.empty()) data["uploadMsgKey"] = uploadKey;
        sendJson(response, makeOkReply(data));
        return;
    }
    const std::string error = monitor.lastCaptureError();
    if (!error.empty()) data["error"] = error;
    sendJson(response, makeReply(false, key.empty() ? std::string("agent.monitor.captureFailed") : key, data));
}

// ---- status, services, system information ------------------------------------------------------

UpdateStatusSnapshot snapshotUpdateStatus(const std::string& exePath) {
    const AgentUpdateStatus::Snapshot stored = AgentUpdateStatus::instance().snapshot();
    UpdateStatusSnapshot s;
    s.state = stored.state;
    s.version = stored.version;
    s.error = stored.error;
    const std::string path = exePath.empty() ? AgentUpdateStatus::instance().snapshot().installerTarget : exePath;
    if (path.empty()) return s;
    // A staged file counts once its record (version, build, digest) is written beside it: the file
    // lands first, and an apply before the record would find no digest to check it against.
    const std::string staged = stagingPathFor(path);
    std::string stagedVersion, stagedBuild, stagedDigest;
    if (cv_common::CvFile::isFile(staged) && cv_common::CvFile::fileSize(staged) > 0 &&
        readStagedUpdateMeta(path, stagedVersion, stagedBuild, stagedDigest) && !stagedDigest.empty()) {
        s.pendingUpdate = true;
        s.state = stored.state == 3 ? 3 : 1;
    }
    return s;
}

void handleStatus(const httplib::Request&, httplib::Response& response) {
    ConfigLoader& config = ConfigLoader::instance();
    ClientCfg& client = ClientCfg::instance();
    json data = json::object();
    data["status"] = "running";
    const std::string app = agentAppText();
    if (!app.empty()) data["app"] = app;
    data["agentId"] = config.agentId();
    const std::string host = config.teacherHost();
    data["teacherHost"] = host;
    data["teacherConfigured"] = !host.empty();
    data["teacherHostEffective"] = config.teacherHost();
    data["teacherEndpoint"] = config.teacherBaseUrl();
    data["plugins"] = {{"wps", {{"enabled", true}}}};
    const bool e2 = config.isServiceEnabled("shortcutKeyBlacklist") &&
                    client.serviceEnabled("shortcutKeyBlacklist", true);
    data["services"] = {{"processBlacklist", {{"enabled", config.isServiceEnabled("processBlacklist")}}},
                        {"shortcutKeyBlacklist", {{"enabled", e2}}},
                        {"hardwareMonitor", {{"enabled", config.isServiceEnabled("hardwareMonitor")}}}};
    data["clientConfig"] = {{"source", client.source()},
                            {"fetchedAt", client.fetchedAt()},
                            {"openMode", client.openMode()},
                            {"lastError", client.lastError()}};
    data["heartbeat"] = {{"online", false}};
    const UpdateStatusSnapshot update = snapshotUpdateStatus(std::string());
    data["updateState"] = updateStateName(update.state);
    data["updateVersion"] = update.version;
    data["pendingUpdate"] = update.pendingUpdate;
    if (!update.error.empty()) data["updateError"] = update.error;
    sendJson(response, makeOkReply(data));
}

void handleServices(const httplib::Request&, httplib::Response& response) {
    ConfigLoader& config = ConfigLoader::instance();
    json services = json::object();
    for (const char* name : {"processBlacklist", "shortcutKeyBlacklist", "hardwareMonitor"}) {
        json section = config.serviceConfig(name);
        services[name] = section.is_object() ? section : json::object();
    }
    json reply = {{"code", "0"}, {"data", {{"services", services}}}};
    sendJson(response, reply.dump());
}

void handleSysinfo(const httplib::Request&, httplib::Response& response) {
    const SystemSample sample = sampleSystemInfo();
    json data = json::object();
    data["enabled"] = ConfigLoader::instance().isServiceEnabled("hardwareMonitor");
    writeSample(data, sample);
    data["sampledAt"] = sample.sampledAt;
    sendJson(response, makeOkReply(data));
}

json buildSysInfoSample(const SystemSample& sample) {
    json data = json::object();
    writeSample(data, sample);
    data["OS"] = sample.osName;
    data["CPU"] = sample.cpuModel;
    data["MEMORY"] = std::to_string(sample.memoryTotalKb / 1024) + "MB";
    data["DISK"] = std::to_string(sample.diskTotalKb / 1048576) + "GB";
    return data;
}

json buildSysInfoSample() {
    return buildSysInfoSample(sampleSystemInfo());
}

// ---- registration -----------------------------------------------------------------------------

void registerControlRoutes(AgentServer& server) {
    server.Post("/local/quit", handleQuit);
    server.Post("/local/page/close", pageClose);
}

void registerStatusAndMonitorRoutes(AgentServer& server) {
    server.Get("/local/status", handleStatus);
    server.Get("/local/services", handleServices);
    server.Get("/local/sysinfo", handleSysinfo);
    server.Get("/local/env/check", handleEnvCheck);
    server.Get("/local/monitor/status", handleMonitorStatus);
    server.Post("/local/monitor/screenshot", handleScreenshot);
    server.Post("/local/monitor/record/start", handleRecordStart);
    server.Post("/local/monitor/record/stop", handleRecordStop);
}

} // namespace cv_agent

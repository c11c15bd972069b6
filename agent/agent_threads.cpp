#include "agent/agent_threads.h"

#include "agent/core/config_loader.h"
#include "agent/update/update_wiring.h"

#include <algorithm>

namespace cv_agent {

std::function<void()> reportLoopStep;

std::vector<std::string> assembleAllowedOrigins(const std::string& teacherHost, const std::vector<int32_t>& knownPorts) {
    std::vector<std::string> out;
    if (teacherHost.empty()) return out;
    for (int32_t p : knownPorts) out.push_back("http://" + teacherHost + ":" + std::to_string(p));
    return out;
}

std::vector<std::string> buildAllowedOrigins(const std::vector<std::string>& configured, const std::string& teacherHost,
                                             const std::vector<int32_t>& knownPorts) {
    std::vector<std::string> all = configured;
    for (const std::string& o : assembleAllowedOrigins(teacherHost, knownPorts)) all.push_back(o);
    for (int32_t p : knownPorts) {
        all.push_back("http://127.0.0.1:" + std::to_string(p));
        all.push_back("http://localhost:" + std::to_string(p));
    }
    std::vector<std::string> kept;
    for (const std::string& o : all)
        if (!o.empty() && std::find(kept.begin(), kept.end(), o) == kept.end()) kept.push_back(o);
    return kept;
}

std::vector<int32_t> buildAllowedPorts(const AgentProfile& profile) {
    std::vector<int32_t> ports{profile.teacherPort};
    for (int32_t p : profile.knownTeacherPorts)
        if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    return ports;
}

std::string resolveDownloadDir(const std::string& exeDir, const std::string& downloadPath) {
    if (downloadPath.empty()) return exeDir;
    const bool absolute = downloadPath[0] == '/' || (downloadPath.size() > 1 && downloadPath[1] == ':');
    if (absolute || exeDir.empty()) return downloadPath;
    return exeDir + "/" + downloadPath;
}

UpdateConfig buildUpdateConfig(const ConfigLoader& config, const AgentProfile& profile) {
    UpdateConfig u;
    u.enabled = readUpdateEnabled(config);
    u.check_interval = readUpdateCheckInterval(config);
    u.report_interval = readUpdateReportInterval(config);
    u.policy_override = readUpdatePolicyOverride(config);
    u.manifest_path = readUpdateManifestPath(config, profile);
    u.appId = profile.appId;
    u.download_path = readUpdateDownloadPath(config);
    return u;
}

ReportConfig buildReportConfig(const ConfigLoader& config, const AgentProfile& profile) {
    ReportConfig r;
    r.appId = profile.appId;
    r.reportPath = profile.reportRoute;
    r.agentId = config.agentId();
    r.version = profile.version;
    r.build = profile.build;
    r.os = platformName();
    return r;
}

StudentRelayConfig buildRelayConfig(const AgentProfile& profile) {
    StudentRelayConfig r;
    r.teacherPort = profile.teacherPort;
    r.localPrefix = profile.localRelayPrefix;
    r.apiPrefix = profile.teacherRelayPrefix;
    r.tailWhitelist = profile.relayTailWhitelist;
    r.allowGet = profile.relayAllowGet;
    r.sysMergeTails = profile.relayExtraTailsA;
    r.answerGateTails = profile.relayExtraTailsB;
    return r;
}

std::string monitorApiPrefix(const std::string& teacherApiPrefix) {
    std::string p = teacherApiPrefix;
    const std::string tail = "student/";
    if (p.size() >= tail.size() && p.compare(p.size() - tail.size(), tail.size(), tail) == 0)
        p.resize(p.size() - tail.size());
    while (!p.empty() && p.back() == '/') p.pop_back();
    return p.empty() ? std::string("/api/mivo") : p;
}

ThreadPlan planThreads(bool trayMode, bool teacherHostEmptyAtStart, bool selfUpdateWired, int checkIntervalMinutes,
                       int reportIntervalMinutes) {
    ThreadPlan plan;
    if (!trayMode) return plan;
    plan.discoveryRetry = teacherHostEmptyAtStart;
    plan.updateCheck = selfUpdateWired && checkIntervalMinutes > 0;
    plan.report = reportIntervalMinutes > 0;
    return plan;
}

void runOpTicker(const std::atomic<bool>& running, const std::function<void()>& tick,
                 const std::function<void()>& sweep, const SleepUntil& sleepUntil) {
    using Clock = std::chrono::steady_clock;
    int count = 0;
    while (running.load()) {
        const Clock::time_point now = Clock::now();
        const Clock::time_point until =
            now > Clock::time_point::max() - std::chrono::seconds(1) ? Clock::time_point::max() : now + std::chrono::seconds(1);
        sleepUntil(until);
        if (!running.load()) break;
        if (tick) tick();
        if (++count >= 30) {
            count = 0;
            if (sweep) sweep();
        }
    }
}

void runReportLoop(const std::atomic<bool>& running, int intervalMinutes, const std::function<void()>& report,
                   const std::function<void()>& step) {
    if (intervalMinutes < 1) return;
    const long long minutes = intervalMinutes > kMaxUpdateIntervalMinutes ? kMaxUpdateIntervalMinutes : intervalMinutes;
    const long long steps = minutes * 60;
    while (running.load()) {
        for (long long i = 0; i < steps && running.load(); ++i) step();
        if (running.load() && report) report();
    }
}

} // namespace cv_agent

#include "agent/tray/teacher_selection.h"

#include "agent/core/agent_msg_catalog.h"
#include "agent/core/agent_state.h"
#include "agent/core/client_cfg.h"
#include "agent/core/config_loader.h"
#include "agent/tray/tray_icon.h"
#include "common/cv_log.h"
#include "common/platform/net_util.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace cv_agent {

namespace {

std::atomic<int> g_retryStepMs{1000};

ConfigLoader& configOf(const DiscoveryContext& context) {
    return context.config ? *context.config : ConfigLoader::instance();
}

TrayIcon* trayOf(const DiscoveryContext& context) {
    return context.tray ? *context.tray : nullptr;
}

TeacherEndpoint toEndpoint(const DiscoverResult& r) {
    TeacherEndpoint e;
    e.host = r.host;
    e.port = r.port;
    e.name = r.teacherName;
    return e;
}

std::string selectionEndpointText(const std::string& host, int port) { return host + ":" + std::to_string(port); }

std::vector<TeacherEndpoint> candidatesCopy(DiscoveryContext& context) {
    if (!context.candidates) return {};
    std::lock_guard<std::mutex> lock(context.candidates->mu);
    return context.candidates->list;
}

void addCandidates(DiscoveryContext& context, const std::vector<TeacherEndpoint>& list) {
    if (!context.candidates) return;
    std::lock_guard<std::mutex> lock(context.candidates->mu);
    context.candidates->list.insert(context.candidates->list.end(), list.begin(), list.end());
}

// A single teacher the user has to confirm: candidate, notice, and the dialog unless pinned.
void offerToUser(DiscoveryContext& context, const DiscoverResult& r) {
    addCandidates(context, {toEndpoint(r)});
    TrayIcon* tray = trayOf(context);
    if (!tray) return;
    tray->postNotification(msgText("agent.tray.found.title"), msgText("agent.tray.found.prefix") +
                                                                  selectionEndpointText(r.host, r.port) +
                                                                  msgText("agent.tray.found.suffix"));
    if (!configOf(context).isTeacherHostPinned()) {
        tray->injectSettingsCandidates(candidatesCopy(context));
        tray->requestSettingsDialog();
    }
}

} // namespace

void startTeacherDiscovery(DiscoveryContext& context) {
    if (!context.discovery) return;
    if (context.discovery->isRunning()) {
        CVLOG_DEBUG << "[Agent] discovery already running";
        return;
    }
    ConfigLoader& config = configOf(context);
    DiscoveryContext* ctx = &context;
    context.discovery->startScan(
        config.teacherPort(), config.teacherHost(),
        [ctx](const std::vector<DiscoverResult>& results) { onDiscoveryResult(*ctx, results); }, kDiscoveryRate,
        false);
}

void setDiscoveryRetryStep(int stepMs) {
    g_retryStepMs = stepMs < 0 ? 1000 : stepMs;
}

void discoveryRetryLoop(DiscoveryContext& context, int stepMs) {
    constexpr int kStepsPerRetry = 60;
    if (stepMs < 0) stepMs = g_retryStepMs.load();
    int retries = 0;
    while (agentRunning.load()) {
        for (int step = 0; step < kStepsPerRetry; ++step) {
            if (!agentRunning.load()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
        }
        if (!agentRunning.load()) return;
        if (!configOf(context).teacherHost().empty()) return;
        if (context.discovery && !context.discovery->isRunning()) {
            CVLOG_DEBUG << "[Discovery] retry " + std::to_string(retries + 1) + "/" + std::to_string(kDiscoveryRetries) +
                               " (teacher host still unconfigured)";
            startTeacherDiscovery(context);
        }
        if (++retries >= kDiscoveryRetries) break;
    }
    CVLOG_INFO << "[Discovery] retry window finished; waiting for user input";
}

void onDiscoverySearchResult(const TeacherListCallback& done, const std::vector<DiscoverResult>& results) {
    std::vector<TeacherEndpoint> list;
    list.reserve(results.size());
    for (const DiscoverResult& r : results) list.push_back(toEndpoint(r));
    if (done) done(list);
}

void onTrayFindTeacher(DiscoveryContext& context, const TeacherListCallback& done) {
    if (!context.discovery || context.discovery->isRunning()) {
        if (done) done({});
        return;
    }
    ConfigLoader& config = configOf(context);
    const bool started = context.discovery->startScan(
        config.teacherPort(), config.teacherHost(),
        [done](const std::vector<DiscoverResult>& results) { onDiscoverySearchResult(done, results); }, kDiscoveryRate,
        true);
    // An ignored start (a pass began meanwhile) or a thread that could not start still answers.
    if (!started && done) done({});
}

void onDiscoveryResult(DiscoveryContext& context, const std::vector<DiscoverResult>& results) {
    ConfigLoader& config = configOf(context);
    TrayIcon* tray = trayOf(context);
    if (context.candidates) {
        std::lock_guard<std::mutex> lock(context.candidates->mu);
        context.candidates->list.clear();
    }

    if (results.empty()) {
        if (!context.noTeacherReported.exchange(true)) {
            CVLOG_WARN << "[Agent] no reachable teacher service found; the probe requires"
                       << "the teacher's /api/health (cv_mivo [httpserver]"
                       << "health_check_enabled=true) on port" << std::to_string(config.teacherPort());
            if (tray) tray->postNotification(msgText("agent.tray.find.title"), msgText("agent.tray.noTeacher.body"));
        } else {
            CVLOG_DEBUG << "[Agent] discovery retry: still no reachable teacher service";
        }
        return;
    }

    if (results.size() > 1) {
        std::vector<TeacherEndpoint> list;
        std::string joined;
        for (const DiscoverResult& r : results) {
            list.push_back(toEndpoint(r));
            if (!joined.empty()) joined += ", ";
            joined += selectionEndpointText(r.host, r.port);
        }
        addCandidates(context, list);
        const std::string count = "(" + std::to_string(results.size()) + "):";
        if (!context.multipleReported.exchange(true)) {
            CVLOG_INFO << "[Agent] multiple teacher services found" << count << joined;
            if (tray) {
                tray->postNotification(msgText("agent.tray.foundMulti.title"), msgText("agent.tray.multi.body"));
                if (!config.isTeacherHostPinned()) {
                    tray->injectSettingsCandidates(list);
                    tray->requestSettingsDialog();
                }
            }
        } else {
            CVLOG_DEBUG << "[Agent] multiple teacher services still found" << count << joined;
        }
        return;
    }

    const DiscoverResult& r = results.front();
    const std::string hp = selectionEndpointText(r.host, r.port);
    const std::string configured = config.teacherHost();
    if (config.isTeacherHostPinned()) {
        CVLOG_INFO << "[Agent] teacher endpoint pinned (" + configured + "); skip auto-switch to " + hp;
        return;
    }
    if (r.host == configured && r.port == config.teacherPort()) {
        CVLOG_INFO << "[Agent] configured teacher reachable; no switch";
        return;
    }
    if (!Discovery::checkHealth(r.host, r.port)) {
        CVLOG_ERROR << "[Agent] discovered teacher failed re-confirm: " + hp;
        return;
    }
    // A health reply proves no identity: a configured teacher is never replaced without the user.
    if (!configured.empty()) {
        CVLOG_INFO << "[Agent] discovered teacher " + hp +
                          " differs from the configured host; asking the user instead of auto-switching";
        offerToUser(context, r);
        return;
    }
    if (cv_common::net_util::isInLocalSubnet(r.host)) {
        if (config.setTeacherHost(r.host, r.teacherName)) {
            CVLOG_INFO << "[Agent] auto-switched teacher endpoint: " + hp;
            ClientCfg::instance().startRefresh(2000);
            if (tray)
                tray->postNotification(msgText("agent.tray.found.title"), msgText("agent.tray.found.prefix") + hp +
                                                                              msgText("agent.tray.autoSwitchedSuffix"));
        } else {
            CVLOG_ERROR << "[Agent] failed to persist auto-switched teacher endpoint: " + hp;
            if (tray) tray->postNotification(msgText("agent.tray.settings.title"), msgText("agent.tray.save.failed"));
        }
        return;
    }
    if (!context.outsideReported.exchange(true))
        CVLOG_WARN << "[Agent] discovered teacher " + hp + " is outside every local subnet; asking the user instead of"
                   << "auto-switching";
    else
        CVLOG_DEBUG << "[Agent] discovered teacher " + hp + " still outside every local subnet";
    offerToUser(context, r);
}

void pinTeacherOnPageOpen(TrayIcon* tray, const cv_webpage::OpenResult& result, ConfigLoader* config) {
    if (result.outcome != cv_webpage::Reused && result.outcome != cv_webpage::Launched &&
        result.outcome != cv_webpage::SystemOpener)
        return;
    ConfigLoader& c = config ? *config : ConfigLoader::instance();
    const std::string host = c.teacherHost();
    if (host.empty() || c.isTeacherHostPinned()) return;
    // A host given only on the command line is pinned for this run; the INI's own host is saved.
    const bool persist = c.documentTeacherHost() == host;
    if (!c.pinTeacherHost(host, persist)) {
        CVLOG_WARN << "[Agent] pin on page open failed for" << host;
        return;
    }
    CVLOG_INFO << "[Agent] teacher endpoint pinned:" << host << "(reason=page-open)";
    // An unconfirmed (run-only) pin leaves the settings open, so the pin can still be confirmed.
    if (tray && c.isTeacherPinConfirmed()) tray->setSettingsEnabled(false);
}

} // namespace cv_agent

#include "agent/relay/op_engine.h"

#include "agent/core/config_loader.h"
#include "agent/relay/agent_http_transport.h"
#include "agent/relay/op_answer.h"
#include "agent/relay/op_ctx.h"
#include "agent/relay/op_finalize.h"
#include "agent/relay/op_open.h"
#include "agent/relay/op_routes.h"
#include "common/cv_file.h"
#include "common/cv_log.h"
#include "common/path_cfg.h"
#include "op/session/capability.h"
#include "op/session/op_fs.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace cv_agent {

using nlohmann::json;

namespace {

constexpr int64_t kIdleMs = 1800000;
constexpr int64_t kIdleFinalizeBudgetMs = 30000;
constexpr int64_t kRunDirTtlSec = 86400;
constexpr int64_t kMaxFileBytes = 50331648;
constexpr const char* kPluginName = "DorIvuvuro";

std::atomic<bool> gIdleFinalizing{false};

// A real folder, not a link to one.
bool isPlainDir(const std::string& path, int64_t* mtimeSec) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (mtimeSec) *mtimeSec = static_cast<int64_t>(st.st_mtime);
    return true;
}

bool isSubmittingEvent(const std::string& event) {
    return event == "answer-saved" || event == "answer-quit" || event == "answer-ready" || event == "QuestionAnswer" ||
           event == "QuitQuestionAnswer";
}

} // namespace

OpEngineSetup makeOpEngineSetup(const AgentProfile& profile, const std::string& teacherHost) {
    OpEngineSetup s;
    const std::string workRoot = cv_common::PathCfg::instance().appRoot() + "/work/op";
    const std::string vdiskRoot = workRoot + "/vdisk";
    const std::string base =
        teacherHost.empty() ? std::string() : "http://" + teacherHost + ":" + std::to_string(profile.teacherPort);

    cv_op::CapabilityConfig& c = s.engine;
    c.role = cv_op::kRoleAnswer;
    c.appId = profile.appId;
    c.workRoot = workRoot;
    c.vdiskRoot = vdiskRoot;
    c.pluginName = kPluginName;
    c.pluginUrl = base + "/web_wps";
    c.uploadField = "fileToUpload";
    c.answerUploadUrl = !profile.opUploadRoute.empty() ? profile.opUploadRoute : "/api/mivo/student/op/ques/upload";
    c.ruleUrl = base + (!profile.opInfoRoute.empty() ? profile.opInfoRoute : "/api/mivo/student/op/ques/info");
    c.transport = std::make_shared<AgentHttpTransport>(kMaxFileBytes);
    // Downloads come from the teacher or from this machine; the teacher host of each open is added
    // when the open runs.
    c.downloadHosts.clear();
    if (!teacherHost.empty()) c.downloadHosts.push_back(teacherHost);
    c.downloadHosts.push_back("127.0.0.1");
    c.downloadHosts.push_back("localhost");
    c.maxFileBytes = kMaxFileBytes;
    c.assessWaitSec = 8;

    s.wps.vdiskRoot = vdiskRoot;
    s.wps.drive = c.vdiskDrive;
    s.wps.pluginName = kPluginName;
    s.wps.pluginUrl = c.pluginUrl;
    s.wps.maxSessions = c.maxSessionsAnswer;
    s.wps.authorRole = false;

    s.web.vdiskRoot = vdiskRoot;
    s.web.drive = c.vdiskDrive;
    s.web.maxSessions = c.maxSessionsAnswer;

    s.routes.teacherPort = profile.teacherPort;
    s.routes.workRoot = workRoot;
    s.routes.vdiskRoot = vdiskRoot;
    s.routes.vdiskDrive = c.vdiskDrive;
    s.routes.maxFileBytes = kMaxFileBytes;
    s.routes.closeTimeoutSec = c.closeWaitSec;
    s.routes.downloadHosts = c.downloadHosts;
    return s;
}

std::shared_ptr<cv_op::Capability> assembleOpCapability(const AgentProfile& profile, AgentServer& server) {
    const OpEngineSetup setup = makeOpEngineSetup(profile, ConfigLoader::instance().teacherHost());
    cv_common::CvFile::mkdirs(setup.routes.workRoot);
    cv_common::CvFile::mkdirs(setup.routes.vdiskRoot);

    auto engine = std::make_shared<cv_op::Capability>(setup.engine);
    const std::weak_ptr<cv_op::Capability> weak = engine;

    auto wps = std::make_shared<cv_op::WpsDriver>(setup.wps);
    wps->setEventHandler([weak](const std::string& sid, const std::string& event, const json& payload) {
        addinEventForwarder(weak, sid, event, payload);
    });
    engine->registerDriver(wps);
    engine->registerDriver(cv_op::makeWebDriver(setup.web));

    registerOpRoutes(server, engine, setup.routes);
    CVLOG_INFO << "[op] capability assembled: workRoot=" << setup.routes.workRoot
               << " pluginUrl=" << setup.engine.pluginUrl << " ruleUrl=" << setup.engine.ruleUrl;
    return engine;
}

void addinEventForwarder(const std::weak_ptr<cv_op::Capability>& engine, const std::string& sid,
                         const std::string& event, const json& payload) {
    if (const std::shared_ptr<cv_op::Capability> live = engine.lock()) live->notify(sid, event, payload);
    onAddinEvent(sid, event, payload);
}

void onAddinEvent(const std::string& sid, const std::string& event, const json& payload) {
    const std::shared_ptr<OpCtx> record = findOpCtx(sid);
    if (!record) return;
    const int64_t now = steadyNowMs();
    {
        std::lock_guard<std::mutex> lock(opRegistry().mu);
        record->lastActivityMs = now;
        if (!event.empty()) record->lastEvent = event;
    }
    if (!isSubmittingEvent(event)) return;
    json result;
    if (extractAnswerResult(payload, &result)) {
        if (result.is_string()) {
            json parsed;
            if (parseJsonBody(result.get<std::string>(), &parsed)) result = std::move(parsed);
        }
        spawnDetached([record, result] { autoSubmitAnswer(record, result); });
    } else {
        spawnDetached([record] { assessAndSubmit(record); });
    }
}

bool idleFinalizeRunning() { return gIdleFinalizing.load(); }

void sweepRunDirs(const std::string& workRoot, int64_t nowSec) {
    if (workRoot.empty()) return;
    std::vector<std::string> sessions;
    if (!cv_common::CvFile::listDir(workRoot, &sessions)) return;
    for (const std::string& name : sessions) {
        if (name == "vdisk") continue;
        const std::string sessionDir = workRoot + "/" + name;
        if (!isPlainDir(sessionDir, nullptr)) continue;
        std::vector<std::string> runs;
        if (!cv_common::CvFile::listDir(sessionDir, &runs)) continue;
        for (const std::string& run : runs) {
            const std::string runDir = sessionDir + "/" + run;
            int64_t mtime = 0;
            if (!isPlainDir(runDir, &mtime) || mtime <= 0 || nowSec - mtime <= kRunDirTtlSec) continue;
            CVLOG_INFO << "[op] ttl sweep " << runDir;
            cv_op::fs::removeAll(runDir);
        }
    }
}

void sweepOpSessions() {
    const int64_t now = steadyNowMs();
    std::vector<std::shared_ptr<OpCtx>> idle;
    {
        std::lock_guard<std::mutex> lock(opRegistry().mu);
        auto& records = opRegistry().records;
        for (auto it = records.begin(); it != records.end();) {
            const OpCtx& r = *it->second;
            const bool stale = r.lastActivityMs > 0 && now - r.lastActivityMs > kIdleMs;
            if (r.state == "closed" || r.state == "error") {
                if (stale) {
                    it = records.erase(it);
                    continue;
                }
            } else if (stale) {
                idle.push_back(it->second);
            }
            ++it;
        }
    }
    if (!idle.empty()) {
        for (const std::shared_ptr<OpCtx>& r : idle) {
            std::string sid;
            {
                std::lock_guard<std::mutex> lock(opRegistry().mu);
                sid = r->sid;
            }
            CVLOG_INFO << "[op] idle finalize sid=" << sid;
        }
        // The ticker must go on ticking the engine, so the finalize runs on its own worker; one at
        // a time, and a sweep while it runs leaves the sessions to the next sweep.
        bool expected = false;
        if (gIdleFinalizing.compare_exchange_strong(expected, true)) {
            const bool started = spawnDetached([idle, now] {
                try {
                    finalizeOpCtxs(idle, now + kIdleFinalizeBudgetMs, true);
                } catch (const std::exception& e) {
                    CVLOG_ERROR << "[op] idle finalize exception err=" << e.what();
                } catch (...) {
                    CVLOG_ERROR << "[op] idle finalize exception";
                }
                gIdleFinalizing.store(false);
            });
            if (!started) gIdleFinalizing.store(false);
        }
    }
    const int64_t nowSec =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    sweepRunDirs(opRouteSettings().workRoot, nowSec);
}

} // namespace cv_agent

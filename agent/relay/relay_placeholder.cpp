// TEMPORARY stand-in for the agent exam relay until it is built: no operation engine and no operation routes, no student relay route, a sweep that only counts, the four hook setters, an office-suite probe that finds none, and the environment check.
#include "agent/relay/relay_placeholder.h"

#include "common/cv_log.h"

#include <atomic>
#include <mutex>

namespace cv_agent {

namespace {

struct RelayHooks {
    std::mutex mu;
    RelayResponseObserver observer;
    PreSubmitHook chain;
    PreSubmitHook begin;
};

RelayHooks& hooks() {
    static RelayHooks* h = new RelayHooks;
    return *h;
}

std::atomic<long> gSweeps{0};

} // namespace

std::shared_ptr<cv_op::Capability> assembleOpCapability(const AgentProfile&, AgentServer&) {
    CVLOG_DEBUG << "[relay] operation engine not available yet; no operation routes";
    return nullptr;
}

void registerStudentRelay(AgentServer&, const StudentRelayConfig&) {
    CVLOG_DEBUG << "[relay] student relay not available yet; no relay route";
}

void sweepOpSessions() {
    ++gSweeps;
}

long sweepOpSessionsCount() {
    return gSweeps.load();
}

void setRelayResponseObserver(RelayResponseObserver observer) {
    std::lock_guard<std::mutex> lock(hooks().mu);
    hooks().observer = std::move(observer);
}

void setPreSubmitChainHook(PreSubmitHook hook) {
    std::lock_guard<std::mutex> lock(hooks().mu);
    hooks().chain = std::move(hook);
}

void setPreSubmitBeginHook(PreSubmitHook hook) {
    std::lock_guard<std::mutex> lock(hooks().mu);
    hooks().begin = std::move(hook);
}

RelayHooksInstalled relayHooksInstalled() {
    std::lock_guard<std::mutex> lock(hooks().mu);
    RelayHooksInstalled r;
    r.responseObserver = static_cast<bool>(hooks().observer);
    r.preSubmitChain = static_cast<bool>(hooks().chain);
    r.preSubmitBegin = static_cast<bool>(hooks().begin);
    r.opSession = opSessionHookInstalled();
    return r;
}

WpsInstallInfo probeWpsInstall() {
    return WpsInstallInfo();
}

EnvCheckResult checkEnvironment(const nlohmann::json& types, const WpsInstallInfo& wps) {
    EnvCheckResult r;
    r.data["types"] = types;
    if (types.is_null()) {
        r.msgKey = "agent.env.typesMissing";
        return r;
    }
    bool valid = types.is_array();
    bool office = false;
    if (valid) {
        for (const nlohmann::json& t : types) {
            if (t.is_number_unsigned()) {
                const uint64_t v = t.get<uint64_t>();
                office = office || v == 21 || v == 22 || v == 23;
            } else if (t.is_number_integer() && t.get<int64_t>() >= 0) {
                const int64_t v = t.get<int64_t>();
                office = office || v == 21 || v == 22 || v == 23;
            } else {
                valid = false;
                break;
            }
        }
    }
    if (!valid) {
        r.msgKey = "agent.env.typesInvalid";
        return r;
    }
    if (types.empty()) {
        r.msgKey = "agent.env.typesEmpty";
        return r;
    }
    if (office) {
        r.data["wps"] = {{"installed", wps.installed}, {"path", wps.path}, {"version", wps.version}};
        r.passed = wps.installed;
        r.msgKey = wps.installed ? "agent.env.passed" : "agent.env.wpsMissing";
        return r;
    }
    r.passed = true;
    r.msgKey = "agent.env.passed";
    return r;
}

} // namespace cv_agent

// TEMPORARY stand-in for the agent exam relay until it is built: no operation engine and no operation routes, no student relay route, a sweep that only counts, and the four hook setters.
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
    OpSessionHook op;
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

void setOpSessionHook(OpSessionHook hook) {
    std::lock_guard<std::mutex> lock(hooks().mu);
    hooks().op = std::move(hook);
}

RelayHooksInstalled relayHooksInstalled() {
    std::lock_guard<std::mutex> lock(hooks().mu);
    RelayHooksInstalled r;
    r.responseObserver = static_cast<bool>(hooks().observer);
    r.preSubmitChain = static_cast<bool>(hooks().chain);
    r.preSubmitBegin = static_cast<bool>(hooks().begin);
    r.opSession = static_cast<bool>(hooks().op);
    return r;
}

} // namespace cv_agent

// TEMPORARY stand-in for the operation engine in the agent until it is built: no engine and no
// operation routes, and a session sweep that only counts its calls.
#include "agent/relay/relay_placeholder.h"

#include "common/cv_log.h"

#include <atomic>

namespace cv_agent {

namespace {
std::atomic<long> gSweeps{0};
} // namespace

std::shared_ptr<cv_op::Capability> assembleOpCapability(const AgentProfile&, AgentServer&) {
    CVLOG_DEBUG << "[relay] operation engine not available yet; no operation routes";
    return nullptr;
}

void sweepOpSessions() {
    ++gSweeps;
}

long sweepOpSessionsCount() {
    return gSweeps.load();
}

} // namespace cv_agent

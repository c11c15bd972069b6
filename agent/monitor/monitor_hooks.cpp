// The relay's four hook bodies: arming and disarming from relayed replies, the console's policy
// and the student's credentials from the login reply (or from an accepted call when the agent
// holds none), the pause of a closed service and the end of a finished one, and the pre-submit
// steps.
#include "agent/monitor/monitor.h"

#include "agent/monitor/monitor_state.h"
#include "common/cv_log.h"

namespace cv_agent {

using nlohmann::json;

namespace {

json parseQuietly(const std::string& text) {
    return json::parse(text, nullptr, false);
}

std::string joinedOrDash(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& s : items) {
        if (!out.empty()) out += ",";
        out += s;
    }
    return out.empty() ? std::string("-") : out;
}

} // namespace

void Monitor::onOpSessionHook(const std::string& sid, const std::string& questionId, int32_t questionType,
                              bool opened) {
    try {
        onOpSession(sid, questionId, questionType, opened);
    } catch (...) {
        CVLOG_WARN << "[Monitor] op session hook threw; op flow unaffected";
    }
}

void Monitor::onPreSubmitBegin(const std::string& tail, const std::string&) {
    try {
        preSubmitBegin(tail);
    } catch (...) {
        CVLOG_WARN << "[Monitor] preSubmit begin threw; forwarding submit anyway";
    }
}

void Monitor::onPreSubmitChain(const std::string& tail, const std::string&) {
    try {
        preSubmitFlush(tail);
    } catch (...) {
        CVLOG_WARN << "[Monitor] preSubmit chain threw; forwarding submit anyway";
    }
}

void Monitor::applyLoginMonitorPolicy(const json& reply) {
    const json value = loginMonitorPolicyJson(reply);
    if (!value.is_object()) return;
    AgentMonitorPolicy policy = currentPolicy();
    std::vector<std::string> warnings;
    const std::vector<std::string> applied = parseExternalMonitorPolicy(policy, value, &warnings);
    applyPolicy(policy, "login");
    CVLOG_INFO << "[Monitor] external policy from login: fields=" + joinedOrDash(applied);
    for (const std::string& w : warnings) CVLOG_WARN << "[Monitor] external policy ignored:" << w;
}

void Monitor::onRelayResponse(const std::string& tail, const std::string& requestBody, const std::string& replyBody) {
    const bool login = tail == "login";
    const bool watched = tail == "heartbeat" || tail == "submit/paper" || tail == "submit" || tail == "end";
    // Calls that carry the student's credentials: an accepted one gives them to an agent that holds
    // none (restarted while the page went on without logging in again).
    const bool carrying = tail == "start" || tail == "heartbeat" || tail == "submit/answer";
    if (tail == "heartbeat") touchHeartbeat();
    const bool handIn = tail == "submit/paper" || tail == "submit" || tail == "end";
    if (tail == "start" || tail == "heartbeat" || handIn) {
        const std::string code = monitorReplyCode(parseQuietly(replyBody));
        if (tail == "start" && code == "0") arm(true, std::string(), "start");
        if (handIn && code == "0") arm(false, "command", "submit");
    }
    if (!(login || watched || carrying) || replyBody.empty()) return;
    json reply;
    try {
        reply = parseQuietly(replyBody);
    } catch (...) {
        return;
    }
    if (!reply.is_object()) return;
    const std::string code = monitorReplyCode(reply);
    const bool ok = code == "0";
    MonitorCredentials& creds = MonitorCredentials::instance();
    if (login) {
        if (!ok) return;
        try {
            applyLoginMonitorPolicy(reply);
        } catch (...) {
            CVLOG_WARN << "[Monitor] external policy apply threw; INI policy kept";
        }
        try {
            std::string fallback;
            const json request = parseQuietly(requestBody);
            if (request.is_object()) {
                auto it = request.find("studentCode");
                if (it != request.end() && it->is_string()) fallback = it->get<std::string>();
            }
            if (creds.updateFromLogin(reply, fallback)) {
                arm(isArmed(), "login", std::string());
                CVLOG_INFO << "[Monitor] login credentials cached:" << creds.describe();
            } else {
                CVLOG_WARN << "[Monitor] login succeeded but response lacks serviceInfo.id / studentCode / token";
            }
        } catch (...) {
            CVLOG_WARN << "[Monitor] credential parse threw; response untouched";
        }
        return;
    }
    if (ok) {
        if (carrying && creds.adoptFromRequest(parseQuietly(requestBody)))
            CVLOG_INFO << "[Monitor] credentials taken from an accepted " + tail + ":" << creds.describe();
        if (tail == "heartbeat" && creds.setPaused(false))
            CVLOG_INFO << "[Monitor] service running again: uploads resumed";
        return;
    }
    if (code.empty()) return;
    std::string msgKey;
    auto key = reply.find("msgKey");
    if (key != reply.end() && key->is_string()) msgKey = key->get<std::string>();
    if (msgKey == kServiceFinishedMsgKey) {
        arm(false, "command", "finished");
        creds.clear();
        CVLOG_WARN << "[Monitor] service finished: disarmed, credentials dropped (tail=" + tail + ")";
        return;
    }
    if (msgKey == kServicePausedMsgKey) {
        if (creds.setPaused(true))
            CVLOG_INFO << "[Monitor] service paused: uploads held until an accepted heartbeat (tail=" + tail + ")";
        return;
    }
    if (!watched) return;
    if (isAuthFailureMsgKey(msgKey) || replyNeedsLogin(reply)) {
        creds.clear();
        CVLOG_WARN << "[Monitor] credentials cleared after auth failure: tail=" + tail + " code=" + code +
                          " msgKey=" + (msgKey.empty() ? std::string("-") : msgKey);
    }
}

} // namespace cv_agent

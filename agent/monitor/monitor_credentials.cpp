#include "agent/monitor/monitor_credentials.h"

namespace cv_agent {

using nlohmann::json;

// "mivo.auth.serviceInterrupted" is not among them: a closed service is paused, and the same
// login works again once the teacher activates it.
const char* const kAuthFailureMsgKeys[7] = {
    "mivo.auth.tokenMismatch",      "mivo.auth.missingToken",
    "mivo.auth.invalidToken",       "mivo.auth.tokenExpired",
    "mivo.auth.studentNotLoggedIn", "mivo.auth.studentNotLoggedInOrServiceIdMismatch",
    "mivo.auth.sessionInvalid",
};

const char* const kServicePausedMsgKey = "mivo.auth.serviceInterrupted";
const char* const kServiceFinishedMsgKey = "mivo.student.service.finished";

bool isAuthFailureMsgKey(const std::string& msgKey) {
    for (const char* k : kAuthFailureMsgKeys)
        if (msgKey == k) return true;
    return false;
}

MonitorCredentials& MonitorCredentials::instance() {
    static MonitorCredentials* c = new MonitorCredentials;   // read by threads that may outlive main
    return *c;
}

bool MonitorCredentials::updateFromLogin(const json& reply, const std::string& fallbackStudentCode) {
    std::lock_guard<std::mutex> lock(mu_);
    s_ = Snapshot();
    if (!reply.is_object()) return false;
    auto data = reply.find("data");
    const json& root = (data != reply.end() && data->is_object()) ? *data : reply;
    const std::string serviceId = nestedJsonString(root, "serviceInfo", "id");
    std::string studentCode = nestedJsonString(root, "studentInfo", "studentCode");
    if (studentCode.empty()) studentCode = fallbackStudentCode;
    std::string token;
    auto t = root.find("token");
    if (t != root.end() && t->is_string()) token = t->get<std::string>();
    if (token.empty()) token = nestedJsonString(root, "studentInfo", "token");
    if (serviceId.empty() || studentCode.empty() || token.empty()) return false;
    s_.serviceId = serviceId;
    s_.studentCode = studentCode;
    s_.token = token;
    s_.valid = true;
    return true;
}

bool MonitorCredentials::adoptFromRequest(const json& request) {
    if (!request.is_object()) return false;
    const auto text = [&request](const char* name) {
        auto it = request.find(name);
        return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string serviceId = text("serviceId");
    const std::string studentCode = text("studentCode");
    const std::string token = text("token");
    if (serviceId.empty() || studentCode.empty() || token.empty()) return false;
    std::lock_guard<std::mutex> lock(mu_);
    if (s_.valid) return false;
    s_.serviceId = serviceId;
    s_.studentCode = studentCode;
    s_.token = token;
    s_.valid = true;
    s_.paused = false;
    return true;
}

bool MonitorCredentials::setPaused(bool paused) {
    std::lock_guard<std::mutex> lock(mu_);
    if (s_.paused == paused) return false;
    s_.paused = paused;
    return true;
}

MonitorCredentials::Snapshot MonitorCredentials::get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return s_;
}

void MonitorCredentials::clear() {
    std::lock_guard<std::mutex> lock(mu_);
    s_ = Snapshot();
}

std::string MonitorCredentials::describe() const {
    std::lock_guard<std::mutex> lock(mu_);
    return "serviceId=" + s_.serviceId + " studentCode=" + s_.studentCode + " token=" + (s_.valid ? "***" : "<none>");
}

std::string monitorReplyCode(const json& reply) {
    if (!reply.is_object()) return std::string();
    auto code = reply.find("code");
    if (code == reply.end()) return std::string();
    if (code->is_string()) return code->get<std::string>();
    if (code->is_number_unsigned()) return std::to_string(code->get<uint64_t>());
    if (code->is_number_integer()) return std::to_string(code->get<int64_t>());
    return std::string();
}

bool replyNeedsLogin(const json& reply) {
    if (!reply.is_object()) return false;
    auto data = reply.find("data");
    if (data == reply.end() || !data->is_object()) return false;
    auto need = data->find("needLogin");
    return need != data->end() && need->is_boolean() && need->get<bool>();
}

std::string nestedJsonString(const json& value, const char* outer, const char* inner) {
    if (!value.is_object()) return std::string();
    auto o = value.find(outer);
    if (o == value.end() || !o->is_object()) return std::string();
    auto i = o->find(inner);
    if (i == o->end() || !i->is_string()) return std::string();
    return i->get<std::string>();
}

json loginMonitorPolicyJson(const json& reply) {
    if (!reply.is_object()) return nullptr;
    auto data = reply.find("data");
    if (data == reply.end() || !data->is_object()) return nullptr;
    auto sc = data->find("serviceConfig");
    if (sc != data->end() && sc->is_object()) {
        auto m = sc->find("monitor");
        if (m != sc->end() && m->is_object()) return *m;
    }
    auto m = data->find("monitor");
    if (m != data->end() && m->is_object()) return *m;
    return nullptr;
}

} // namespace cv_agent

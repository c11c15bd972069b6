// TEMPORARY stand-in for exam monitoring until it is built: a monitor that never arms, a policy that is always disabled, a shortcut lock that grabs no key, a process blacklist that kills nothing.
#include "agent/monitor/monitor_placeholder.h"

#include "common/cv_log.h"

#include <atomic>

namespace cv_agent {

AgentMonitorPolicy readMonitorPolicy(const nlohmann::json&) {
    return AgentMonitorPolicy();
}

Monitor& Monitor::instance() {
    static Monitor* m = new Monitor;
    return *m;
}

void Monitor::init(const AgentMonitorPolicy& policy, const std::string& teacherHost, int teacherPort,
                   const std::string& apiPrefix) {
    std::lock_guard<std::mutex> lock(mu_);
    policy_ = policy;
    teacherHost_ = teacherHost;
    teacherPort_ = teacherPort;
    apiPrefix_ = apiPrefix.empty() ? std::string("/api/mivo") : apiPrefix;
}

void Monitor::setShortcutHook(ShortcutHook hook) {
    std::lock_guard<std::mutex> lock(mu_);
    shortcutHook_ = std::move(hook);
}

void Monitor::setShortcutStatusProvider(ShortcutStatusProvider provider) {
    std::lock_guard<std::mutex> lock(mu_);
    statusProvider_ = std::move(provider);
}

void Monitor::start() {
    std::lock_guard<std::mutex> lock(mu_);
    started_ = policy_.enabled;
}

void Monitor::stop() {
    std::lock_guard<std::mutex> lock(mu_);
    started_ = false;
}

void Monitor::onRelayResponse(const std::string&, int, const std::string&) {}
void Monitor::onPreSubmitChain(const std::string&) {}
void Monitor::onPreSubmitBegin(const std::string&) {}
void Monitor::onOpSessionHook(const std::string&, const std::string&) {}

std::string Monitor::apiPrefix() const {
    std::lock_guard<std::mutex> lock(mu_);
    return apiPrefix_;
}

bool Monitor::isStarted() const {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
}

ShortcutBlacklist& ShortcutBlacklist::instance() {
    static ShortcutBlacklist* s = new ShortcutBlacklist;
    return *s;
}

void ShortcutBlacklist::init(const nlohmann::json& entry) {
    std::lock_guard<std::mutex> lock(mu_);
    entry_ = entry;
}

void ShortcutBlacklist::apply(bool on, const std::vector<std::string>&) {
    std::lock_guard<std::mutex> lock(mu_);
    active_ = on;
}

void ShortcutBlacklist::setActive(bool on) {
    apply(on, {});
}

ShortcutStatus ShortcutBlacklist::status() const {
    std::lock_guard<std::mutex> lock(mu_);
    ShortcutStatus s;
    auto mode = entry_.find("mode");
    if (mode != entry_.end() && mode->is_string()) s.mode = mode->get<std::string>();
    return s;
}

void ShortcutBlacklist::shutdown() {
    std::lock_guard<std::mutex> lock(mu_);
    active_ = false;
}

ProcessBlacklist& ProcessBlacklist::instance() {
    static ProcessBlacklist* p = new ProcessBlacklist;
    return *p;
}

void ProcessBlacklist::init(const nlohmann::json&) {}
void ProcessBlacklist::start() {}
void ProcessBlacklist::stop() {}

namespace {
std::atomic<int> gSysInfoInterval{30};
}

void setSysInfoInterval(int seconds) {
    gSysInfoInterval = seconds;
}

int sysInfoInterval() {
    return gSysInfoInterval.load();
}

} // namespace cv_agent

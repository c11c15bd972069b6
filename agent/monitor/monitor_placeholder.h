// TEMPORARY stand-in for exam monitoring until it is built: a monitor that never arms, a policy that is always disabled, a shortcut lock that grabs no key, a process blacklist that kills nothing.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace cv_agent {

struct AgentMonitorPolicy {
    bool enabled = false;
};

// The monitor policy of services.monitor; disabled for now whatever the entry says.
AgentMonitorPolicy readMonitorPolicy(const nlohmann::json& monitorEntry);

struct ShortcutStatus {
    bool applied = false;
    std::string mode;
    std::string coverage;
    std::vector<std::string> keys;
    std::string lastError;
};

// The screen monitor. For now it records its settings and does nothing else.
class Monitor {
public:
    using ShortcutHook = std::function<void(bool on, const std::vector<std::string>& shortcuts)>;
    using ShortcutStatusProvider = std::function<ShortcutStatus()>;

    static Monitor& instance();

    void init(const AgentMonitorPolicy& policy, const std::string& teacherHost, int teacherPort,
              const std::string& apiPrefix);
    void setShortcutHook(ShortcutHook hook);
    void setShortcutStatusProvider(ShortcutStatusProvider provider);
    void start();
    void stop();

    // The entries the relay and the operation routes call.
    void onRelayResponse(const std::string& tail, int status, const std::string& body);
    void onPreSubmitChain(const std::string& tail);
    void onPreSubmitBegin(const std::string& tail);
    void onOpSessionHook(const std::string& event, const std::string& sid);

    std::string apiPrefix() const;
    bool isStarted() const;

private:
    mutable std::mutex mu_;
    AgentMonitorPolicy policy_;
    std::string teacherHost_;
    int teacherPort_ = 0;
    std::string apiPrefix_;
    ShortcutHook shortcutHook_;
    ShortcutStatusProvider statusProvider_;
    bool started_ = false;
};

// The keyboard-shortcut lock; grabs no key for now.
class ShortcutBlacklist {
public:
    static ShortcutBlacklist& instance();
    void init(const nlohmann::json& entry);
    void apply(bool on, const std::vector<std::string>& shortcuts);
    void setActive(bool on);
    ShortcutStatus status() const;
    void shutdown();

private:
    mutable std::mutex mu_;
    nlohmann::json entry_ = nlohmann::json::object();
    bool active_ = false;
};

// The process blacklist; kills nothing for now.
class ProcessBlacklist {
public:
    static ProcessBlacklist& instance();
    void init(const nlohmann::json& entry);
    void start();
    void stop();
};

// The cache time of the system sampler in seconds (services.hardwareMonitor.interval).
void setSysInfoInterval(int seconds);
int sysInfoInterval();

} // namespace cv_agent

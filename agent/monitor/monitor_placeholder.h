// TEMPORARY stand-in for exam monitoring until it is built: a monitor that is armed only by command and never captures, a policy that is always disabled, a shortcut lock that grabs no key, a process blacklist that kills nothing, and the real system sample.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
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

// The result of a recording stop; empty after construction and after every refusal.
struct RecordStopResult {
    std::string fileName;
    int64_t bytes = 0;
    int64_t durationMs = 0;
    int64_t frames = 0;
    int64_t droppedFrames = 0;
    bool finished = false;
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
    void onOpSessionHook(const std::string& sid, const std::string& questionId, int questionType, bool opened);

    // Sets or clears the armed flag and logs "[Monitor] armed|disarmed source=... reason=...", then
    // hands the lock state to the shortcut hook (on when armed, off when disarmed).
    void arm(bool armed, const std::string& source, const std::string& reason);
    bool isArmed() const;

    // One capture now when none runs. With the policy off: false, "agent.monitor.disabled"; with it
    // on: false, "agent.monitor.captureUnavailable" (no capture is built yet). *saved stays false.
    bool requestCapture(const std::string& reason, bool* saved, std::string* msgKey);
    // Recording is not built into this product: both always refuse.
    bool startRecording(const std::string& reason, const std::string& questionId, std::string* msgKey);
    bool stopRecording(const std::string& reason, RecordStopResult* result, std::string* msgKey);

    std::string lastCaptureFile() const;
    int64_t lastCaptureBytes() const;
    std::string lastCaptureError() const;
    bool lastUploadOk() const;
    std::string lastUploadMsgKey() const;

    // The status object: enabled, running, armed, recording, capture, policy, policySource,
    // heartbeat, shortcuts, shortcutBlockApplied, lastCapture, outbox, upload, credentials (student
    // code, service id and whether a token is held; never the token).
    nlohmann::json statusJson() const;

    std::string apiPrefix() const;
    bool isStarted() const;

private:
    mutable std::mutex mu_;
    AgentMonitorPolicy policy_;
    bool armed_ = false;
    bool shortcutLockApplied_ = false;
    int64_t heartbeatLastAt_ = 0;
    std::string source_;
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
    std::vector<std::string> keys_;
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

// One measurement of the machine (sizes in KiB, percentages 0 to 100).
struct SystemSample {
    std::string os;
    std::string machineName;
    std::string machineId;
    std::string lanIp;
    std::string cpuModel;
    int cpuCores = 0;
    double cpuPercent = 0;
    double memoryPercent = 0;
    double diskPercent = 0;
    int64_t memoryTotal = 0;
    int64_t memoryAvail = 0;
    int64_t diskTotal = 0;
    int64_t diskAvail = 0;
    int screenWidth = 0;
    int screenHeight = 0;
    std::string sampledAt;   // UTC, "YYYY-MM-DDTHH:MM:SSZ"
};

// The cached sample while it is younger than the cache time, else a new measurement (CvHardware,
// /proc/stat, /proc/meminfo, statvfs of "/", the local networks, the X screen). Any thread.
SystemSample sampleSystemInfo();
// Takes a new measurement now, without the cache.
SystemSample measureSystemSample();
// Replaces the measurement (tests); an empty function restores the real one. Clears the cache.
void setSystemSampleSource(std::function<SystemSample()> source);

} // namespace cv_agent

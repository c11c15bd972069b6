// TEMPORARY stand-in for exam monitoring until it is built: a monitor that is armed only by command and never captures, a policy that is always disabled, a shortcut lock that grabs no key, a process blacklist that kills nothing, and the real system sample.
#include "agent/monitor/monitor_placeholder.h"

#include "common/cv_hardware.h"
#include "common/cv_log.h"
#include "common/platform/net_util.h"

#include <X11/Xlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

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
void Monitor::onOpSessionHook(const std::string&, const std::string&, int, bool) {}

void Monitor::arm(bool armed, const std::string& source, const std::string& reason) {
    ShortcutHook hook;
    {
        std::lock_guard<std::mutex> lock(mu_);
        armed_ = armed;
        if (armed)
            heartbeatLastAt_ = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        shortcutLockApplied_ = armed;
        hook = shortcutHook_;
    }
    CVLOG_INFO << "[Monitor]" << (armed ? "armed" : "disarmed") << "source=" + source << "reason=" + reason;
    if (hook) hook(armed, std::vector<std::string>());
}

bool Monitor::isArmed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return armed_;
}

bool Monitor::requestCapture(const std::string&, bool* saved, std::string* msgKey) {
    if (saved) *saved = false;
    bool enabled = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        enabled = policy_.enabled;
    }
    if (msgKey) *msgKey = enabled ? "agent.monitor.captureUnavailable" : "agent.monitor.disabled";
    return false;
}

bool Monitor::startRecording(const std::string&, const std::string&, std::string* msgKey) {
    if (msgKey) *msgKey = "agent.monitor.recordingDisabled";
    return false;
}

bool Monitor::stopRecording(const std::string&, RecordStopResult* result, std::string* msgKey) {
    if (result) *result = RecordStopResult();
    if (msgKey) *msgKey = "agent.monitor.recordNotActive";
    return false;
}

std::string Monitor::lastCaptureFile() const { return std::string(); }
int64_t Monitor::lastCaptureBytes() const { return 0; }
std::string Monitor::lastCaptureError() const { return std::string(); }
bool Monitor::lastUploadOk() const { return false; }
std::string Monitor::lastUploadMsgKey() const { return std::string(); }

nlohmann::json Monitor::statusJson() const {
    using nlohmann::json;
    AgentMonitorPolicy policy;
    bool started = false, armed = false, lockApplied = false;
    int64_t lastAt = 0;
    std::string source;
    ShortcutStatusProvider provider;
    {
        std::lock_guard<std::mutex> lock(mu_);
        policy = policy_;
        started = started_;
        armed = armed_;
        lastAt = heartbeatLastAt_;
        source = source_;
        provider = statusProvider_;
        lockApplied = shortcutLockApplied_;
    }
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const int64_t staleSecs = 45;
    json s = json::object();
    s["enabled"] = policy.enabled;
    s["running"] = started;
    s["armed"] = armed;
    s["recording"] = {{"active", false}, {"enabled", false}};
    s["capture"] = {{"captureAvailable", false},
                    {"captureError", "screen capture not built"},
                    {"backend", "none"},
                    {"width", 0},
                    {"height", 0}};
    s["policy"] = {{"enabled", policy.enabled}};
    s["policySource"] = source.empty() ? std::string("ini") : source;
    s["heartbeat"] = {{"lastAt", lastAt},
                      {"staleSecs", staleSecs},
                      {"stale", lastAt > 0 && now - lastAt >= staleSecs},
                      {"reported", false}};
    json shortcuts = {{"mode", ""}, {"coverage", ""}, {"applied", false}, {"keys", 0}, {"lastError", ""}};
    if (provider) {
        try {
            const ShortcutStatus st = provider();
            shortcuts = {{"mode", st.mode},
                         {"coverage", st.coverage},
                         {"applied", st.applied},
                         {"keys", static_cast<int64_t>(st.keys.size())},
                         {"lastError", st.lastError}};
        } catch (...) {
            shortcuts["lastError"] = "shortcut status provider threw";
        }
    }
    s["shortcuts"] = shortcuts;
    s["shortcutBlockApplied"] = lockApplied;
    s["lastCapture"] = {{"at", 0}, {"ok", false}, {"bytes", 0}, {"captureMs", 0}, {"encodeMs", 0}, {"error", ""}};
    s["outbox"] = {{"pending", 0}, {"failed", 0}, {"bytes", 0}};
    s["upload"] = {{"lastOk", false}, {"lastAt", 0}, {"consecutiveFailures", 0},
                   {"queued", 0},     {"busy", false}, {"retired", 0}};
    // No login is relayed yet, so no credentials are held; the token itself is never reported.
    s["credentials"] = {{"studentCode", ""}, {"serviceId", ""}, {"hasToken", false}};
    return s;
}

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

void ShortcutBlacklist::apply(bool on, const std::vector<std::string>& shortcuts) {
    std::lock_guard<std::mutex> lock(mu_);
    active_ = on;
    keys_ = on ? shortcuts : std::vector<std::string>();
}

void ShortcutBlacklist::setActive(bool on) {
    apply(on, {});
}

ShortcutStatus ShortcutBlacklist::status() const {
    std::lock_guard<std::mutex> lock(mu_);
    ShortcutStatus s;
    auto mode = entry_.find("mode");
    if (mode != entry_.end() && mode->is_string()) s.mode = mode->get<std::string>();
    s.applied = active_;
    s.keys = keys_;
    return s;
}

void ShortcutBlacklist::shutdown() {
    std::lock_guard<std::mutex> lock(mu_);
    active_ = false;
    keys_.clear();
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

// ---- system sample --------------------------------------------------------------------------

namespace {

struct CpuTimes {
    uint64_t busy = 0;
    uint64_t total = 0;
};

bool readCpuTimes(CpuTimes* out) {
    std::ifstream in("/proc/stat");
    std::string label;
    if (!(in >> label) || label != "cpu") return false;
    uint64_t v[10] = {0};
    for (int i = 0; i < 10 && (in >> v[i]); ++i) {
    }
    const uint64_t idle = v[3] + v[4];
    uint64_t total = 0;
    for (int i = 0; i < 8; ++i) total += v[i];   // guest time is already in user time
    out->total = total;
    out->busy = total - idle;
    return true;
}

int64_t meminfoKiB(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + ":") != 0) continue;
        std::istringstream value(line.substr(key.size() + 1));
        int64_t v = 0;
        value >> v;
        return v;
    }
    return 0;
}

std::string utcNowText() {
    const std::time_t t = std::time(nullptr);
    std::tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

struct SampleCache {
    std::mutex mu;
    bool valid = false;
    std::chrono::steady_clock::time_point takenAt;
    SystemSample sample;
    std::function<SystemSample()> source;
    CpuTimes lastCpu;
    bool haveCpu = false;
};

SampleCache& sampleCache() {
    static SampleCache* c = new SampleCache;
    return *c;
}

double cpuPercentNow() {
    SampleCache& c = sampleCache();
    CpuTimes before;
    {
        std::lock_guard<std::mutex> lock(c.mu);
        before = c.lastCpu;
        if (!c.haveCpu) {
            if (!readCpuTimes(&before)) return 0;
        }
    }
    CpuTimes after;
    if (!readCpuTimes(&after)) return 0;
    if (after.total <= before.total) {
        // First measurement: a short interval of its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!readCpuTimes(&after)) return 0;
    }
    {
        std::lock_guard<std::mutex> lock(c.mu);
        c.lastCpu = after;
        c.haveCpu = true;
    }
    const uint64_t total = after.total - before.total;
    if (total == 0 || after.busy < before.busy) return 0;
    const double pct = 100.0 * static_cast<double>(after.busy - before.busy) / static_cast<double>(total);
    return pct < 0 ? 0 : (pct > 100 ? 100 : pct);
}

} // namespace

SystemSample measureSystemSample() {
    SystemSample s;
    s.os = cv_common::CvHardware::osInfo();
    s.machineName = cv_common::CvHardware::machineName();
    s.machineId = cv_common::CvHardware::machineUniqueId();
    const std::vector<cv_common::net_util::LocalNetwork> nets = cv_common::net_util::localNetworks();
    for (const auto& n : nets) {
        if (!n.isVirtual) {
            s.lanIp = n.address;
            break;
        }
    }
    if (s.lanIp.empty() && !nets.empty()) s.lanIp = nets.front().address;
    s.cpuModel = cv_common::CvHardware::cpuInfo();
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    s.cpuCores = cores > 0 ? static_cast<int>(cores) : 0;
    s.cpuPercent = cpuPercentNow();
    std::ifstream meminfo("/proc/meminfo");
    std::stringstream text;
    text << meminfo.rdbuf();
    s.memoryTotal = meminfoKiB(text.str(), "MemTotal");
    s.memoryAvail = meminfoKiB(text.str(), "MemAvailable");
    if (s.memoryTotal > 0)
        s.memoryPercent = 100.0 * static_cast<double>(s.memoryTotal - s.memoryAvail) / static_cast<double>(s.memoryTotal);
    struct statvfs fs {};
    if (::statvfs("/", &fs) == 0 && fs.f_blocks > 0) {
        const uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
        s.diskTotal = static_cast<int64_t>(fs.f_blocks * unit / 1024);
        s.diskAvail = static_cast<int64_t>(fs.f_bavail * unit / 1024);
        s.diskPercent = 100.0 * static_cast<double>(fs.f_blocks - fs.f_bfree) / static_cast<double>(fs.f_blocks);
    }
    if (const char* display = std::getenv("DISPLAY")) {
        if (*display) {
            if (Display* d = XOpenDisplay(nullptr)) {
                s.screenWidth = DisplayWidth(d, DefaultScreen(d));
                s.screenHeight = DisplayHeight(d, DefaultScreen(d));
                XCloseDisplay(d);
            }
        }
    }
    s.sampledAt = utcNowText();
    return s;
}

SystemSample sampleSystemInfo() {
    SampleCache& c = sampleCache();
    std::function<SystemSample()> source;
    {
        std::lock_guard<std::mutex> lock(c.mu);
        const auto now = std::chrono::steady_clock::now();
        if (c.valid && now - c.takenAt < std::chrono::seconds(sysInfoInterval())) return c.sample;
        source = c.source;
    }
    // Measured without the lock (the processor load takes a moment); the newest measurement wins.
    SystemSample fresh = source ? source() : measureSystemSample();
    std::lock_guard<std::mutex> lock(c.mu);
    c.sample = fresh;
    c.takenAt = std::chrono::steady_clock::now();
    c.valid = true;
    return fresh;
}

void setSystemSampleSource(std::function<SystemSample()> source) {
    SampleCache& c = sampleCache();
    std::lock_guard<std::mutex> lock(c.mu);
    c.source = std::move(source);
    c.valid = false;
}

} // namespace cv_agent

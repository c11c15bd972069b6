// TEMPORARY stand-in for the lockdown side of exam monitoring until it is built: a shortcut lock that grabs no key, a process blacklist that kills nothing, and the real system sample.
#include "agent/monitor/monitor_placeholder.h"

#include "common/cv_hardware.h"
#include "common/cv_log.h"
#include "common/path_cfg.h"
#include "common/platform/net_util.h"
#include "common/x11/x_errors.h"

#include <X11/Xlib.h>
#undef Status   // Xlib's macro; the blacklist has a Status of its own
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace cv_agent {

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

ShortcutBlacklist::Status ShortcutBlacklist::status() const {
    std::lock_guard<std::mutex> lock(mu_);
    Status s;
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
    {
        cv_x11::XDisplayConnection x(cv_common::readEnvVar("DISPLAY"));
        if (x) {
            s.screenWidth = DisplayWidth(x.display(), DefaultScreen(x.display()));
            s.screenHeight = DisplayHeight(x.display(), DefaultScreen(x.display()));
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

// The machine's facts on Linux: CvHardware for the system, identity and processor model; /proc for
// the processor times and the memory; statvfs of "/" and CvHardware's disks for the disk; the
// default X screen for the screen size.
#include "agent/monitor/system_metrics.h"

#include "common/cv_hardware.h"
#include "common/path_cfg.h"
#include "common/platform/net_util.h"
#include "common/x11/x_errors.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

// Xlib last: its macros clash with other headers' names.
#include <X11/Xlib.h>

namespace cv_agent {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct CpuReading {
    std::mutex mu;
    bool valid = false;
    uint64_t total = 0;
    uint64_t idle = 0;
};

CpuReading& cpuReading() {
    static CpuReading* r = new CpuReading;
    return *r;
}

// The test seams, guarded by their own mutex (taken briefly, after the others).
struct Seams {
    std::mutex mu;
    std::string procRoot = "/proc";
    std::function<SteadyClock::time_point()> now;
    std::function<void(SteadyClock::time_point)> sleepUntil;
    std::function<SystemSample()> source;
};

Seams& seams() {
    static Seams* s = new Seams;
    return *s;
}

std::string procRoot() {
    std::lock_guard<std::mutex> lock(seams().mu);
    return seams().procRoot;
}

SteadyClock::time_point steadyNow() {
    std::function<SteadyClock::time_point()> now;
    {
        std::lock_guard<std::mutex> lock(seams().mu);
        now = seams().now;
    }
    return now ? now() : SteadyClock::now();
}

void sleepUntil(SteadyClock::time_point t) {
    std::function<void(SteadyClock::time_point)> sleep;
    {
        std::lock_guard<std::mutex> lock(seams().mu);
        sleep = seams().sleepUntil;
    }
    if (sleep) sleep(t);
    else std::this_thread::sleep_until(t);
}

void resetState() {
    {
        SysInfoCache& c = SysInfoCache::instance();
        std::lock_guard<std::mutex> lock(c.mu);
        c.valid = false;
    }
    CpuReading& r = cpuReading();
    std::lock_guard<std::mutex> lock(r.mu);
    r.valid = false;
}

// The KiB value of one /proc/meminfo line ("MemTotal:  16318232 kB"); -1 when absent.
int64_t meminfoKb(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size() + 1, key + ":") != 0) continue;
        std::istringstream value(line.substr(key.size() + 1));
        long long v = -1;
        if (value >> v) return v;
        return -1;
    }
    return -1;
}

std::string localTimeText() {
    const std::time_t t = std::time(nullptr);
    std::tm tm {};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

bool parseWhole(const std::string& s, int64_t* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (!end || *end) return false;
    *out = v;
    return true;
}

} // namespace

SysInfoCache& SysInfoCache::instance() {
    static SysInfoCache* c = new SysInfoCache;
    return *c;
}

SysInfoSettings& SysInfoSettings::instance() {
    static SysInfoSettings* s = new SysInfoSettings;
    return *s;
}

void setSysInfoInterval(int seconds) {
    SysInfoSettings& s = SysInfoSettings::instance();
    std::lock_guard<std::mutex> lock(s.mu);
    s.intervalSec = seconds;
}

bool readSystemTimes(uint64_t* total, uint64_t* idle) {
    std::ifstream in(procRoot() + "/stat");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string label;
        if (!(fields >> label) || label != "cpu") continue;
        // user nice system idle iowait irq softirq steal (guest time is already in user time)
        uint64_t v[8] = {0};
        int n = 0;
        while (n < 8 && (fields >> v[n])) ++n;
        if (n < 4) return false;
        uint64_t sum = 0;
        for (int i = 0; i < n; ++i) sum += v[i];
        *total = sum;
        *idle = v[3] + (n > 4 ? v[4] : 0);
        return true;
    }
    return false;
}

double cpuUsagePercent() {
    CpuReading& r = cpuReading();
    std::lock_guard<std::mutex> lock(r.mu);
    uint64_t total = 0, idle = 0;
    if (!readSystemTimes(&total, &idle)) return -1;
    if (r.valid) {
        const uint64_t dTotal = total - r.total;
        const uint64_t dIdle = idle - r.idle;
        const bool backwards = total < r.total || idle < r.idle;
        r.total = total;
        r.idle = idle;
        if (backwards || dTotal == 0) return -1;
        double pct = (static_cast<double>(dTotal) - static_cast<double>(dIdle)) * 100.0 / static_cast<double>(dTotal);
        return pct < 0 ? 0 : (pct > 100 ? 100 : pct);
    }
    sleepUntil(steadyNow() + std::chrono::milliseconds(100));
    if (readSystemTimes(&total, &idle)) {
        r.total = total;
        r.idle = idle;
        r.valid = true;
    }
    return -1;
}

std::string pickLanAddress() {
    const std::vector<cv_common::net_util::LocalNetwork> nets = cv_common::net_util::localNetworks();
    for (const auto& n : nets)
        if (!n.isVirtual) return n.address;
    return nets.empty() ? std::string() : nets.front().address;
}

SystemSample collectSystemInfo() {
    using cv_common::CvHardware;
    SystemSample s;
    s.osName = CvHardware::osInfo();
    char host[256] = {0};
    if (::gethostname(host, sizeof host - 1) == 0) s.machineName = host;

    std::ifstream meminfo(procRoot() + "/meminfo");
    std::stringstream text;
    text << meminfo.rdbuf();
    const int64_t total = meminfoKb(text.str(), "MemTotal");
    const int64_t avail = meminfoKb(text.str(), "MemAvailable");
    if (total > 0 && avail >= 0) {
        s.memoryTotalKb = total;
        s.memoryAvailKb = avail;
        s.memoryPercent = static_cast<double>(avail < total ? (total - avail) * 100 / total : 0);
    }

    struct statvfs fs {};
    if (::statvfs("/", &fs) == 0) {
        const uint64_t unit = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
        s.diskTotalKb = static_cast<int64_t>(static_cast<uint64_t>(fs.f_blocks) * unit / 1024);
        s.diskAvailKb = static_cast<int64_t>(static_cast<uint64_t>(fs.f_bavail) * unit / 1024);
        if (s.diskTotalKb != 0 && s.diskTotalKb > s.diskAvailKb)
            s.diskPercent = static_cast<double>(s.diskTotalKb - s.diskAvailKb) * 100.0 / static_cast<double>(s.diskTotalKb);
    }

    {
        cv_x11::XDisplayConnection x(cv_common::readEnvVar("DISPLAY"));
        if (x && !x.lost()) {
            s.screenWidth = DisplayWidth(x.display(), DefaultScreen(x.display()));
            s.screenHeight = DisplayHeight(x.display(), DefaultScreen(x.display()));
        }
    }

    s.lanIp = pickLanAddress();
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    s.cpuCores = cores > 0 ? static_cast<uint32_t>(cores) : 0;

    const std::string name = CvHardware::machineName();
    if (!name.empty()) s.machineName = name;
    const std::string id = CvHardware::machineUniqueId();
    if (!id.empty()) s.machineId = id;
    const std::string cpu = CvHardware::cpuInfo();
    if (!cpu.empty()) s.cpuModel = cpu;

    int64_t totalG = 0, freeG = 0;
    for (const CvHardware::DriveInfo& d : CvHardware::disks()) {
        int64_t t = 0, f = 0;
        if (!parseWhole(d.totalG, &t) || !parseWhole(d.freeG, &f)) continue;
        totalG += t;
        freeG += f;
    }
    if (totalG > 0) {
        s.diskTotalKb = totalG * 1048576;
        s.diskAvailKb = freeG > 0 ? freeG * 1048576 : 0;
        s.diskPercent = s.diskTotalKb > s.diskAvailKb
                            ? static_cast<double>(s.diskTotalKb - s.diskAvailKb) * 100.0 / static_cast<double>(s.diskTotalKb)
                            : 0;
    }

    s.cpuPercent = cpuUsagePercent();
    return s;
}

SystemSample sampleSystemInfo() {
    SysInfoCache& c = SysInfoCache::instance();
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.valid) {
        int interval;
        {
            SysInfoSettings& s = SysInfoSettings::instance();
            std::lock_guard<std::mutex> settingsLock(s.mu);
            interval = s.intervalSec;
        }
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(steadyNow() - c.sampledAtSteady).count();
        if (interval > 0 && age >= 0 && age < interval) return c.last;
    }
    std::function<SystemSample()> source;
    {
        std::lock_guard<std::mutex> seamLock(seams().mu);
        source = seams().source;
    }
    SystemSample fresh = source ? source() : collectSystemInfo();
    fresh.sampledAt = localTimeText();
    c.last = fresh;
    c.sampledAtSteady = steadyNow();
    c.valid = true;
    return fresh;
}

void setSysInfoProcRoot(const std::string& root) {
    {
        std::lock_guard<std::mutex> lock(seams().mu);
        seams().procRoot = root.empty() ? "/proc" : root;
    }
    resetState();
}

void setSysInfoClock(std::function<SteadyClock::time_point()> now, std::function<void(SteadyClock::time_point)> sleep) {
    {
        std::lock_guard<std::mutex> lock(seams().mu);
        seams().now = std::move(now);
        seams().sleepUntil = std::move(sleep);
    }
    resetState();
}

void setSystemSampleSource(std::function<SystemSample()> source) {
    {
        std::lock_guard<std::mutex> lock(seams().mu);
        seams().source = std::move(source);
    }
    resetState();
}

} // namespace cv_agent

// The machine's facts for the console: system, identity, processor load, memory, disk, screen and
// LAN address, sampled on demand and kept for services.hardwareMonitor.interval seconds (30 by
// default) so that frequent callers (the local sysinfo route, the relay) do not measure again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace cv_agent {

// One measurement. Sizes in KiB; percentages 0 to 100; cpuPercent -1 while unknown.
struct SystemSample {
    std::string osName;
    std::string machineName;
    std::string machineId;
    std::string lanIp;
    std::string cpuModel;
    uint32_t cpuCores = 0;
    double cpuPercent = -1;
    double memoryPercent = 0;
    double diskPercent = 0;
    int64_t memoryTotalKb = 0;
    int64_t memoryAvailKb = 0;
    int64_t diskTotalKb = 0;
    int64_t diskAvailKb = 0;
    int screenWidth = 0;
    int screenHeight = 0;
    std::string sampledAt;   // local time of the collection, "YYYY-MM-DD HH:MM:SS"
};

// The last sample and when it was taken (steady clock).
struct SysInfoCache {
    static SysInfoCache& instance();
    std::mutex mu;
    bool valid = false;
    SystemSample last;
    std::chrono::steady_clock::time_point sampledAtSteady;
};

// The cache time in seconds; 0 or less disables the cache.
struct SysInfoSettings {
    static SysInfoSettings& instance();
    std::mutex mu;
    int intervalSec = 30;
};

// The cached sample while it is younger than the interval, else a new collection (the cache lock
// is held meanwhile, so concurrent callers get the one sample collected). Any thread.
SystemSample sampleSystemInfo();
// A new measurement now, without the cache (no sampledAt).
SystemSample collectSystemInfo();
// The processor load since the previous call; -1 on the first call of the process (which waits
// 100 ms to start the measurement) and when the times cannot be read.
double cpuUsagePercent();
// The whole processor's busy and total time from /proc/stat's "cpu" line (user through steal;
// idle is idle plus iowait).
bool readSystemTimes(uint64_t* total, uint64_t* idle);
void setSysInfoInterval(int seconds);
// The address of the first local network whose adapter is not virtual, else of the first one;
// empty when there is none.
std::string pickLanAddress();

// Tests: the /proc root of the readings (empty: "/proc"), the steady clock and the wait of the
// first processor reading (empty: the real ones), and a source replacing collectSystemInfo in
// sampleSystemInfo (empty: the real one). Each clears the cache and the processor reading.
void setSysInfoProcRoot(const std::string& root);
void setSysInfoClock(std::function<std::chrono::steady_clock::time_point()> now,
                     std::function<void(std::chrono::steady_clock::time_point)> sleepUntil);
void setSystemSampleSource(std::function<SystemSample()> source);

} // namespace cv_agent

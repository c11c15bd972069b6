// TEMPORARY stand-in for the lockdown side of exam monitoring until it is built: a shortcut lock that grabs no key, a process blacklist that kills nothing, and the real system sample.
#pragma once

#include "agent/monitor/shortcut_status.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace cv_agent {

// The keyboard-shortcut lock; grabs no key for now.
class ShortcutBlacklist {
public:
    struct Status {
        bool applied = false;
        std::string mode;
        std::string coverage;
        std::vector<std::string> keys;
        std::string lastError;
    };

    static ShortcutBlacklist& instance();
    void init(const nlohmann::json& entry);
    void apply(bool on, const std::vector<std::string>& shortcuts);
    void setActive(bool on);
    Status status() const;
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

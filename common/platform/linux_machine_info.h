// Linux machine facts. Every file read (/proc, /sys, /etc, /run, /var, /usr, /dev) is taken below
// `root` ("" for the running system), so a folder of fixture files can stand in for the system;
// the few system calls are virtual for the same reason.
#pragma once

#include "common/platform/machine_info.h"

namespace cv_common {
namespace platform {

class LinuxMachineInfo : public IMachineInfo {
public:
    explicit LinuxMachineInfo(std::string root = std::string()) : root_(std::move(root)) {}

    std::string hostName() override;
    OsRelease osRelease() override;
    std::string machineArch() override;
    std::string cpuName() override;
    bool memory(uint64_t* totalBytes, uint64_t* availableBytes) override;
    std::vector<VolumeInfo> fixedVolumes() override;
    std::string diskSerial(std::string* problem) override;
    std::string machineId() override;
    std::vector<NetAdapter> adapters(bool* failed) override;

protected:
    // System calls behind the values above.
    virtual std::string systemHostName();                        // gethostname
    virtual std::string unameMachine();                          // uname
    virtual bool rootDevice(uint64_t* major, uint64_t* minor);   // st_dev of "/"
    virtual bool volumeSpace(const std::string& mountPoint, uint64_t* total, uint64_t* free);  // statvfs
    virtual bool interfaces(std::vector<NetAdapter>* out);       // getifaddrs, AF_PACKET entries

    std::string path(const std::string& abs) const { return root_ + abs; }
    bool readText(const std::string& abs, std::string* out) const;

private:
    std::string wholeDiskDir(const std::string& blockDir) const;
    std::string root_;
};

} // namespace platform
} // namespace cv_common

// Machine identity and metrics: the raw facts CvHardware shapes into its values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cv_common {
namespace platform {

struct NetAdapter {
    unsigned index = 0;      // interface index
    std::string name;
    bool up = false;         // operationally up
    bool loopback = false;
    std::string hwAddr;      // raw hardware-address bytes
};

struct VolumeInfo {
    std::string path;        // mount point
    uint64_t totalBytes = 0;
    uint64_t freeBytes = 0;  // free to the calling user
};

struct OsRelease {
    std::string name;        // product name
    std::string version;     // display version
    std::string release;     // fallback when there is no display version
};

class IMachineInfo {
public:
    virtual ~IMachineInfo() = default;
    virtual std::string hostName() = 0;             // "" when unknown
    virtual OsRelease osRelease() = 0;
    virtual std::string machineArch() = 0;          // "x86_64", "aarch64", ...
    virtual std::string cpuName() = 0;              // processor 0's model name, "" when unknown
    virtual bool memory(uint64_t* totalBytes, uint64_t* availableBytes) = 0;
    virtual std::vector<VolumeInfo> fixedVolumes() = 0;   // in path order
    // The serial of the physical disk that holds the root file system; "" when it has none.
    // `problem` gets a log text when the disk itself could not be found.
    virtual std::string diskSerial(std::string* problem) = 0;
    virtual std::string machineId() = 0;            // "" when unreadable
    // All adapters in interface-index order; `failed` is set when they could not be listed.
    virtual std::vector<NetAdapter> adapters(bool* failed) = 0;
};

// This system's source.
std::shared_ptr<IMachineInfo> createMachineInfo();

} // namespace platform
} // namespace cv_common

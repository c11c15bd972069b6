// CvHardware: which machine this is and what it is like.
//
// The machine signature "1:" + 64 upper-case hex digits is the SM3 digest of
// "ds=<disk serial>;mid=<machine id>;mac=<MAC>", from components computed once per process, so it
// stays the same for the life of the process. The descriptive values are read afresh on every
// call. Nothing fails: an unreadable value is empty text (or an empty list) and a warning line.
// Any thread may call any operation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/platform/machine_info.h"

namespace cv_common {

class CvHardware {
public:
    struct DriveInfo {
        std::string path;    // mount point, e.g. "/" or "/home"
        std::string totalG;  // whole GiB
        std::string freeG;   // whole GiB free to the calling user
    };

    struct MachineIdentity {
        std::string disk;  // disk serial, trimmed, upper case
        std::string mid;   // machine id, hex digits only, lower case
        std::string mac;   // 12 upper-case hex digits
    };

    static std::string machineName();
    static std::string osInfo();              // "Debian GNU/Linux 12 x64"
    static std::string cpuInfo();
    static std::string memoryTotalGb();       // "15"
    static std::string memoryAvailableGb();   // "4.0"
    static std::vector<DriveInfo> disks();
    static std::string diskSerial();
    static std::string machineUniqueId();
    static std::string macAddress();          // "AA:BB:CC:DD:EE:FF"
    static const MachineIdentity& identity();
    static std::string machineSignature();

    // The identity and signature of a given source, without the process-wide cache.
    static MachineIdentity computeIdentity(platform::IMachineInfo& source);
    static std::string signatureOf(const MachineIdentity& id);

    // Replaces the source of every operation above (tests); returns the previous one. The cached
    // identity is not recomputed.
    static std::shared_ptr<platform::IMachineInfo> useSource(std::shared_ptr<platform::IMachineInfo> source);
};

} // namespace cv_common

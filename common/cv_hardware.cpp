#include "common/cv_hardware.h"

#include "common/cv_log.h"
#include "common/sm_crypto.h"

#include <cstdio>
#include <mutex>

namespace cv_common {

namespace {

constexpr double kGiB = 1073741824.0;
constexpr uint64_t kGiBInt = 1073741824ULL;

std::mutex& sourceMutex() {
    static std::mutex mu;
    return mu;
}

std::shared_ptr<platform::IMachineInfo>& sourceSlot() {
    static std::shared_ptr<platform::IMachineInfo> slot = platform::createMachineInfo();
    return slot;
}

std::shared_ptr<platform::IMachineInfo> source() {
    std::lock_guard<std::mutex> lock(sourceMutex());
    return sourceSlot();
}

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string wholeGiB(uint64_t bytes) { return std::to_string(bytes / kGiBInt); }

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string diskSerialOf(platform::IMachineInfo& src) {
    std::string problem;
    std::string serial = trim(src.diskSerial(&problem));
    if (!problem.empty()) {
        CVLOG_WARN << problem;
        return std::string();
    }
    if (serial.empty()) CVLOG_WARN << "CvHardware::diskSerial empty serial (NVMe/Virtual?)";
    return serial;
}

std::string machineIdOf(platform::IMachineInfo& src) {
    std::string id = trim(src.machineId());
    if (id.empty()) CVLOG_WARN << "CvHardware::machineUniqueId cannot read MachineGuid";
    return id;
}

std::string macOf(platform::IMachineInfo& src) {
    bool failed = false;
    std::vector<platform::NetAdapter> list = src.adapters(&failed);
    if (failed) {
        CVLOG_WARN << "CvHardware::macAddress GetAdaptersAddresses failed";
        return std::string();
    }
    for (const platform::NetAdapter& a : list) {
        if (!a.up || a.loopback || a.hwAddr.size() < 6) continue;
        std::string out;
        char buf[4];
        for (int i = 0; i < 6; ++i) {
            std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(a.hwAddr[i]));
            if (i) out.push_back(':');
            out += buf;
        }
        return out;
    }
    return std::string();
}

} // namespace

std::shared_ptr<platform::IMachineInfo> CvHardware::useSource(std::shared_ptr<platform::IMachineInfo> src) {
    std::lock_guard<std::mutex> lock(sourceMutex());
    std::shared_ptr<platform::IMachineInfo> old = sourceSlot();
    sourceSlot() = src ? std::move(src) : platform::createMachineInfo();
    return old;
}

std::string CvHardware::machineName() {
    std::string name = source()->hostName();
    if (name.empty()) CVLOG_WARN << "CvHardware::machineName GetComputerName failed";
    return name;
}

std::string CvHardware::osInfo() {
    auto src = source();
    platform::OsRelease rel = src->osRelease();
    std::string product = trim(rel.name);
    std::string version = trim(rel.version);
    if (version.empty()) version = trim(rel.release);
    if (product.empty()) product = "Linux";
    if (version.empty()) version = "Unknown";
    const std::string machine = src->machineArch();
    std::string arch = "x86";
    if (machine == "x86_64" || machine == "amd64") arch = "x64";
    else if (machine == "aarch64" || machine == "arm64") arch = "arm64";
    return trim(product + " " + version + " " + arch);
}

std::string CvHardware::cpuInfo() {
    std::string name = trim(source()->cpuName());
    if (name.empty()) CVLOG_WARN << "CvHardware::cpuInfo cannot read ProcessorNameString";
    return name;
}

std::string CvHardware::memoryTotalGb() {
    uint64_t total = 0, avail = 0;
    if (!source()->memory(&total, &avail)) return std::string();
    return wholeGiB(total);
}

std::string CvHardware::memoryAvailableGb() {
    uint64_t total = 0, avail = 0;
    if (!source()->memory(&total, &avail)) return std::string();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(avail) / kGiB);
    std::string s = buf;
    return s == "-0.0" ? std::string("0.0") : s;
}

std::vector<CvHardware::DriveInfo> CvHardware::disks() {
    std::vector<DriveInfo> out;
    for (const platform::VolumeInfo& v : source()->fixedVolumes()) {
        out.push_back({v.path, wholeGiB(v.totalBytes), wholeGiB(v.freeBytes)});
    }
    return out;
}

std::string CvHardware::diskSerial() { return diskSerialOf(*source()); }

std::string CvHardware::machineUniqueId() { return machineIdOf(*source()); }

std::string CvHardware::macAddress() { return macOf(*source()); }

CvHardware::MachineIdentity CvHardware::computeIdentity(platform::IMachineInfo& src) {
    MachineIdentity id;
    for (char c : trim(diskSerialOf(src))) id.disk.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    for (char c : machineIdOf(src)) {
        if (!isHex(c)) continue;
        id.mid.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c + 32) : c);
    }
    for (char c : macOf(src)) {
        if (!isHex(c)) continue;
        id.mac.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c);
    }
    return id;
}

const CvHardware::MachineIdentity& CvHardware::identity() {
    static std::once_flag once;
    static MachineIdentity id;
    std::call_once(once, [] { id = computeIdentity(*source()); });
    return id;
}

std::string CvHardware::signatureOf(const MachineIdentity& id) {
    if (id.disk.empty() && id.mid.empty() && id.mac.empty()) {
        CVLOG_WARN << "CvHardware::machineSignature no machine components available"
                   << "(disk serial, machine id, and MAC all empty)";
        return std::string();
    }
    const std::string text = "ds=" + id.disk + ";mid=" + id.mid + ";mac=" + id.mac;
    uint8_t digest[sm_crypto::kSm3Len];
    if (!sm_crypto::sm3(text.data(), text.size(), digest)) return std::string();
    std::string out = "1:";
    char buf[4];
    for (uint8_t b : digest) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
    }
    return out;
}

std::string CvHardware::machineSignature() { return signatureOf(identity()); }

} // namespace cv_common

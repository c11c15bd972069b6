// Linux machine facts from /proc, /sys, /etc, udev's database, statvfs and getifaddrs.
#include "common/platform/linux_machine_info.h"

#include <dirent.h>
#include <ifaddrs.h>
#include <limits.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace cv_common {
namespace platform {

namespace {

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

bool fileExists(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0;
}

std::string realPath(const std::string& p) {
    char buf[PATH_MAX];
    if (!::realpath(p.c_str(), buf)) return std::string();
    return buf;
}

std::string parentDir(const std::string& p) {
    size_t pos = p.find_last_of('/');
    return pos == std::string::npos || pos == 0 ? std::string() : p.substr(0, pos);
}

std::string baseName(const std::string& p) {
    size_t pos = p.find_last_of('/');
    return pos == std::string::npos ? p : p.substr(pos + 1);
}

std::vector<std::string> listNames(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Unquotes one os-release value: "..." with backslash escapes, '...' literally, or bare.
std::string osReleaseValue(const std::string& raw) {
    std::string v = trim(raw);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string out;
        for (size_t i = 1; i + 1 < v.size(); ++i) {
            if (v[i] == '\\' && i + 2 < v.size()) ++i;
            out.push_back(v[i]);
        }
        return out;
    }
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return v.substr(1, v.size() - 2);
    return v;
}

// Mount-table fields escape blanks and backslashes as \ooo.
std::string unescapeMountField(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() &&
            s[i + 1] >= '0' && s[i + 1] <= '7' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
            s[i + 3] >= '0' && s[i + 3] <= '7') {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool parseMajorMinor(const std::string& text, uint64_t* major, uint64_t* minor) {
    std::string t = trim(text);
    size_t colon = t.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= t.size()) return false;
    try {
        *major = std::stoull(t.substr(0, colon));
        *minor = std::stoull(t.substr(colon + 1));
    } catch (...) {
        return false;
    }
    return true;
}

} // namespace

bool LinuxMachineInfo::readText(const std::string& abs, std::string* out) const {
    std::ifstream in(path(abs), std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

std::string LinuxMachineInfo::systemHostName() {
    char buf[256] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return buf;
}

std::string LinuxMachineInfo::unameMachine() {
    struct utsname u {};
    if (uname(&u) != 0) return std::string();
    return u.machine;
}

bool LinuxMachineInfo::rootDevice(uint64_t* maj, uint64_t* min) {
    struct stat st {};
    if (stat("/", &st) != 0) return false;
    *maj = major(st.st_dev);
    *min = minor(st.st_dev);
    return true;
}

bool LinuxMachineInfo::volumeSpace(const std::string& mountPoint, uint64_t* total, uint64_t* free) {
    struct statvfs vs {};
    if (statvfs(mountPoint.c_str(), &vs) != 0) return false;
    *total = static_cast<uint64_t>(vs.f_blocks) * vs.f_frsize;
    *free = static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize;
    return true;
}

bool LinuxMachineInfo::interfaces(std::vector<NetAdapter>* out) {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    for (struct ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
        const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(ifa->ifa_addr);
        NetAdapter a;
        a.index = static_cast<unsigned>(ll->sll_ifindex);
        a.name = ifa->ifa_name ? ifa->ifa_name : "";
        a.up = (ifa->ifa_flags & IFF_UP) && (ifa->ifa_flags & IFF_RUNNING);
        a.loopback = (ifa->ifa_flags & IFF_LOOPBACK) || ll->sll_hatype == ARPHRD_LOOPBACK;
        size_t len = ll->sll_halen <= sizeof ll->sll_addr ? ll->sll_halen : sizeof ll->sll_addr;
        a.hwAddr.assign(reinterpret_cast<const char*>(ll->sll_addr), len);
        out->push_back(a);
    }
    freeifaddrs(list);
    return true;
}

std::string LinuxMachineInfo::hostName() {
    std::string name = trim(systemHostName());
    if (name.empty()) {
        std::string text;
        if (readText("/etc/hostname", &text)) name = trim(text.substr(0, text.find('\n')));
    }
    return name;
}

OsRelease LinuxMachineInfo::osRelease() {
    OsRelease r;
    std::string text;
    if (!readText("/etc/os-release", &text) && !readText("/usr/lib/os-release", &text)) return r;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(line.substr(0, eq));
        std::string value = osReleaseValue(line.substr(eq + 1));
        if (key == "NAME") r.name = value;
        else if (key == "VERSION_ID") r.version = value;
        else if (key == "VERSION") r.release = value;
    }
    return r;
}

std::string LinuxMachineInfo::machineArch() { return unameMachine(); }

std::string LinuxMachineInfo::cpuName() {
    std::string text;
    if (!readText("/proc/cpuinfo", &text)) return std::string();
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (trim(line.substr(0, colon)) == "model name") return trim(line.substr(colon + 1));
    }
    return std::string();
}

bool LinuxMachineInfo::memory(uint64_t* totalBytes, uint64_t* availableBytes) {
    std::string text;
    if (!readText("/proc/meminfo", &text)) return false;
    std::istringstream in(text);
    std::string line;
    bool haveTotal = false, haveAvail = false;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string key;
        unsigned long long kb = 0;
        if (!(ls >> key >> kb)) continue;
        if (key == "MemTotal:") {
            *totalBytes = kb * 1024ULL;
            haveTotal = true;
        } else if (key == "MemAvailable:") {
            *availableBytes = kb * 1024ULL;
            haveAvail = true;
        }
    }
    return haveTotal && haveAvail;
}

std::vector<VolumeInfo> LinuxMachineInfo::fixedVolumes() {
    std::vector<VolumeInfo> out;
    std::string text;
    if (!readText("/proc/self/mounts", &text)) return out;
    static const std::set<std::string> notFixed = {
        "iso9660", "udf", "squashfs", "nfs", "nfs4", "cifs", "smb3", "smbfs", "tmpfs", "ramfs", "devtmpfs"};
    std::set<std::string> seenDevices;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string source, mountPoint, fsType;
        if (!(ls >> source >> mountPoint >> fsType)) continue;
        source = unescapeMountField(source);
        mountPoint = unescapeMountField(mountPoint);
        if (source.compare(0, 5, "/dev/") != 0 || notFixed.count(fsType)) continue;
        std::string dev = realPath(path(source));
        std::string name = baseName(dev.empty() ? source : dev);
        for (const char* prefix : {"loop", "sr", "ram", "zram", "fd", "nbd"}) {
            if (name.compare(0, std::string(prefix).size(), prefix) == 0) name.clear();
        }
        if (name.empty()) continue;
        // Removable media: the flag sits on the whole disk.
        std::string blockDir = realPath(path("/sys/class/block/" + name));
        if (!blockDir.empty()) {
            std::string diskDir = fileExists(blockDir + "/partition") ? parentDir(blockDir) : blockDir;
            std::string removable;
            std::ifstream rf(diskDir + "/removable");
            if (rf && std::getline(rf, removable) && trim(removable) == "1") continue;
        }
        if (!seenDevices.insert(name).second) continue;  // the same device mounted again
        VolumeInfo v;
        v.path = mountPoint;
        if (!volumeSpace(mountPoint, &v.totalBytes, &v.freeBytes)) continue;
        out.push_back(v);
    }
    std::sort(out.begin(), out.end(), [](const VolumeInfo& a, const VolumeInfo& b) { return a.path < b.path; });
    return out;
}

// From a block device's sysfs folder up to the physical disk: a partition goes to its disk, a
// mapped or assembled device (LVM, dm-crypt, md) to its first underlying device.
std::string LinuxMachineInfo::wholeDiskDir(const std::string& blockDir) const {
    std::string dir = blockDir;
    for (int depth = 0; depth < 16 && !dir.empty(); ++depth) {
        if (fileExists(dir + "/partition")) {
            dir = parentDir(dir);
            continue;
        }
        std::vector<std::string> slaves = listNames(dir + "/slaves");
        if (!slaves.empty()) {
            dir = realPath(dir + "/slaves/" + slaves.front());
            continue;
        }
        return dir;
    }
    return std::string();
}

std::string LinuxMachineInfo::diskSerial(std::string* problem) {
    if (problem) problem->clear();
    uint64_t maj = 0, min = 0;
    if (!rootDevice(&maj, &min)) {
        if (problem) *problem = "CvHardware::diskSerial cannot stat /";
        return std::string();
    }
    if (maj == 0) {
        // Btrfs and similar report an anonymous device: take the root mount's source instead.
        std::string text;
        if (readText("/proc/self/mountinfo", &text)) {
            std::istringstream in(text);
            std::string line, source, majMin;
            while (std::getline(in, line)) {
                std::istringstream ls(line);
                std::string id, parent, mm, rootField, mountPoint;
                if (!(ls >> id >> parent >> mm >> rootField >> mountPoint)) continue;
                if (unescapeMountField(mountPoint) != "/") continue;
                size_t dash = line.find(" - ");
                if (dash == std::string::npos) continue;
                std::istringstream tail(line.substr(dash + 3));
                std::string fsType, src;
                tail >> fsType >> src;
                majMin = mm;
                source = unescapeMountField(src);
            }
            uint64_t a = 0, b = 0;
            if (parseMajorMinor(majMin, &a, &b) && a != 0) {
                maj = a;
                min = b;
            } else if (source.compare(0, 5, "/dev/") == 0) {
                std::string dev = realPath(path(source));
                std::string devText;
                if (!dev.empty() && readText("/sys/class/block/" + baseName(dev) + "/dev", &devText))
                    parseMajorMinor(devText, &maj, &min);
            }
        }
    }
    std::string blockDir = maj == 0 ? std::string()
                                    : realPath(path("/sys/dev/block/" + std::to_string(maj) + ":" + std::to_string(min)));
    if (blockDir.empty()) {
        if (problem) *problem = "CvHardware::diskSerial no block device for /";
        return std::string();
    }
    std::string disk = wholeDiskDir(blockDir);
    if (disk.empty()) {
        if (problem) *problem = "CvHardware::diskSerial cannot find the disk under " + blockDir;
        return std::string();
    }
    for (const char* rel : {"/serial", "/device/serial"}) {
        std::ifstream in(disk + rel, std::ios::binary);
        std::string s;
        if (in && std::getline(in, s) && !trim(s).empty()) return trim(s);
    }
    std::ifstream devFile(disk + "/dev");
    std::string devText;
    uint64_t dmaj = 0, dmin = 0;
    if (devFile && std::getline(devFile, devText) && parseMajorMinor(devText, &dmaj, &dmin)) {
        std::string udev;
        if (readText("/run/udev/data/b" + std::to_string(dmaj) + ":" + std::to_string(dmin), &udev)) {
            std::istringstream in(udev);
            std::string line;
            const std::string key = "E:ID_SERIAL_SHORT=";
            while (std::getline(in, line)) {
                if (line.compare(0, key.size(), key) == 0) return trim(line.substr(key.size()));
            }
        }
    }
    return std::string();
}

std::string LinuxMachineInfo::machineId() {
    for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::string text;
        if (readText(p, &text)) {
            std::string id = trim(text);
            if (!id.empty()) return id;
        }
    }
    return std::string();
}

std::vector<NetAdapter> LinuxMachineInfo::adapters(bool* failed) {
    std::vector<NetAdapter> list;
    if (failed) *failed = false;
    if (!interfaces(&list)) {
        if (failed) *failed = true;
        return {};
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const NetAdapter& a, const NetAdapter& b) { return a.index < b.index; });
    return list;
}

std::shared_ptr<IMachineInfo> createMachineInfo() { return std::make_shared<LinuxMachineInfo>(); }

} // namespace platform
} // namespace cv_common

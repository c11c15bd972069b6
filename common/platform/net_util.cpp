#include "common/platform/net_util.h"

namespace cv_common {
namespace net_util {

bool parseIPv4(const std::string& text, uint32_t* out) {
    uint32_t value = 0;
    int parts = 0;
    size_t i = 0;
    const size_t n = text.size();
    while (parts < 4) {
        if (i >= n || text[i] < '0' || text[i] > '9') return false;
        uint32_t part = 0;
        while (i < n && text[i] >= '0' && text[i] <= '9') {
            part = part * 10 + static_cast<uint32_t>(text[i] - '0');
            if (part > 255) return false;
            ++i;
        }
        value = (value << 8) | part;
        ++parts;
        if (parts < 4) {
            if (i >= n || text[i] != '.') return false;
            ++i;
        }
    }
    if (i != n) return false;
    if (out) *out = value;
    return true;
}

bool isIPv4Literal(const std::string& text) { return parseIPv4(text, nullptr); }

bool isValidHost(const std::string& text) {
    if (text.empty() || text.size() > 253) return false;
    if (isIPv4Literal(text)) return true;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!ok) return false;
    }
    const char first = text.front();
    const char last = text.back();
    return first != '.' && first != '-' && last != '.' && last != '-';
}

} // namespace net_util
} // namespace cv_common

// ---- local networks ---------------------------------------------------------------------------

#include "common/cv_log.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

namespace cv_common {
namespace net_util {

std::string ipv4ToString(uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (value >> 24) & 0xFFu, (value >> 16) & 0xFFu, (value >> 8) & 0xFFu,
                  value & 0xFFu);
    return buf;
}

bool looksVirtual(const std::string& name, const std::string& description) {
    std::string text = name + " " + description;
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static const char* const kWords[] = {"virtual", "vmware", "virtualbox", "hyper-v",
                                         "docker",  "tap",    "vethernet",  "loopback"};
    for (const char* w : kWords)
        if (text.find(w) != std::string::npos) return true;
    return false;
}

namespace {

int prefixOf(uint32_t mask) {
    int n = 0;
    while (mask & 0x80000000u) {
        ++n;
        mask <<= 1;
    }
    return n;
}

// ARPHRD_TUNNEL, ARPHRD_TUNNEL6, ARPHRD_SIT, ARPHRD_IPGRE, ARPHRD_RAWIP, ARPHRD_NONE.
bool isTunnelType(long type) {
    static const long kTunnelTypes[] = {768, 769, 776, 778, 823, 65534};
    for (long t : kTunnelTypes)
        if (t == type) return true;
    return false;
}

// The interface's ARP hardware type from sysfs; -1 when unknown.
long interfaceType(const std::filesystem::path& dir) {
    std::ifstream in(dir / "type");
    long type = -1;
    if (!(in >> type)) return -1;
    return type;
}

// "virtual" for a software interface, else the name of its device's driver (may be empty).
std::string interfaceDescription(const std::filesystem::path& root, const std::filesystem::path& dir) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(dir, ec);
    if (!ec) {
        std::error_code ec2;
        const std::filesystem::path virtualDir = std::filesystem::canonical(root / "devices" / "virtual", ec2);
        if (!ec2) {
            const std::string r = real.string();
            const std::string v = virtualDir.string() + "/";
            if (r.compare(0, v.size(), v) == 0) return "virtual";
        }
    }
    std::error_code ec3;
    const std::filesystem::path driver = std::filesystem::read_symlink(dir / "device" / "driver", ec3);
    if (ec3) return std::string();
    return driver.filename().string();
}

bool systemEntries(std::vector<AdapterEntry>* entries, int* error) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        *error = errno;
        return false;
    }
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        AdapterEntry e;
        e.ifName = it->ifa_name ? it->ifa_name : "";
        e.address = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
        if (it->ifa_netmask && it->ifa_netmask->sa_family == AF_INET)
            e.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
        e.flags = it->ifa_flags;
        entries->push_back(e);
    }
    ::freeifaddrs(list);
    return true;
}

struct NetworkCache {
    std::mutex mu;
    std::vector<LocalNetwork> list;
    std::chrono::steady_clock::time_point takenAt;
    bool valid = false;
    AdapterSource source;
};

NetworkCache& networkCache() {
    static NetworkCache* cache = new NetworkCache;   // lives for the whole process
    return *cache;
}

std::atomic<bool> g_testNetworksNoted{false};

// Called with the cache mutex held.
std::vector<LocalNetwork> enumerateAdapters(const AdapterSource& source) {
    if (const char* test = std::getenv(kTestNetworksVariable)) {
        if (!g_testNetworksNoted.exchange(true))
            CVLOG_INFO << "[net_util]" << kTestNetworksVariable
                       << "is set: the local networks are its loopback entries and teacher discovery stays on this machine";
        return parseTestNetworks(test);
    }
    std::vector<AdapterEntry> entries;
    int error = 0;
    const bool ok = source.entries ? source.entries(&entries, &error) : systemEntries(&entries, &error);
    if (!ok) {
        CVLOG_WARN << "[net_util] getifaddrs failed, errno=" << error;
        return {};
    }
    return networksFromEntries(entries, source.sysfsRoot.empty() ? std::string("/sys") : source.sysfsRoot);
}

} // namespace

std::vector<LocalNetwork> networksFromEntries(const std::vector<AdapterEntry>& entries, const std::string& sysfsRoot) {
    std::vector<LocalNetwork> out;
    const std::filesystem::path root(sysfsRoot);
    for (const AdapterEntry& e : entries) {
        const unsigned flags = e.flags;
        if ((flags & IFF_LOOPBACK) || (flags & IFF_POINTOPOINT)) continue;
        if (!(flags & IFF_UP) || !(flags & IFF_RUNNING)) continue;
        if ((e.address & 0xFFFF0000u) == 0xA9FE0000u) continue;   // 169.254.0.0/16
        // An interface name never holds a path; one that would is no interface of ours.
        if (e.ifName.empty() || e.ifName.find('/') != std::string::npos || e.ifName == "." || e.ifName == "..") continue;
        const std::filesystem::path dir = root / "class" / "net" / e.ifName;
        if (isTunnelType(interfaceType(dir))) continue;
        LocalNetwork n;
        n.address = ipv4ToString(e.address);
        n.prefixLen = prefixOf(e.netmask);
        n.name = e.ifName;
        n.isVirtual = looksVirtual(n.name, interfaceDescription(root, dir));
        out.push_back(n);
    }
    return out;
}

void setAdapterSource(AdapterSource source) {
    NetworkCache& cache = networkCache();
    std::lock_guard<std::mutex> lock(cache.mu);
    cache.source = std::move(source);
    cache.list.clear();
    cache.valid = false;
}

bool testNetworksActive() { return std::getenv(kTestNetworksVariable) != nullptr; }

std::vector<LocalNetwork> parseTestNetworks(const std::string& value) {
    std::vector<LocalNetwork> out;
    size_t pos = 0;
    while (pos <= value.size()) {
        size_t comma = value.find(',', pos);
        if (comma == std::string::npos) comma = value.size();
        std::string item = value.substr(pos, comma - pos);
        pos = comma + 1;
        const size_t b = item.find_first_not_of(" \t");
        const size_t e = item.find_last_not_of(" \t");
        item = b == std::string::npos ? std::string() : item.substr(b, e - b + 1);
        if (item.empty()) continue;
        const size_t slash = item.find('/');
        uint32_t addr = 0;
        int prefix = -1;
        if (slash != std::string::npos) {
            const std::string p = item.substr(slash + 1);
            if (!p.empty() && p.size() <= 2 && p.find_first_not_of("0123456789") == std::string::npos) prefix = std::stoi(p);
        }
        if (slash == std::string::npos || !parseIPv4(item.substr(0, slash), &addr) || prefix < 0 || prefix > 32) {
            CVLOG_WARN << "[net_util]" << kTestNetworksVariable << "entry dropped (not address/prefix):" << item;
            continue;
        }
        if ((addr >> 24) != 127u) {
            CVLOG_WARN << "[net_util]" << kTestNetworksVariable << "entry dropped (outside 127.0.0.0/8):" << item;
            continue;
        }
        LocalNetwork n;
        n.address = ipv4ToString(addr);
        n.prefixLen = prefix;
        n.name = "test";
        out.push_back(n);
    }
    return out;
}

std::vector<LocalNetwork> localNetworks() {
    NetworkCache& cache = networkCache();
    std::lock_guard<std::mutex> lock(cache.mu);
    const auto now = cache.source.now ? cache.source.now() : std::chrono::steady_clock::now();
    if (cache.valid && now - cache.takenAt < std::chrono::milliseconds(2000)) return cache.list;
    std::vector<LocalNetwork> fresh = enumerateAdapters(cache.source);
    if (!cache.valid || fresh.size() != cache.list.size())
        CVLOG_INFO << "[net_util] localNetworks:" << static_cast<unsigned long>(fresh.size()) << "IPv4 interface(s)";
    cache.list = std::move(fresh);
    cache.takenAt = now;
    cache.valid = true;
    return cache.list;
}

std::vector<std::string> scanCandidates(const LocalNetwork& network, const std::vector<std::string>& ownAddresses,
                                        unsigned cap) {
    std::vector<std::string> out;
    if (cap == 0) return out;
    uint32_t addr = 0;
    if (!parseIPv4(network.address, &addr)) {
        CVLOG_WARN << "[net_util] scanCandidates: invalid IPv4:" << network.address;
        return out;
    }
    const int prefix = network.prefixLen;
    if (prefix < 0 || prefix > 32) {
        CVLOG_WARN << "[net_util] scanCandidates: invalid prefixLen:" << prefix;
        return out;
    }
    if (prefix == 0 || prefix == 31 || prefix == 32) {
        CVLOG_DEBUG << "[net_util] scanCandidates: prefixLen" << prefix << "has no scannable hosts";
        return out;
    }
    const uint32_t mask = ~(0xFFFFFFFFu >> prefix);
    const uint64_t hosts = (uint64_t{1} << (32 - prefix)) - 2;
    const uint32_t first = (addr & mask) + 1;
    std::set<uint32_t> own;
    for (const std::string& a : ownAddresses) {
        uint32_t v = 0;
        if (parseIPv4(a, &v)) own.insert(v);
    }
    const uint64_t count = cap < hosts ? cap : hosts;
    out.reserve(static_cast<size_t>(count));
    for (uint64_t m = 0; m < count; ++m) {
        const uint64_t offset = cap < hosts ? (m * hosts) / cap : m;
        const uint32_t candidate = first + static_cast<uint32_t>(offset);
        if (own.count(candidate)) continue;
        out.push_back(ipv4ToString(candidate));
    }
    CVLOG_DEBUG << "[net_util] scanCandidates: net=" + network.address + "/" + std::to_string(prefix)
                << "hosts=" + std::to_string(hosts) << "returned=" + std::to_string(out.size())
                << "cap=" + std::to_string(cap);
    return out;
}

bool isInLocalSubnet(const std::string& host, const std::vector<LocalNetwork>& networks) {
    uint32_t h = 0;
    if (!parseIPv4(host, &h)) return false;
    for (const LocalNetwork& n : networks) {
        if (n.isVirtual || n.prefixLen < 1 || n.prefixLen > 32) continue;
        uint32_t a = 0;
        if (!parseIPv4(n.address, &a)) continue;
        const uint32_t mask = n.prefixLen == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> n.prefixLen);
        if ((h & mask) == (a & mask)) return true;
    }
    return false;
}

bool isInLocalSubnet(const std::string& host) {
    if (!isIPv4Literal(host)) return false;
    return isInLocalSubnet(host, localNetworks());
}

} // namespace net_util
} // namespace cv_common

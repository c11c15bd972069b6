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

#include <chrono>
#include <cstdio>
#include <mutex>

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

std::vector<LocalNetwork> enumerateAdapters() {
    std::vector<LocalNetwork> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        CVLOG_WARN << "[net_util] getifaddrs failed, code=" << errno;
        return out;
    }
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        const unsigned flags = it->ifa_flags;
        if (!(flags & IFF_UP) || (flags & IFF_LOOPBACK) || (flags & IFF_POINTOPOINT)) continue;
        const uint32_t addr = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
        if ((addr & 0xFFFF0000u) == 0xA9FE0000u) continue;   // 169.254.0.0/16
        uint32_t mask = 0;
        if (it->ifa_netmask && it->ifa_netmask->sa_family == AF_INET)
            mask = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
        LocalNetwork n;
        n.address = ipv4ToString(addr);
        n.prefixLen = prefixOf(mask);
        n.name = it->ifa_name ? it->ifa_name : "";
        n.isVirtual = looksVirtual(n.name);
        out.push_back(n);
    }
    ::freeifaddrs(list);
    return out;
}

struct NetworkCache {
    std::mutex mu;
    std::vector<LocalNetwork> list;
    std::chrono::steady_clock::time_point takenAt;
    bool valid = false;
};

NetworkCache& networkCache() {
    static NetworkCache* cache = new NetworkCache;   // lives for the whole process
    return *cache;
}

} // namespace

std::vector<LocalNetwork> localNetworks() {
    NetworkCache& cache = networkCache();
    std::lock_guard<std::mutex> lock(cache.mu);
    const auto now = std::chrono::steady_clock::now();
    if (cache.valid && now - cache.takenAt < std::chrono::milliseconds(2000)) return cache.list;
    std::vector<LocalNetwork> fresh = enumerateAdapters();
    if (!cache.valid || fresh.size() != cache.list.size())
        CVLOG_INFO << "[net_util] localNetworks:" << static_cast<unsigned long>(fresh.size()) << "IPv4 interface(s)";
    cache.list = std::move(fresh);
    cache.takenAt = now;
    cache.valid = true;
    return cache.list;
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

// IPv4 and host-name syntax checks of the agent (dotted quads and the host texts a teacher
// address may be), and the machine's local IPv4 networks. Callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cv_common {
namespace net_util {

// Exactly four parts separated by single dots, each one or more ASCII digits with a value of at
// most 255 (leading zeros allowed), nothing before or after. On success *out (when given) is the
// address with the first part in the top byte.
bool parseIPv4(const std::string& text, uint32_t* out);

// parseIPv4 succeeds.
bool isIPv4Literal(const std::string& text);

// 1 to 253 characters, and either an IPv4 literal or only ASCII letters, digits, '.' and '-'
// with neither '.' nor '-' first or last. A port (':'), a path ('/') or blanks make it invalid.
bool isValidHost(const std::string& text);

// "%u.%u.%u.%u" of the four octets, top byte first.
std::string ipv4ToString(uint32_t value);

// One usable IPv4 address of one network adapter.
struct LocalNetwork {
    std::string address;    // dotted quad
    int prefixLen = 0;      // on-link prefix length of the address (0..32)
    std::string name;       // the adapter's name
    bool isVirtual = false; // the adapter looks like a virtual, tunnel or container adapter
};

// The adapter's name (and description, where the system has one) joined by a blank, lower-cased
// (ASCII), contains "virtual", "vmware", "virtualbox", "hyper-v", "docker", "tap", "vethernet" or
// "loopback".
bool looksVirtual(const std::string& name, const std::string& description = std::string());

// The usable local IPv4 networks in the system's adapter order: adapters that are up and neither
// loopback nor point-to-point (tunnels), one entry per IPv4 address outside 169.254.0.0/16.
// Virtual adapters stay in the list with isVirtual set. Cached for 2 s; a copy of the cache.
std::vector<LocalNetwork> localNetworks();

// True when `host` is an IPv4 literal inside one of the non-virtual networks (prefix 1..32 applied
// as a mask to both addresses); false for host names, IPv6 and malformed text. The first form asks
// localNetworks().
bool isInLocalSubnet(const std::string& host);
bool isInLocalSubnet(const std::string& host, const std::vector<LocalNetwork>& networks);

} // namespace net_util
} // namespace cv_common

// IPv4 and host-name syntax checks of the agent (dotted quads and the host texts a teacher
// address may be), and the machine's local IPv4 networks. Callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// The usable local IPv4 networks in the system's adapter order: adapters that are up and running
// and neither loopback, point-to-point nor of a tunnel type, one entry per IPv4 address outside
// 169.254.0.0/16. Virtual adapters stay in the list with isVirtual set. Cached for 2000 ms; a copy
// of the cache. While CV_AGENT_TEST_NETWORKS is set (even empty) its loopback entries replace the
// adapters (see testNetworksActive).
std::vector<LocalNetwork> localNetworks();

// Hosts to probe in one network: the hosts of a /1 to /30 network (never its network or broadcast
// address), every one when there are at most `cap`, else `cap` evenly spaced samples; the machine's
// own addresses (those that parse) are left out. Bad records and /0, /31, /32 give an empty list.
std::vector<std::string> scanCandidates(const LocalNetwork& network, const std::vector<std::string>& ownAddresses,
                                        unsigned cap);

// ---- where the adapter list comes from ----------------------------------------------------------

// One IPv4 entry of the system's interface list (getifaddrs), values in host order.
struct AdapterEntry {
    std::string ifName;
    uint32_t address = 0;
    uint32_t netmask = 0;
    unsigned flags = 0;   // IFF_* of <net/if.h>
};

// The usable networks of `entries`, in their order. `sysfsRoot` (normally "/sys") tells the
// interface's type (class/net/<if>/type; tunnel types are skipped) and its description: "virtual"
// when class/net/<if> lies under devices/virtual/, else the name of the device's driver.
std::vector<LocalNetwork> networksFromEntries(const std::vector<AdapterEntry>& entries, const std::string& sysfsRoot);

// The adapter source of localNetworks. Empty members mean the system's: getifaddrs, "/sys" and the
// steady clock. `entries` returns false with an errno on failure.
struct AdapterSource {
    std::function<bool(std::vector<AdapterEntry>* entries, int* error)> entries;
    std::string sysfsRoot;
    std::function<std::chrono::steady_clock::time_point()> now;
};

// Replaces the adapter source (an empty one restores the system's) and empties the cache. For
// tests inside one process.
void setAdapterSource(AdapterSource source);

// The name of the variable that holds the test networks: comma-separated "address/prefix" entries
// inside 127.0.0.0/8.
constexpr const char* kTestNetworksVariable = "CV_AGENT_TEST_NETWORKS";

// CV_AGENT_TEST_NETWORKS is set (even empty): discovery stays on this machine.
bool testNetworksActive();

// The loopback networks of a CV_AGENT_TEST_NETWORKS value; malformed entries and entries outside
// 127.0.0.0/8 are dropped with a WARN.
std::vector<LocalNetwork> parseTestNetworks(const std::string& value);

// True when `host` is an IPv4 literal inside one of the non-virtual networks (prefix 1..32 applied
// as a mask to both addresses); false for host names, IPv6 and malformed text. The first form asks
// localNetworks().
bool isInLocalSubnet(const std::string& host);
bool isInLocalSubnet(const std::string& host, const std::vector<LocalNetwork>& networks);

} // namespace net_util
} // namespace cv_common

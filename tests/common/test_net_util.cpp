#include "common/platform/net_util.h"

#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

using namespace cv_common::net_util;

namespace {

// Sets (nullptr: unsets) the test-network variable for the scope.
class ScopedEnv : public cv_test::ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value)
        : cv_test::ScopedEnv(name, value ? std::optional<std::string>(value) : std::nullopt) {}
};

// Restores the system's adapter source at the end of a test.
struct SourceReset {
    ~SourceReset() { setAdapterSource({}); }
};

uint32_t ip(const char* text) {
    uint32_t v = 0;
    EXPECT_TRUE(parseIPv4(text, &v)) << text;
    return v;
}

} // namespace

TEST(NetUtil, ParseIPv4) {
    struct Case {
        std::string text;
        bool ok;
        uint32_t value;
    };
    const Case cases[] = {
        {"10.0.0.1", true, 0x0A000001u},
        {"255.255.255.255", true, 0xFFFFFFFFu},
        {"0.0.0.0", true, 0},
        {"010.000.000.001", true, 0x0A000001u},
        {"192.168.1.37", true, 0xC0A80125u},
        {"10.0.0", false, 0},
        {"10.0.0.1.", false, 0},
        {"10.0.0.1.5", false, 0},
        {"010.000.000.001x", false, 0},
        {"256.1.1.1", false, 0},
        {"1..1.1", false, 0},
        {".1.1.1", false, 0},
        {" 1.1.1.1", false, 0},
        {"1.1.1.1 ", false, 0},
        {"-1.1.1.1", false, 0},
        {"", false, 0},
        {"1.1.1.00000000000000000255", true, 0x010101FFu},
        {"1.1.1.99999999999", false, 0},
    };
    for (const Case& c : cases) {
        uint32_t v = 12345;
        EXPECT_EQ(parseIPv4(c.text, &v), c.ok) << c.text;
        EXPECT_EQ(isIPv4Literal(c.text), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 12345u) << c.text;
    }
}

TEST(NetUtil, ValidHost) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"teacher-pc.local", true}, {"10.0.0.1", true},    {"1.2.3.999", true},      {"a", true},
        {"-teacher", false},        {"teacher.", false},   {".teacher", false},      {"teacher-", false},
        {"teacher_pc", false},      {"", false},           {"host:29292", false},    {"host/path", false},
        {"a b", false},             {std::string(253, 'a'), true}, {std::string(254, 'a'), false},
        {"教师机", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isValidHost(c.text), c.ok) << c.text;
}

TEST(NetUtil, LocalSubnetWithGivenNetworks) {
    const std::vector<LocalNetwork> nets{{"192.168.1.37", 24, "eth0", false},
                                         {"10.8.0.5", 8, "wlan0", false},
                                         {"172.17.0.1", 16, "docker0", true},
                                         {"192.0.2.7", 32, "host", false},
                                         {"198.51.100.1", 0, "zero", false},
                                         {"not an ip", 24, "odd", false}};
    struct Case {
        std::string host;
        bool local;
    };
    const Case cases[] = {
        {"192.168.1.200", true}, {"192.168.2.1", false},  {"10.255.0.1", true},     {"11.0.0.1", false},
        {"172.17.0.5", false},   {"192.0.2.7", true},     {"192.0.2.8", false},     {"198.51.100.9", false},
        {"exam.local", false},   {"::1", false},          {"192.168.1.1:80", false}, {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(isInLocalSubnet(c.host, nets), c.local) << c.host;
    EXPECT_FALSE(isInLocalSubnet("192.168.1.1", {}));
}

TEST(NetUtil, VirtualAdaptersAndTheMachinesNetworks) {
    const std::pair<const char*, bool> names[] = {{"docker0", true}, {"tap0", true},   {"VMware Network", true},
                                                  {"vEthernet (WSL)", true}, {"eth0", false}, {"wlp2s0", false}};
    for (const auto& n : names) EXPECT_EQ(looksVirtual(n.first), n.second) << n.first;
    EXPECT_TRUE(looksVirtual("eth1", "Hyper-V Virtual Ethernet Adapter"));
    EXPECT_EQ(ipv4ToString(0xC0A80125u), "192.168.1.37");
    EXPECT_EQ(ipv4ToString(0), "0.0.0.0");

    // The machine's own list: IPv4 only, no loopback or link-local, a usable prefix each.
    ScopedEnv noTestList(kTestNetworksVariable, nullptr);
    setAdapterSource({});
    const std::vector<LocalNetwork> mine = localNetworks();
    for (const LocalNetwork& n : mine) {
        uint32_t v = 0;
        ASSERT_TRUE(parseIPv4(n.address, &v)) << n.address;
        EXPECT_NE(v >> 24, 127u) << n.name;
        EXPECT_NE(v & 0xFFFF0000u, 0xA9FE0000u) << n.name;
        EXPECT_GE(n.prefixLen, 0);
        EXPECT_LE(n.prefixLen, 32);
        if (!n.isVirtual && n.prefixLen >= 1) EXPECT_TRUE(isInLocalSubnet(n.address)) << n.address;
    }
    EXPECT_EQ(localNetworks().size(), mine.size()) << "the cached copy";
    EXPECT_FALSE(isInLocalSubnet("127.0.0.1")) << "loopback is no local network";
}

TEST(NetUtil, ScanCandidates) {
    struct Case {
        LocalNetwork net;
        std::vector<std::string> own;
        unsigned cap;
        size_t count;
        std::string first, second, last;
        std::string warn;   // the WARN line, when the record is bad
    };
    const Case cases[] = {
        // A /24 with the own address left out: .1 .. .254 without .37.
        {{"192.168.1.37", 24, "eth0", false}, {"192.168.1.37", "not-an-ip"}, 1024, 253, "192.168.1.1", "192.168.1.2",
         "192.168.1.254", ""},
        // A /16 sampled evenly: step 65534/512, about 128.
        {{"172.16.5.9", 16, "eth0", false}, {}, 512, 512, "172.16.0.1", "172.16.0.128", "172.16.255.127", ""},
        // An own address on a sample point is left out, nothing replaces it.
        {{"172.16.5.9", 16, "eth0", false}, {"172.16.0.128"}, 512, 511, "172.16.0.1", "172.16.1.0", "172.16.255.127",
         ""},
        {{"10.1.2.6", 30, "eth0", false}, {}, 1024, 2, "10.1.2.5", "10.1.2.6", "10.1.2.6", ""},
        {{"10.1.2.6", 31, "eth0", false}, {}, 1024, 0, "", "", "", ""},
        {{"10.1.2.6", 32, "eth0", false}, {}, 1024, 0, "", "", "", ""},
        {{"10.1.2.6", 0, "eth0", false}, {}, 1024, 0, "", "", "", ""},
        {{"10.1.2.6", 24, "eth0", false}, {}, 0, 0, "", "", "", ""},
        // A /1 stays within the cap and never reaches the broadcast address.
        {{"10.1.2.6", 1, "eth0", false}, {}, 4, 4, "0.0.0.1", "32.0.0.0", "95.255.255.255", ""},
        {{"10.1.2.6", 33, "eth0", false}, {}, 1024, 0, "", "", "", "[net_util] scanCandidates: invalid prefixLen: 33"},
        {{"10.1.2.6", -1, "eth0", false}, {}, 1024, 0, "", "", "", "[net_util] scanCandidates: invalid prefixLen: -1"},
        {{"10.1.2", 24, "eth0", false}, {}, 1024, 0, "", "", "", "[net_util] scanCandidates: invalid IPv4: 10.1.2"},
    };
    for (const Case& c : cases) {
        const std::string what = c.net.address + "/" + std::to_string(c.net.prefixLen) + " cap " + std::to_string(c.cap);
        cv_test::LogCapture log;
        const std::vector<std::string> got = scanCandidates(c.net, c.own, c.cap);
        const std::string text = log.take();
        ASSERT_EQ(got.size(), c.count) << what;
        if (!c.warn.empty()) EXPECT_EQ(cv_test::countOf(text, c.warn), 1) << what << "\n" << text;
        if (c.count == 0) continue;
        EXPECT_EQ(got.front(), c.first) << what;
        EXPECT_EQ(got[1], c.second) << what;
        EXPECT_EQ(got.back(), c.last) << what;
        uint32_t prev = 0;
        for (const std::string& h : got) {
            const uint32_t v = ip(h.c_str());
            EXPECT_GT(v, prev) << what << ": ascending, no repeats";
            prev = v;
            for (const std::string& o : c.own) EXPECT_NE(h, o) << what;
        }
    }
    // The /24 case holds every host but the own one.
    const std::vector<std::string> all = scanCandidates({"192.168.1.37", 24, "eth0", false}, {"192.168.1.37"}, 1024);
    EXPECT_EQ(std::count(all.begin(), all.end(), "192.168.1.36"), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), "192.168.1.37"), 0);
    EXPECT_EQ(std::count(all.begin(), all.end(), "192.168.1.0"), 0);
    EXPECT_EQ(std::count(all.begin(), all.end(), "192.168.1.255"), 0);
}

TEST(NetUtil, VirtualTestTable) {
    struct Case {
        const char* name;
        const char* description;
        bool isVirtual;
    };
    const Case cases[] = {
        {"vEthernet (Default Switch)", "", true},
        {"Ethernet 2", "VirtualBox Host-Only Ethernet Adapter", true},
        {"Ethernet", "Intel(R) Ethernet Connection I219-V", false},
        {"LAN", "TAP-Windows Adapter V9", true},
        {"br-1a2b", "virtual", true},
        {"eth0", "e1000e", false},
        {"enp3s0", "r8169", false},
        {"LOOPBACK adapter", "", true},
        {"Hyper-V", "", true},
        {"", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(looksVirtual(c.name, c.description), c.isVirtual) << c.name << " / " << c.description;
}

namespace {

// A sysfs tree of fixture interfaces: class/net/<if> links into devices/, a type file each, a
// driver link for the physical ones.
class SysfsFixture {
public:
    SysfsFixture() {
        char tmpl[] = "/tmp/cv_sysfs_XXXXXX";
        root_ = ::mkdtemp(tmpl);
        std::filesystem::create_directories(root_ / "class" / "net");
        std::filesystem::create_directories(root_ / "bus" / "pci" / "drivers");
    }
    ~SysfsFixture() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    void add(const std::string& ifName, long type, const std::string& driver) {
        std::filesystem::path dev;
        if (driver.empty()) {
            dev = root_ / "devices" / "virtual" / "net" / ifName;
        } else {
            const std::filesystem::path pci = root_ / "devices" / "pci0000:00" / ("0000:00:1f." + std::to_string(n_++));
            dev = pci / "net" / ifName;
            std::filesystem::create_directories(root_ / "bus" / "pci" / "drivers" / driver);
            std::filesystem::create_directories(pci);
            std::filesystem::create_directory_symlink(root_ / "bus" / "pci" / "drivers" / driver, pci / "driver");
            std::filesystem::create_directories(dev);
            std::filesystem::create_directory_symlink(pci, dev / "device");
        }
        std::filesystem::create_directories(dev);
        std::ofstream(dev / "type") << type << "\n";
        std::filesystem::create_directory_symlink(dev, root_ / "class" / "net" / ifName);
    }
    std::string root() const { return root_.string(); }

private:
    std::filesystem::path root_;
    int n_ = 0;
};

} // namespace

TEST(NetUtil, AdapterReaderOnFixtures) {
    SysfsFixture sys;
    sys.add("eth0", 1, "e1000e");
    sys.add("br0", 1, "");
    sys.add("veth12ab", 1, "");
    sys.add("tun0", 65534, "");
    sys.add("sit0", 776, "");
    sys.add("wlan0", 1, "iwlwifi");
    sys.add("eth1", 1, "r8169");
    const unsigned upRunning = IFF_UP | IFF_RUNNING;
    const std::vector<AdapterEntry> entries{
        {"eth0", ip("192.168.1.37"), ip("255.255.255.0"), upRunning},
        {"lo", ip("127.0.0.1"), ip("255.0.0.0"), upRunning | IFF_LOOPBACK},
        {"br0", ip("172.18.0.1"), ip("255.255.0.0"), upRunning},
        {"veth12ab", ip("10.200.0.1"), ip("255.255.255.252"), upRunning},
        {"tun0", ip("10.8.0.2"), ip("255.255.255.0"), upRunning},
        {"sit0", ip("10.9.0.2"), ip("255.255.255.0"), upRunning},
        {"ppp0", ip("10.64.0.2"), ip("255.255.255.255"), upRunning | IFF_POINTOPOINT},
        {"wlan0", ip("10.0.0.5"), ip("255.255.0.0"), IFF_UP},   // up, not running
        {"eth1", ip("169.254.3.4"), ip("255.255.0.0"), upRunning},
        {"eth1", ip("192.168.50.2"), ip("255.255.255.128"), upRunning},
        {"eth2", ip("192.168.60.2"), ip("255.255.255.0"), 0},    // down
        {"../eth0", ip("192.168.70.2"), ip("255.255.255.0"), upRunning},
    };
    const std::vector<LocalNetwork> got = networksFromEntries(entries, sys.root());
    struct Want {
        const char* address;
        int prefix;
        const char* name;
        bool isVirtual;
    };
    const Want want[] = {{"192.168.1.37", 24, "eth0", false},
                         {"172.18.0.1", 16, "br0", true},
                         {"10.200.0.1", 30, "veth12ab", true},
                         {"192.168.50.2", 25, "eth1", false}};
    ASSERT_EQ(got.size(), std::size(want));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].address, want[i].address) << i;
        EXPECT_EQ(got[i].prefixLen, want[i].prefix) << i;
        EXPECT_EQ(got[i].name, want[i].name) << i;
        EXPECT_EQ(got[i].isVirtual, want[i].isVirtual) << i;
    }
    // An interface sysfs does not know stays in, judged by its name only.
    const std::vector<LocalNetwork> unknown =
        networksFromEntries({{"enx00e04c", ip("10.1.1.1"), ip("255.255.255.0"), upRunning}}, sys.root());
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_FALSE(unknown[0].isVirtual);
}

TEST(NetUtil, CacheAndItsInfoLine) {
    ScopedEnv noTestList(kTestNetworksVariable, nullptr);
    SourceReset reset;
    SysfsFixture sys;
    sys.add("eth0", 1, "e1000e");
    sys.add("eth1", 1, "e1000e");
    int calls = 0;
    size_t shown = 1;
    bool fail = false;
    auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    AdapterSource source;
    source.sysfsRoot = sys.root();
    source.now = [&] { return now; };
    source.entries = [&](std::vector<AdapterEntry>* out, int* error) {
        ++calls;
        if (fail) {
            *error = EMFILE;
            return false;
        }
        const AdapterEntry all[] = {{"eth0", ip("192.168.1.37"), ip("255.255.255.0"), IFF_UP | IFF_RUNNING},
                                    {"eth1", ip("10.0.0.9"), ip("255.0.0.0"), IFF_UP | IFF_RUNNING}};
        out->assign(all, all + shown);
        return true;
    };
    const std::string info = "[net_util] localNetworks:";
    struct Step {
        int advanceMs;
        size_t shown;
        bool fail;
        int calls;     // adapter queries so far
        size_t count;  // entries returned
        int infoLines;
        int warnLines;
    };
    const Step steps[] = {
        {0, 1, false, 1, 1, 1, 0},      // first call: queried, INFO
        {1999, 2, false, 1, 1, 0, 0},   // within 2000 ms: the cached copy
        {1, 2, false, 2, 2, 1, 0},      // 2000 ms old: queried, the count changed
        {2500, 2, false, 3, 2, 0, 0},   // same count: no INFO
        {2000, 2, true, 4, 0, 1, 1},    // failure: empty list, WARN
        {2000, 2, true, 5, 0, 0, 1},
    };
    setAdapterSource(source);
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        now += std::chrono::milliseconds(s.advanceMs);
        shown = s.shown;
        fail = s.fail;
        cv_test::LogCapture log;
        const std::vector<LocalNetwork> got = localNetworks();
        const std::string text = log.take();
        EXPECT_EQ(calls, s.calls) << "step " << i;
        EXPECT_EQ(got.size(), s.count) << "step " << i;
        EXPECT_EQ(cv_test::countOf(text, info), s.infoLines) << "step " << i << "\n" << text;
        EXPECT_EQ(cv_test::countOf(text, "[net_util] getifaddrs failed, errno= " + std::to_string(EMFILE)), s.warnLines)
            << "step " << i << "\n" << text;
    }
    // isInLocalSubnet reads the same list.
    fail = false;
    now += std::chrono::milliseconds(2000);
    EXPECT_TRUE(isInLocalSubnet("10.200.1.1"));
    EXPECT_FALSE(isInLocalSubnet("11.0.0.1"));
}

TEST(NetUtil, TestNetworkList) {
    SourceReset reset;
    struct Case {
        const char* value;                      // nullptr: unset
        std::vector<std::string> networks;      // "address/prefix"
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"127.0.0.1/32", {"127.0.0.1/32"}, {}},
        {"127.0.0.0/28, 127.0.1.5/24", {"127.0.0.0/28", "127.0.1.5/24"}, {}},
        {"", {}, {}},
        {" , ,", {}, {}},
        {"10.0.0.1/24,127.0.0.1/32", {"127.0.0.1/32"}, {"entry dropped (outside 127.0.0.0/8): 10.0.0.1/24"}},
        {"127.0.0.1,127.0.0.1/33,127.0.0.1/x,127.0.0/8,127.0.0.2/30",
         {"127.0.0.2/30"},
         {"not address/prefix): 127.0.0.1 ", "not address/prefix): 127.0.0.1/33 ", "not address/prefix): 127.0.0.1/x ",
          "not address/prefix): 127.0.0/8 "}},
    };
    // Adapters that must never show while the list is set.
    AdapterSource source;
    source.entries = [](std::vector<AdapterEntry>* out, int*) {
        out->push_back({"eth0", 0xC0A80125u, 0xFFFFFF00u, IFF_UP | IFF_RUNNING});
        return true;
    };
    for (const Case& c : cases) {
        ScopedEnv env(kTestNetworksVariable, c.value);
        setAdapterSource(source);
        EXPECT_TRUE(testNetworksActive()) << c.value;
        cv_test::LogCapture log;
        const std::vector<LocalNetwork> got = localNetworks();
        const std::string text = log.take();
        std::vector<std::string> seen;
        for (const LocalNetwork& n : got) {
            seen.push_back(n.address + "/" + std::to_string(n.prefixLen));
            EXPECT_FALSE(n.isVirtual);
        }
        EXPECT_EQ(seen, c.networks) << c.value;
        for (const std::string& w : c.warnings) EXPECT_EQ(cv_test::countOf(text, w), 1) << c.value << "\n" << text;
        EXPECT_EQ(cv_test::countOf(text, "[net_util] CV_AGENT_TEST_NETWORKS entry dropped"), int(c.warnings.size()))
            << c.value;
    }
    {
        ScopedEnv env(kTestNetworksVariable, "127.0.0.0/28");
        setAdapterSource(source);
        EXPECT_TRUE(isInLocalSubnet("127.0.0.9"));
        EXPECT_FALSE(isInLocalSubnet("192.168.1.40"));
    }
    // Unset: the adapters again.
    ScopedEnv env(kTestNetworksVariable, nullptr);
    setAdapterSource(source);
    EXPECT_FALSE(testNetworksActive());
    const std::vector<LocalNetwork> got = localNetworks();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].address, "192.168.1.37");
    EXPECT_TRUE(isInLocalSubnet("192.168.1.40"));
}

#include "common/platform/net_util.h"

#include <gtest/gtest.h>

using namespace cv_common::net_util;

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

#include "console/app/config/server_config.h"

#include <gtest/gtest.h>

#include <string>

using cv_mivo::ServerConfig;
using Itf = cv_mivo::ServerConfig::Interface;

namespace {

std::string serverText(const QString& q) { return q.toStdString(); }
std::string serverText(const QStringList& l) { return l.join(QLatin1Char('|')).toStdString(); }

Itf itf(const QString& name, const QStringList& ips, bool up = true, bool loopback = false) {
    Itf i;
    i.name = name;
    i.humanName = name;
    i.up = up;
    i.loopback = loopback;
    i.ipv4 = ips;
    return i;
}

TEST(ServerConfigBaseUrl, TrimsAndDropsEveryTrailingSlash) {
    struct Case {
        QString in;
        std::string stored;
    };
    const Case cases[] = {
        {"  http://10.0.0.5:8080/api//  ", "http://10.0.0.5:8080/api"},
        {"https://center.test", "https://center.test"},
        {"///", ""},
        {"", ""},
    };
    ServerConfig cfg;
    for (const Case& c : cases) {
        cfg.setBaseUrl(c.in);
        EXPECT_EQ(serverText(cfg.baseUrl()), c.stored) << serverText(c.in);
        EXPECT_EQ(cfg.isConfigured(), !c.stored.empty()) << serverText(c.in);
    }
}

TEST(ServerConfigAdapters, VirtualNamesAreRecognisedCaseInsensitively) {
    const char* virtualNames[] = {"VMware Network Adapter VMnet8", "vEthernet (WSL)", "docker0", "br-1a2b",
                                  "virbr0", "veth12ab", "tun0", "Tailscale", "VirtualBox Host-Only", "lo (Loopback)"};
    for (const char* n : virtualNames)
        EXPECT_TRUE(ServerConfig::isVirtualAdapterName(QString::fromUtf8(n))) << n;
    const char* physical[] = {"eth0", "enp3s0", "wlp2s0", "Ethernet", "Wi-Fi"};
    for (const char* n : physical)
        EXPECT_FALSE(ServerConfig::isVirtualAdapterName(QString::fromUtf8(n))) << n;
    EXPECT_FALSE(ServerConfig::isVirtualAdapterName(QString()));
}

TEST(ServerConfigAddresses, UsableListAndRecommendation) {
    struct Case {
        const char* what;
        QList<Itf> interfaces;
        std::string list;
        std::string primary;
    };
    const Case cases[] = {
        {"only virtual adapters: unfiltered, first by name",
         {itf("vmnet8", {"192.168.80.1"}), itf("hyper-v switch", {"172.20.0.1"})},
         "172.20.0.1|192.168.80.1", "172.20.0.1"},
        {"link-local wired and normal wifi",
         {itf("eth0", {"169.254.3.4"}), itf("wlan0", {"192.168.1.20"})},
         "192.168.1.20|169.254.3.4", "192.168.1.20"},
        {"two physical adapters: the one whose name sorts first, its first entry",
         {itf("wlan0", {"192.168.1.20"}), itf("eth1", {"10.1.0.7", "10.1.0.8"})},
         "10.1.0.7|192.168.1.20|10.1.0.8", "10.1.0.7"},
        {"loopback, down and virtual interfaces",
         {itf("lo", {"127.0.0.1"}, true, true), itf("eth0", {"10.0.0.9"}, false), itf("docker0", {"172.17.0.1"}),
          itf("enp1s0", {"10.2.0.4", "127.0.1.1"})},
         "10.2.0.4", "10.2.0.4"},
        {"nothing but loopback", {itf("lo", {"127.0.0.1"}, true, true)}, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serverText(ServerConfig::lanIpv4List(c.interfaces)), c.list) << c.what;
        EXPECT_EQ(serverText(ServerConfig::primaryLanIpv4(c.interfaces)), c.primary) << c.what;
    }
}

TEST(ServerConfigAddresses, WarnsWhenAllAddressesAreVirtualOrNoneExists) {
    testing::internal::CaptureStderr();
    ServerConfig::lanIpv4List({itf("vmnet1", {"192.168.10.1"})});
    ServerConfig::primaryLanIpv4({});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("server_config: every IPv4 sits on a virtual interface, falling back to unfiltered list"),
              std::string::npos) << log;
    EXPECT_NE(log.find("server_config: no usable IPv4 found"), std::string::npos) << log;
}

} // namespace

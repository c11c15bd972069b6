// The relay port in tests: every test gives its relays a free port of their own through the relay
// port setting (CV_WPS_RELAY_PORT, which the relay program launched through the protocol
// inherits), and a data root of its own with the simulated suite installed, so that the launch
// protocol starts the relay program there and the by-name kills reach only its own relays.
#pragma once

#include "op/wpssdk/plugin_xml_utils.h"
#include "op/wpssdk/sys_utils.h"
#include "tests/op/wpssdk/sdk_test_support.h"
#include "tools/office-host-sim/host_install.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace cv_wpssdk_test {

inline bool waitUntil(const std::function<bool()>& pred, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// The socket inode of a listener on the loopback or any address at port, 0 when none is listed.
inline unsigned long listenerInode(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout;
        unsigned long inode = 0;
        s >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        const size_t colon = local.find(':');
        if (colon == std::string::npos || state != "0A") continue;
        if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) return inode;
    }
    return 0;
}

// "<pid> (<name>)" of the process listening on the port, as far as this user can see it; empty
// when nothing listens.
inline std::string portHolder(int port) {
    const unsigned long inode = listenerInode(port);
    if (inode == 0) return std::string();
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    DIR* proc = ::opendir("/proc");
    std::string found;
    for (dirent* e = proc ? ::readdir(proc) : nullptr; e && found.empty(); e = ::readdir(proc)) {
        const std::string pid = e->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string fdDir = "/proc/" + pid + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        for (dirent* f = fds ? ::readdir(fds) : nullptr; f; f = ::readdir(fds)) {
            char target[256];
            const ssize_t n = ::readlink((fdDir + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            if (want == target) {
                std::string comm = cv_test::readFile("/proc/" + pid + "/comm");
                while (!comm.empty() && comm.back() == '\n') comm.pop_back();
                found = pid + " (" + comm + ")";
                break;
            }
        }
        if (fds) ::closedir(fds);
    }
    if (proc) ::closedir(proc);
    return found.empty() ? "a process of another user (socket inode " + std::to_string(inode) + ")" : found;
}

// The relay's protocol entry in the simulated registry: the program and its options, "%1" last.
inline void setRelayProtocol(const std::string& commandLine) {
    std::string err;
    ASSERT_TRUE(cv_office_host_sim::setRegistryString("HKEY_CLASSES_ROOT", "ksoWPSCloudSvr\\shell\\open\\command", "",
                                                      commandLine, &err))
        << err;
}

// A test with the suite installed in its own data root and a relay port of its own; the relays
// it launched are ended afterwards.
class RelayPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        cv_office_host_sim::InstallOptions opt;
        opt.installRoot = root_.file("Kingsoft Office");
        opt.hostProgram = binProgram("cv_office_host");
        opt.relayProgram = binProgram("wpscloudsvr.exe");
        std::string err;
        ASSERT_TRUE(cv_office_host_sim::installOfficeHost(opt, &err)) << err;
        ASSERT_TRUE(cv_wpssdk::PluginXmlUtils::createPublishXml("DorIvuvuro", "http://127.0.0.1:29295/addin/"));
        started_ = true;
        log_.mark();
    }
    void TearDown() override {
        if (!started_) return;
        cv_wpssdk::killProcess("wpscloudsvr");
        EXPECT_TRUE(waitUntil([] { return !cv_wpssdk::isPortOpen("127.0.0.1", relayPort(), 100); }, 10000));
    }
    std::string relayProgram() const { return root_.file("Kingsoft Office") + "/office6/wpscloudsvr.exe"; }
    // The relay program with these options behind the protocol.
    void relayWith(const std::string& options) {
        setRelayProtocol("\"" + relayProgram() + "\" " + options + (options.empty() ? "" : " ") + "\"%1\"");
    }

    OwnRelayPort relayPort_;
    SdkLog log_;
    OwnDataRoot root_;
    bool started_ = false;
};

} // namespace cv_wpssdk_test

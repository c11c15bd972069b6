// The simulated office suite's programs: the relay program, the install step and the relay's
// start through its launch protocol, as the add-in SDK starts and ends it. Every test runs under
// a data root, roaming folder and install root of its own; no test uses the relay's own port.
#include "tools/office-host-sim/host_install.h"

#include "common/child_process.h"
#include "op/wpssdk/plugin_xml_utils.h"
#include "op/wpssdk/sys_utils.h"
#include "tests/support/test_support.h"
#include "tests/tools/office-host-sim/relay_test_client.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <thread>

using namespace relay_test;
using cv_common::ChildProcess;

namespace {

std::string bin(const std::string& name) { return cv_test::binaryDir() + "/bin/" + name; }

bool waitPort(int port, bool open, int timeoutMs) {
    for (int waited = 0; waited <= timeoutMs; waited += 20) {
        if (cv_wpssdk::isPortOpen("127.0.0.1", port, 100) == open) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class OfficeHostPrograms : public ::testing::Test {
protected:
    OfficeHostPrograms()
        : dir_("cvofficehost"),
          local_("LOCALAPPDATA", dir_.file("local")),
          roaming_("APPDATA", dir_.file("roaming")),
          xdgData_("XDG_DATA_HOME", std::nullopt),
          xdgConfig_("XDG_CONFIG_HOME", std::nullopt) {}
    void SetUp() override {
        for (const char* p : {"wpscloudsvr.exe", "cv_office_host", "cv_office_host_install"})
            ASSERT_TRUE(cv_test::fileExists(bin(p))) << p;
    }
    cv_test::TempDir dir_;
    cv_test::ScopedEnv local_, roaming_, xdgData_, xdgConfig_;
};

} // namespace

TEST_F(OfficeHostPrograms, TheRelayProgramServesItsPortAndEndsByName) {
    const int port = cv_test::freeLoopbackPort();
    ChildProcess relay;
    ASSERT_TRUE(relay.spawn(bin("wpscloudsvr.exe"), {"--port", std::to_string(port), "ksoWPSCloudSvr://start=RelayHttpServer"},
                            "", dir_.file("relay.err")));
    ASSERT_TRUE(waitPort(port, true, cv_test::kHangGuardMs)) << cv_test::readFile(dir_.file("relay.err"));
    EXPECT_EQ(post(port, "/version", "", "application/x-www-form-urlencoded").body, "1.0.3\r\n");

    // A second relay cannot take the port.
    ChildProcess second;
    ASSERT_TRUE(second.spawn(bin("wpscloudsvr.exe"), {"--port", std::to_string(port)}, "", dir_.file("second.err")));
    int code = -1;
    ASSERT_TRUE(second.wait(5000, &code));
    EXPECT_EQ(code, 1);

    EXPECT_TRUE(cv_wpssdk::killProcess("wpscloudsvr"));
    ASSERT_TRUE(relay.wait(3000, &code));
    EXPECT_EQ(code, 128 + SIGKILL);
    EXPECT_TRUE(waitPort(port, false, cv_test::kHangGuardMs));
    EXPECT_FALSE(cv_wpssdk::killProcess("wpscloudsvr"));
    const std::string err = cv_test::readFile(dir_.file("relay.err"));
    EXPECT_NE(err.find("[wpscloudsvr] listening on http://127.0.0.1:" + std::to_string(port) +
                       " (launch: ksoWPSCloudSvr://start=RelayHttpServer, add-ins: " + dir_.file("roaming") +
                       "/kingsoft/wps/jsaddons)"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[wpscloudsvr] POST /version -> 200"), std::string::npos) << err;
    EXPECT_NE(cv_test::readFile(dir_.file("second.err")).find("cannot start"), std::string::npos);
}

TEST_F(OfficeHostPrograms, TheRelayProgramStopsOnSigtermAndRefusesBadArguments) {
    const int port = cv_test::freeLoopbackPort();
    ChildProcess relay;
    ASSERT_TRUE(relay.spawn(bin("wpscloudsvr.exe"), {"--port", std::to_string(port), "--version-text", "1.0.2"}, "",
                            dir_.file("relay.err")));
    ASSERT_TRUE(waitPort(port, true, cv_test::kHangGuardMs));
    EXPECT_EQ(post(port, "/version", "").body, "1.0.2");
    ::kill(static_cast<pid_t>(relay.pid()), SIGTERM);
    int code = -1;
    ASSERT_TRUE(relay.wait(5000, &code));
    EXPECT_EQ(code, 0);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--port"}, {"--port", "x"}, {"--port", "70000"}, {"--bogus"}}) {
        ChildProcess bad;
        ASSERT_TRUE(bad.spawn(bin("wpscloudsvr.exe"), args, "/dev/null", "/dev/null"));
        ASSERT_TRUE(bad.wait(5000, &code));
        EXPECT_EQ(code, 2);
    }
}

TEST_F(OfficeHostPrograms, TheInstalledSuiteIsFoundAndItsRelayStartsThroughTheProtocol) {
    const int port = cv_test::freeLoopbackPort();
    // An install root whose path has spaces and ";".
    const std::string root = dir_.file("Program Files; x86/Kingsoft Office");
    cv_office_host_sim::InstallOptions opt;
    opt.installRoot = root;
    opt.version = "12.1.0.18276";
    opt.recordVersion = false;
    opt.relayPort = port;
    opt.hostProgram = bin("cv_office_host");
    opt.relayProgram = bin("wpscloudsvr.exe");
    std::string err;
    ASSERT_TRUE(cv_office_host_sim::installOfficeHost(opt, &err)) << err;
    for (const char* f : {"wps.exe", "et.exe", "wpp.exe", "wpscloudsvr.exe", "wps.exe.version"})
        EXPECT_TRUE(cv_test::fileExists(root + "/office6/" + f)) << f;
    EXPECT_EQ(cv_wpssdk::detectWpsInstall(),
              (json{{"code", "0"}, {"data", {{"path", root}, {"version", "12.1.0.18276"}}}, {"msg", "success"}}));
    EXPECT_EQ(cv_wpssdk::readRegistryValue("HKEY_CLASSES_ROOT\\ksoWPSCloudSvr\\shell\\open\\command", ""),
              "\"" + root + "/office6/wpscloudsvr.exe\" --port " + std::to_string(port) + " \"%1\"");

    // The add-in is registered, the relay launched as the SDK launches it.
    ASSERT_TRUE(cv_wpssdk::PluginXmlUtils::createPublishXml("DorIvuvuro", "http://127.0.0.1:29295/addin/"));
    ASSERT_TRUE(cv_wpssdk::execDetached("cmd.exe /c start ksoWPSCloudSvr://start=RelayHttpServer"));
    ASSERT_TRUE(waitPort(port, true, cv_test::kHangGuardMs));
    EXPECT_EQ(post(port, "/transfer/runParams", runParamsBody("wps", "DorIvuvuro", "EditAnswer", {{"f", 1}})).parsed["code"],
              "0");
    EXPECT_EQ(poll(port, "DorIvuvuro", "wps").parsed["data"]["action"], "OpenFileFinished");

    EXPECT_FALSE(cv_wpssdk::killProcessExact("wps"));  // the relay is not the host
    EXPECT_TRUE(cv_wpssdk::killProcess("wpscloudsvr"));
    EXPECT_TRUE(waitPort(port, false, cv_test::kHangGuardMs));
}

TEST_F(OfficeHostPrograms, TheInstallProgramWritesTheRecordIntoTheMachineHive) {
    const std::string root = dir_.file("wps");
    ChildProcess install;
    ASSERT_TRUE(install.spawn(bin("cv_office_host_install"),
                              {"--root", root, "--hive", "HKEY_LOCAL_MACHINE", "--version", "11.1.0.1"},
                              dir_.file("install.out"), dir_.file("install.out")));
    int code = -1;
    ASSERT_TRUE(install.wait(10000, &code));
    ASSERT_EQ(code, 0) << cv_test::readFile(dir_.file("install.out"));
    const std::string hive = cv_test::readFile(dir_.file("local/cv_registry/HKEY_LOCAL_MACHINE.ini"));
    EXPECT_EQ(hive, "[SOFTWARE\\Kingsoft\\Office\\6.0\\Common]\n\"InstallRoot\"=\"" + root +
                        "\"\n\"Version\"=\"11.1.0.1\"\n");
    EXPECT_EQ(cv_test::readFile(dir_.file("local/cv_registry/HKEY_CLASSES_ROOT.ini")),
              "[ksoWPSCloudSvr\\shell\\open\\command]\n@=\"\\\"" + root + "/office6/wpscloudsvr.exe\\\" \\\"%1\\\"\"\n");
    EXPECT_EQ(cv_test::readFile(root + "/office6/wps.exe.version"), "11.1.0.1\n");

    // Installing again replaces the values in place.
    ChildProcess again;
    ASSERT_TRUE(again.spawn(bin("cv_office_host_install"), {"--root", root, "--hive", "HKEY_LOCAL_MACHINE", "--version", "11.2"},
                            "/dev/null", "/dev/null"));
    ASSERT_TRUE(again.wait(10000, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(cv_test::readFile(dir_.file("local/cv_registry/HKEY_LOCAL_MACHINE.ini")),
              "[SOFTWARE\\Kingsoft\\Office\\6.0\\Common]\n\"InstallRoot\"=\"" + root + "\"\n\"Version\"=\"11.2\"\n");
    EXPECT_EQ(cv_wpssdk::detectWpsInstall()["data"]["version"], "11.2");

    ChildProcess bad;
    ASSERT_TRUE(bad.spawn(bin("cv_office_host_install"), {"--hive", "HKEY_USERS"}, "/dev/null", "/dev/null"));
    ASSERT_TRUE(bad.wait(10000, &code));
    EXPECT_EQ(code, 2);
}

// Ending the office processes and listing what still runs: placeholder programs under the
// test's own data root, and a fixture process table.
#include "op/driver/wps_driver.h"
#include "tests/op/wpsdriver/wps_driver_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

using cv_op::WpsDriver;
using wpsdriver_test::DriverLog;
using wpsdriver_test::OwnRoot;

namespace {

// One process of a fixture /proc: its stat, status, comm and environment.
void fixtureProcess(const cv_test::TempDir& proc, long pid, const std::string& name, const std::string& dataRoot,
                    long uid, char state = 'S') {
    const std::string dir = proc.file(std::to_string(pid));
    cv_test::writeFile(dir + "/stat", std::to_string(pid) + " (" + name + ") " + state + " 1 1 1");
    cv_test::writeFile(dir + "/status", "Name:\t" + name + "\nUid:\t" + std::to_string(uid) + "\t0\t0\t0\n");
    cv_test::writeFile(dir + "/comm", name + "\n");
    cv_test::writeFile(dir + "/environ", std::string("HOME=/root") + '\0' + "LOCALAPPDATA=" + dataRoot + '\0');
}

} // namespace

TEST(WpsProcessList, TheReportListsOwnOfficeProcessesInProcessIdOrder) {
    OwnRoot root;
    cv_test::TempDir proc("cvwpsproc");
    const long me = static_cast<long>(::getuid());
    fixtureProcess(proc, 30, "WPSCloudSvr.exe", root.local(), me);
    fixtureProcess(proc, 12, "wps.exe", root.local(), me);
    fixtureProcess(proc, 10, "wps.exe", root.local(), me);
    fixtureProcess(proc, 14, "wpsoffice.exe", root.local(), me);   // ended by the recycling, never reported
    fixtureProcess(proc, 15, "ET.EXE", root.local(), me);
    fixtureProcess(proc, 16, "wpp.exe", root.local(), me, 'Z');    // ended, not collected yet
    fixtureProcess(proc, 17, "wpp.exe", "/other/root", me);        // another data root
    fixtureProcess(proc, 18, "wpp.exe", root.local(), me + 1);     // another user
    fixtureProcess(proc, 19, "wps.exe.old", root.local(), me);
    cv_test::writeFile(proc.file("self/stat"), "1 (x) S 0");
    EXPECT_EQ(WpsDriver::findWpsProcesses(proc.path()), "wps.exe(10),wps.exe(12),ET.EXE(15),WPSCloudSvr.exe(30)");

    cv_test::TempDir empty("cvwpsproc0");
    EXPECT_EQ(WpsDriver::findWpsProcesses(empty.path()), "none");
    EXPECT_EQ(WpsDriver::findWpsProcesses(proc.file("missing")), "unavailable");
}

TEST(WpsRecycling, OfficeProcessesEndWhileTheCloudServiceRunsOn) {
    ASSERT_TRUE(cv_test::fileExists(wpsdriver_test::binProgram("cv_office_host")));
    DriverLog log;
    OwnRoot root;
    log.mark();
    WpsDriver::recycleWpsProcesses("before deploying addin");
    EXPECT_TRUE(log.has("wps driver: recycled WPS Office processes ( before deploying addin ) "));
    EXPECT_TRUE(log.has("[wps_filelock] recycle done why= before deploying addin  procs= none "));

    const std::string bin = root.file("office6");
    auto wps = wpsdriver_test::startPlaceholder(bin, "wps.exe");
    auto et = wpsdriver_test::startPlaceholder(bin, "et.exe");
    auto wpp = wpsdriver_test::startPlaceholder(bin, "wpp.exe");
    auto office = wpsdriver_test::startPlaceholder(bin, "wpsoffice.exe");
    auto cloud = wpsdriver_test::startPlaceholder(bin, "wpscloudsvr.exe");
    log.mark();
    WpsDriver::recycleWpsProcesses("environment reset");
    for (auto* c : {wps.get(), et.get(), wpp.get(), office.get()}) {
        int code = -1;
        EXPECT_TRUE(c->wait(3000, &code));
        EXPECT_EQ(code, 128 + SIGKILL);
    }
    EXPECT_TRUE(wpsdriver_test::running(*cloud));
    EXPECT_TRUE(log.has("[wps_filelock] recycle done why= environment reset  procs= wpscloudsvr.exe(" +
                        std::to_string(cloud->pid()) + ") "))
        << log.text();
    cloud->terminateTree();
    cloud->wait(3000);
}

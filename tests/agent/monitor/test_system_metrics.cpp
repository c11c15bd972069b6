// The machine's facts over fixture /proc files and a machine source of the test's own, and the
// sample cache under a test clock.
#include "agent/monitor/system_metrics.h"

#include "common/cv_hardware.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <atomic>
#include <filesystem>
#include <thread>

using namespace cv_agent;
namespace pf = cv_common::platform;

namespace {

const std::string kData = CV_TEST_DATA_DIR;

struct FakeMachine : pf::IMachineInfo {
    std::vector<pf::VolumeInfo> volumes;
    std::string hostName() override { return "lab-pc-07"; }
    pf::OsRelease osRelease() override { return {"Debian GNU/Linux", "12", ""}; }
    std::string machineArch() override { return "x86_64"; }
    std::string cpuName() override { return "Test CPU @ 3.00GHz"; }
    bool memory(uint64_t*, uint64_t*) override { return false; }
    std::vector<pf::VolumeInfo> fixedVolumes() override { return volumes; }
    std::string diskSerial(std::string*) override { return ""; }
    std::string machineId() override { return "0123456789abcdef0123456789abcdef"; }
    std::vector<pf::NetAdapter> adapters(bool*) override { return {}; }
};

struct Metrics : ::testing::Test {
    cv_test::TempDir proc{"cvproc"};
    std::shared_ptr<FakeMachine> machine = std::make_shared<FakeMachine>();
    std::shared_ptr<pf::IMachineInfo> previous;
    cv_test::ScopedEnv noDisplay{"DISPLAY", std::nullopt};
    std::atomic<int64_t> nowMs{1000000};

    void SetUp() override {
        previous = cv_common::CvHardware::useSource(machine);
        use("proc-first");
        setSysInfoProcRoot(proc.path());
        setSysInfoClock([this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs.load())); },
                        [this](std::chrono::steady_clock::time_point t) {
                            nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
                        });
    }
    void TearDown() override {
        cv_common::CvHardware::useSource(previous);
        setSysInfoProcRoot("");
        setSysInfoClock(nullptr, nullptr);
        setSystemSampleSource(nullptr);
        setSysInfoInterval(30);
    }
    void use(const std::string& fixture) {
        for (const char* f : {"stat", "meminfo"})
            std::filesystem::copy_file(kData + "/" + fixture + "/" + f, proc.file(f),
                                       std::filesystem::copy_options::overwrite_existing);
    }
};

TEST_F(Metrics, ProcessorLoadOverProcStat) {
    uint64_t total = 0, idle = 0;
    ASSERT_TRUE(readSystemTimes(&total, &idle));
    EXPECT_EQ(total, 10000u) << "user through steal";
    EXPECT_EQ(idle, 8500u) << "idle and iowait";

    const int64_t before = nowMs;
    EXPECT_EQ(cpuUsagePercent(), -1) << "the first reading starts the measurement";
    EXPECT_EQ(nowMs - before, 100) << "after a wait of 100 ms";
    use("proc-later");
    EXPECT_DOUBLE_EQ(cpuUsagePercent(), 50.0);
    EXPECT_EQ(cpuUsagePercent(), -1) << "no time passed";
    use("proc-first");
    EXPECT_EQ(cpuUsagePercent(), -1) << "counters that went back";

    struct Case {
        const char* text;
        bool ok;
        uint64_t total, idle;
    };
    const Case cases[] = {
        {"cpu  1 2 3 4\n", true, 10, 4},
        {"cpu  1 2 3\n", false, 0, 0},
        {"cpu0 1 2 3 4 5 6 7 8\n", false, 0, 0},
        {"intr 5\ncpu  10 0 10 70 10 0 0 0 99 99\n", true, 100, 80},
        {"", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_TRUE(cv_test::writeFile(proc.file("stat"), c.text));
        total = idle = 0;
        EXPECT_EQ(readSystemTimes(&total, &idle), c.ok);
        if (c.ok) {
            EXPECT_EQ(total, c.total);
            EXPECT_EQ(idle, c.idle);
        }
    }
    std::filesystem::remove(proc.file("stat"));
    EXPECT_EQ(cpuUsagePercent(), -1);
}

TEST_F(Metrics, CollectionOverFixtures) {
    // No fixed drive: the root file system's numbers.
    SystemSample s = collectSystemInfo();
    EXPECT_EQ(s.osName, "Debian GNU/Linux 12 x64");
    EXPECT_EQ(s.machineName, "lab-pc-07");
    EXPECT_EQ(s.machineId, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(s.cpuModel, "Test CPU @ 3.00GHz");
    EXPECT_GT(s.cpuCores, 0u);
    EXPECT_EQ(s.cpuPercent, -1);
    EXPECT_EQ(s.memoryTotalKb, 16318232);
    EXPECT_EQ(s.memoryAvailKb, 4079558);
    EXPECT_EQ(s.memoryPercent, 75.0) << "whole percent";
    struct statvfs fs {};
    ASSERT_EQ(::statvfs("/", &fs), 0);
    EXPECT_EQ(s.diskTotalKb, static_cast<int64_t>(static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize / 1024));
    EXPECT_NEAR(static_cast<double>(s.diskAvailKb),
                static_cast<double>(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize / 1024), 1024.0 * 1024);
    EXPECT_EQ(s.screenWidth, 0) << "no display";
    EXPECT_EQ(s.screenHeight, 0);
    EXPECT_TRUE(s.sampledAt.empty());

    // Fixed drives: their whole GiB summed.
    const uint64_t g = 1024ull * 1024 * 1024;
    machine->volumes = {{"/", 100 * g + 5, 40 * g}, {"/home", 50 * g, 10 * g + 7}};
    s = collectSystemInfo();
    EXPECT_EQ(s.diskTotalKb, 150 * 1048576);
    EXPECT_EQ(s.diskAvailKb, 50 * 1048576);
    EXPECT_NEAR(s.diskPercent, 100.0 * 100 / 150, 1e-9);
    EXPECT_EQ(s.cpuPercent, -1) << "the same counters: no time passed";

    // A meminfo without MemAvailable leaves the memory at 0.
    ASSERT_TRUE(cv_test::writeFile(proc.file("meminfo"), "MemTotal: 1000 kB\n"));
    s = collectSystemInfo();
    EXPECT_EQ(s.memoryTotalKb, 0);
    EXPECT_EQ(s.memoryPercent, 0);
}

TEST_F(Metrics, CacheUnderATestClock) {
    std::atomic<int> collections{0};
    setSystemSampleSource([&] {
        SystemSample s;
        s.cpuCores = static_cast<uint32_t>(++collections);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return s;
    });
    const SystemSample first = sampleSystemInfo();
    EXPECT_EQ(first.cpuCores, 1u);
    EXPECT_EQ(first.sampledAt.size(), 19u);
    nowMs += 29999;
    EXPECT_EQ(sampleSystemInfo().cpuCores, 1u) << "within 30 s";
    nowMs += 1;
    EXPECT_EQ(sampleSystemInfo().cpuCores, 2u) << "30 s on";

    // Two callers at once after the interval: one collection, the same sample for both.
    nowMs += 30000;
    SystemSample a, b;
    std::thread ta([&] { a = sampleSystemInfo(); });
    std::thread tb([&] { b = sampleSystemInfo(); });
    ta.join();
    tb.join();
    EXPECT_EQ(collections.load(), 3);
    EXPECT_EQ(a.cpuCores, b.cpuCores);
    EXPECT_EQ(a.sampledAt, b.sampledAt);

    // Interval 0: every call collects. Back to 30 s the last sample stands; a clock that went back
    // collects.
    setSysInfoInterval(0);
    sampleSystemInfo();
    sampleSystemInfo();
    EXPECT_EQ(collections.load(), 5);
    setSysInfoInterval(30);
    sampleSystemInfo();
    EXPECT_EQ(collections.load(), 5);
    nowMs -= 5000;
    sampleSystemInfo();
    EXPECT_EQ(collections.load(), 6);
}

} // namespace

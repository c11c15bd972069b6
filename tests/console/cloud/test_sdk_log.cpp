// The S3 client's file log (CtyunFileLogSystem) and the library's lifetime (AwsSdk): levels, the
// 1023-byte cut, the roll past 5 MiB, a deleted or closed file, one initialisation and one
// shutdown. The lifetime runs in child processes: it is once per process.
#include "console/cloud/aws_sdk.h"
#include "console/cloud/ctyun_file_log_system.h"
#include "console/cloud/s3_log.h"

#include "common/path_cfg.h"
#include "tests/console/cloud/cloud_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

using namespace cloud_test;
using cv_cloud::CtyunFileLogSystem;
using cv_cloud::s3::Logging::LogLevel;

namespace fs = std::filesystem;

namespace {

std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::ostringstream streamOf(const std::string& text) {
    std::ostringstream out;
    out << text;
    return out;
}

// "[INFO] yyyy.MM.dd hh:mm:ss.zzz FileLogger " + message + "\n".
size_t lineBytes(const std::string& level, const std::string& message) {
    return level.size() + 3 + 23 + 1 + std::string("FileLogger").size() + 1 + message.size() + 1;
}

std::vector<std::string> backupsOf(const std::string& path) {
    std::vector<std::string> out;
    const fs::path p(path);
    for (const auto& e : fs::directory_iterator(p.parent_path()))
        if (e.path().filename().string().rfind(p.filename().string() + "_", 0) == 0) out.push_back(e.path().string());
    return out;
}

} // namespace

TEST(SdkLog, LevelsLineFormAndTheCut) {
    cv_test::TempDir dir;
    const std::string path = dir.file("aws_sdk.log");
    CtyunFileLogSystem log("FileLogger", path, LogLevel::Info);
    EXPECT_EQ(log.GetLogLevel(), LogLevel::Info);
    log.Log(LogLevel::Debug, "FileLogger", "dropped %d", 1);
    log.Log(LogLevel::Trace, "FileLogger", "dropped %d", 2);
    log.Log(LogLevel::Warn, "FileLogger", "kept %s %d", "warn", 3);
    const std::string big(2000, 'x');
    log.Log(LogLevel::Error, "FileLogger", "%s", big.c_str());
    const std::ostringstream whole = streamOf(big);
    log.LogStream(LogLevel::Info, "FileLogger", whole);
    log.LogStream(LogLevel::Debug, "FileLogger", streamOf("dropped too"));
    log.Flush();

    const std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), 3u);
    const std::regex form(R"(^\[WARN\] \d{4}\.\d{2}\.\d{2} \d{2}:\d{2}:\d{2}\.\d{3} FileLogger kept warn 3$)");
    EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
    EXPECT_EQ(lines[1].substr(0, 8), "[ERROR] ");
    EXPECT_EQ(lines[1].size(), 8 + 23 + 1 + 10 + 1 + 1023u);   // Log cuts to 1023 bytes
    EXPECT_EQ(lines[2].substr(0, 7), "[INFO] ");
    EXPECT_EQ(lines[2].size(), 7 + 23 + 1 + 10 + 1 + 2000u);   // LogStream writes it whole
}

TEST(SdkLog, RollsOneBytePastFiveMebibytesOnTheThirdWrite) {
    for (const bool over : {false, true}) {
        SCOPED_TRACE(over ? "one byte over" : "exactly 5 MiB");
        cv_test::TempDir dir;
        const std::string path = dir.file("aws_sdk.log");
        // The third write checks the size left by the file and the first two lines.
        const size_t prefill = CtyunFileLogSystem::kMaxFileBytes - 2 * lineBytes("INFO", "m") + (over ? 1 : 0);
        ASSERT_TRUE(cv_test::writeFile(path, std::string(prefill, '.')));
        CtyunFileLogSystem log("FileLogger", path, LogLevel::Info);
        LogCapture cap;
        for (int i = 0; i < 3; ++i) log.LogStream(LogLevel::Info, "FileLogger", streamOf("m"));
        const std::string console = cap.take();
        const std::vector<std::string> backups = backupsOf(path);
        if (!over) {
            EXPECT_TRUE(backups.empty());
            EXPECT_EQ(static_cast<int64_t>(fs::file_size(path)), CtyunFileLogSystem::kMaxFileBytes + int64_t(lineBytes("INFO", "m")));
            continue;
        }
        ASSERT_EQ(backups.size(), 1u);
        // <path>_yyyyMMdd_hhmmss.log, the old name kept whole.
        EXPECT_TRUE(std::regex_match(backups[0], std::regex(".*/aws_sdk\\.log_\\d{8}_\\d{6}\\.log"))) << backups[0];
        EXPECT_EQ(static_cast<int64_t>(fs::file_size(backups[0])), CtyunFileLogSystem::kMaxFileBytes + 1);
        EXPECT_EQ(linesOf(path).size(), 1u);
        EXPECT_NE(console.find("[CtyunFileLogSystem] Roll log file to backup: " + backups[0]), std::string::npos) << console;
    }
}

TEST(SdkLog, ADeletedFileKeepsTheStreamAClosedOneIsReopened) {
    cv_test::TempDir dir;
    {
        const std::string path = dir.file("aws_sdk.log");
        CtyunFileLogSystem log("FileLogger", path, LogLevel::Info);
        log.LogStream(LogLevel::Info, "FileLogger", streamOf("before"));
        ASSERT_TRUE(fs::remove(path));
        LogCapture cap;
        for (int i = 0; i < 6; ++i) log.LogStream(LogLevel::Info, "FileLogger", streamOf("into the open stream"));
        EXPECT_EQ(cap.take(), "");          // nothing to report: the stream is open
        EXPECT_FALSE(fs::exists(path));     // and not replaced by a new file
    }
    {
        // The folder is missing at first: the stream is closed until a check finds it openable.
        const std::string folder = dir.file("later");
        const std::string path = folder + "/aws_sdk.log";
        LogCapture cap;
        CtyunFileLogSystem log("FileLogger", path, LogLevel::Info);
        EXPECT_NE(cap.take().find("Failed to open aws_sdk_log file initially: " + path), std::string::npos);
        LogCapture cap2;
        for (int i = 0; i < 3; ++i) log.LogStream(LogLevel::Info, "FileLogger", streamOf("lost " + std::to_string(i)));
        EXPECT_NE(cap2.take().find("[CtyunFileLogSystem] Failed to reopen log stream: " + path), std::string::npos);
        fs::create_directories(folder);
        LogCapture cap3;
        for (int i = 0; i < 3; ++i) log.LogStream(LogLevel::Info, "FileLogger", streamOf("line " + std::to_string(i)));
        EXPECT_NE(cap3.take().find("[CtyunFileLogSystem] Reopened closed log stream: " + path), std::string::npos);
        const std::vector<std::string> lines = linesOf(path);
        ASSERT_EQ(lines.size(), 1u);   // the check comes before the third line is written
        EXPECT_NE(lines[0].find("FileLogger line 2"), std::string::npos);
    }
}

TEST(SdkLog, LinesFromManyThreadsStayWhole) {
    cv_test::TempDir dir;
    const std::string path = dir.file("aws_sdk.log");
    {
        CtyunFileLogSystem log("FileLogger", path, LogLevel::Info);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&log, t] {
                for (int i = 0; i < 200; ++i) log.Log(LogLevel::Info, "FileLogger", "thread %d line %d", t, i);
            });
        for (auto& th : threads) th.join();
    }
    const std::vector<std::string> lines = linesOf(path);
    ASSERT_EQ(lines.size(), 800u);
    const std::regex form(R"(^\[INFO\] \S+ \S+ FileLogger thread \d line \d+$)");
    for (const std::string& l : lines) ASSERT_TRUE(std::regex_match(l, form)) << l;
}

// ---- the library's lifetime, each case in a fresh process ------------------------------------

class AwsSdkLifetime : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

namespace {

// In the child: a data root of its own, the console's log on stderr captured.
std::string childRoot() {
    static cv_test::TempDir root("cvsdk");
    setenv("LOCALAPPDATA", root.path().c_str(), 1);
    cv_common::PathCfg::instance().init("corvelware", "cv_mivo");
    return cv_common::PathCfg::instance().appRoot();
}

[[noreturn]] void initTwiceFromTwoThreadsAndShutDownTwice() {
    const std::string appRoot = childRoot();
    testing::internal::CaptureStderr();
    std::thread a([] { cv_cloud::AwsSdk::initOnce(); });
    std::thread b([] { cv_cloud::AwsSdk::initOnce(); });
    a.join();
    b.join();
    cv_cloud::AwsSdk::initOnce();
    const std::string logPath = appRoot + "/logs/ctyun/aws_sdk.log";
    cv_cloud::s3::Logging::logStream(LogLevel::Info, "FileLogger", "while initialised");
    cv_cloud::s3::Logging::logStream(LogLevel::Debug, "FileLogger", "below the level");
    cv_cloud::AwsSdk::shutdown();
    cv_cloud::AwsSdk::shutdown();
    cv_cloud::s3::Logging::logStream(LogLevel::Warn, "FileLogger", "after shutdown");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string file = cv_test::readFile(logPath);
    int failures = 0;
    if (countOf(err, "[AwsSdk] initialized, log: " + logPath) != 1) failures |= 1;
    if (countOf(err, "[AwsSdk] shutdown") != 1) failures |= 2;
    if (file.find("FileLogger while initialised") == std::string::npos) failures |= 4;
    if (file.find("below the level") != std::string::npos || file.find("after shutdown") != std::string::npos)
        failures |= 8;
    if (cv_cloud::AwsSdk::logFilePath().toStdString() != logPath) failures |= 16;
    std::fprintf(stderr, "%s", err.c_str());
    std::exit(failures);
}

[[noreturn]] void shutdownWithoutInit() {
    childRoot();
    testing::internal::CaptureStderr();
    cv_cloud::AwsSdk::shutdown();
    const std::string err = testing::internal::GetCapturedStderr();
    std::exit(err.find("[AwsSdk]") == std::string::npos ? 0 : 1);
}

} // namespace

TEST_F(AwsSdkLifetime, OneInitialisationFromTwoThreadsAndOneShutdown) {
    EXPECT_EXIT(initTwiceFromTwoThreadsAndShutDownTwice(), testing::ExitedWithCode(0), "");
}

TEST_F(AwsSdkLifetime, ShutdownWithoutInitialisationDoesNothing) {
    EXPECT_EXIT(shutdownWithoutInit(), testing::ExitedWithCode(0), "");
}

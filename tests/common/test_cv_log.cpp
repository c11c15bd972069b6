#include "common/cv_log.h"

#include "common/cv_file.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <thread>
#include <sstream>
#include <vector>

using cv_common::CvLog;
using cv_common::CvLogStream;

namespace {

std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(cv_test::readFile(path));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

const std::regex kSysLine(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(debug|info|warning|error|critical)\] \[\d+\] (.*)$)");
const std::regex kDataLine(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[\d+\] (.*)$)");

// Level name and text of every system-log line; fails on a line that does not match the pattern.
std::vector<std::pair<std::string, std::string>> sysEntries(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& l : lines(path)) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(l, m, kSysLine)) << l;
        if (m.size() == 3) out.emplace_back(m[1], m[2]);
    }
    return out;
}

std::vector<std::string> dataTexts(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& l : lines(path)) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(l, m, kDataLine)) << l;
        if (m.size() == 2) out.push_back(m[1]);
    }
    return out;
}

class CvLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        CvLog::instance().shutdown();
        tmpEnv_.emplace("TMPDIR", tmp_.path());
    }
    void TearDown() override { CvLog::instance().shutdown(); }
    bool initAt(const std::string& logDir, const std::string& dataDir = "", int maxTypes = 10) {
        return CvLog::instance().init(logDir, "mivo_system.log", dataDir, 5, 5, 10, 20, maxTypes);
    }
    cv_test::TempDir tmp_{"cvlog"};
    std::optional<cv_test::ScopedEnv> tmpEnv_;
};

} // namespace

TEST_F(CvLogTest, BeforeInitLinesGoToStderrAndCriticalToTheCrashFile) {
    testing::internal::CaptureStderr();
    CVLOG_INFO << "hello";
    CVLOG_WARN << "careful" << 3;
    CVLOG_DATA("stats") << "row";
    CVLOG_CRITICAL << "boom";
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[INFO] hello \n[WARN] careful 3 \n[DATA] row \n[CRITICAL] boom \n");

    const std::string crash = tmp_.file("cv_crash_" + std::to_string(getpid()) + ".log");
    const auto crashLines = lines(crash);
    ASSERT_EQ(crashLines.size(), 1u);
    EXPECT_TRUE(std::regex_match(crashLines[0],
                                 std::regex(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[CRITICAL\] \(uninitialized\) boom $)")))
        << crashLines[0];
}

TEST_F(CvLogTest, IllegalParametersAreRefused) {
    const int bad[][5] = {{0, 5, 10, 20, 10}, {5, 0, 10, 20, 10}, {5, 5, 0, 20, 10}, {5, 5, 10, -1, 10}, {5, 5, 10, 20, 0}};
    for (const auto& b : bad) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(CvLog::instance().init(tmp_.file("logs"), "mivo_system.log", "", b[0], b[1], b[2], b[3], b[4]));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[CvLog] ERROR: init() called with illegal param values (all must be >= 1)\n");
    }
    EXPECT_FALSE(CvLog::instance().isInitialized());
    testing::internal::CaptureStderr();
    CVLOG_INFO << "still here";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[INFO] still here \n");
}

TEST_F(CvLogTest, SystemLogPatternLevelsAndShutdown) {
    const std::string dir = tmp_.file("app/logs");
    ASSERT_TRUE(initAt(dir));
    EXPECT_TRUE(CvLog::instance().isInitialized());
    CVLOG_DEBUG << "d";
    CVLOG_INFO << "a" << 5 << "b";
    CVLOG_WARN << "w" << -7 << 8u << 9ul << 10ll;
    CVLOG_ERROR << std::string("e");
    CVLOG_CRITICAL << "c";
    CvLogStream(CvLog::instance(), 1) << "";                   // a lone empty item is still a space
    { CvLogStream empty(CvLog::instance(), 1); }               // nothing streamed: nothing written
    { CvLogStream noLogger(nullptr, 1); noLogger << "lost"; }  // no logger: nothing written
    CvLogStream(CvLog::instance(), 9) << "unknown level";      // nothing written
    CvLog::instance().shutdown();

    const std::vector<std::pair<std::string, std::string>> want = {
        {"info", "=== Log system init ==="}, {"debug", "d "}, {"info", "a 5 b "}, {"warning", "w -7 8 9 10 "},
        {"error", "e "}, {"critical", "c "}, {"info", " "},
    };
    EXPECT_EQ(sysEntries(dir + "/mivo_system.log"), want);

    testing::internal::CaptureStderr();
    CVLOG_INFO << "after";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[INFO] after \n");
}

TEST_F(CvLogTest, InfoAndAboveReachTheFileAtOnce) {
    ASSERT_TRUE(initAt(tmp_.file("logs")));
    CVLOG_INFO << "visible now";
    const auto e = sysEntries(tmp_.file("logs/mivo_system.log"));
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].second, "visible now ");
}

// Deferred jobs run in order on the log's thread, never on the caller's; flush() and shutdown()
// run what was given before them; a full queue drops jobs and says so once; before init() a job
// runs at once.
TEST_F(CvLogTest, DeferredJobsRunInOrderOffTheCallersThread) {
    bool ranInline = false;
    CvLog::instance().defer([&] { ranInline = true; });
    EXPECT_TRUE(ranInline) << "before init a job runs at once";

    ASSERT_TRUE(initAt(tmp_.file("logs")));
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> onCaller{false};
    for (int i = 0; i < 50; ++i)
        CvLog::instance().defer([i, caller, &onCaller] {
            if (std::this_thread::get_id() == caller) onCaller = true;
            CVLOG_INFO << "job" << i;
        });
    CvLog::instance().flush();
    auto e = sysEntries(tmp_.file("logs/mivo_system.log"));
    ASSERT_EQ(e.size(), 51u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(e[1 + i].second, "job " + std::to_string(i) + " ");
    EXPECT_FALSE(onCaller);

    // A job that blocks holds up only the log's thread; the queue fills and the rest is counted.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> blocking;
    CvLog::instance().defer([released, &blocking] {
        blocking.set_value();
        released.wait();
    });
    blocking.get_future().wait();
    const auto before = std::chrono::steady_clock::now();
    int refused = 0;
    for (int i = 0; i < 8192 + 10; ++i)
        if (!CvLog::instance().defer([i] { if (i == 0) CVLOG_INFO << "first queued"; })) ++refused;
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30)) << "defer never waits";
    EXPECT_EQ(refused, 10) << "a dropped job is told to its caller";
    release.set_value();
    CvLog::instance().shutdown();
    e = sysEntries(tmp_.file("logs/mivo_system.log"));
    ASSERT_GE(e.size(), 53u);
    EXPECT_EQ(e[51], std::make_pair(std::string("warning"),
                                    std::string("[CvLog] 10 deferred log lines dropped (queue full)")));
    EXPECT_EQ(e[52].second, "first queued ");
}

TEST_F(CvLogTest, ReinitStartsAgainCleanly) {
    ASSERT_TRUE(initAt(tmp_.file("one")));
    ASSERT_TRUE(initAt(tmp_.file("two")));
    CVLOG_INFO << "second";
    CVLOG_DATA("t") << "x";
    ASSERT_TRUE(initAt(tmp_.file("two")));
    CVLOG_DATA("t") << "y";
    CvLog::instance().shutdown();
    EXPECT_EQ(sysEntries(tmp_.file("one/mivo_system.log")).size(), 1u);
    EXPECT_EQ(sysEntries(tmp_.file("two/mivo_system.log")).size(), 3u);
    EXPECT_EQ(dataTexts(tmp_.file("two/data_t.txt")), (std::vector<std::string>{"x ", "y "}));
}

TEST_F(CvLogTest, UnopenableSystemFileFallsBack) {
    const std::string dir = tmp_.file("logs");
    ASSERT_TRUE(cv_common::CvFile::mkdirs(dir + "/mivo_system.log"));  // a folder stands in its place
    ASSERT_TRUE(initAt(dir));
    CVLOG_INFO << "to the fallback";
    CvLog::instance().shutdown();
    const auto e = sysEntries(dir + "/system_fallback.log");
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].second, "to the fallback ");
    // Appended, never truncated.
    ASSERT_TRUE(initAt(dir));
    CvLog::instance().shutdown();
    EXPECT_EQ(sysEntries(dir + "/system_fallback.log").size(), 3u);
}

TEST_F(CvLogTest, FolderFallbacks) {
    ASSERT_TRUE(cv_test::writeFile(tmp_.file("afile"), "x"));
    const std::string bad = tmp_.file("afile/logs");  // cannot be created: a file is in the way
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);

    // The current folder + "/logs".
    ASSERT_TRUE(cv_common::CvFile::mkdirs(tmp_.file("work")));
    ASSERT_EQ(chdir(tmp_.file("work").c_str()), 0);
    ASSERT_TRUE(initAt(bad));
    EXPECT_EQ(CvLog::instance().logDir(), tmp_.file("work/logs"));
    EXPECT_EQ(CvLog::instance().dataDir(), tmp_.file("work/logs"));
    CvLog::instance().shutdown();
    EXPECT_TRUE(cv_test::fileExists(tmp_.file("work/logs/mivo_system.log")));

    // The current folder is gone: the temporary folder + "/cv_logs".
    ASSERT_TRUE(cv_common::CvFile::mkdirs(tmp_.file("gone")));
    ASSERT_EQ(chdir(tmp_.file("gone").c_str()), 0);
    ASSERT_EQ(rmdir(tmp_.file("gone").c_str()), 0);
    ASSERT_TRUE(initAt(bad, bad));
    EXPECT_EQ(CvLog::instance().logDir(), tmp_.file("cv_logs"));
    EXPECT_EQ(CvLog::instance().dataDir(), tmp_.file("cv_logs"));
    CvLog::instance().shutdown();
    EXPECT_TRUE(cv_test::fileExists(tmp_.file("cv_logs/mivo_system.log")));
    ASSERT_EQ(chdir(old), 0);
}

TEST_F(CvLogTest, DataLogsPerTypeWithALimit) {
    const std::string dir = tmp_.file("logs");
    ASSERT_TRUE(initAt(dir, dir + "/data", 3));
    CVLOG_DATA("httpserver") << "[HttpServer] listening" << 8080;
    CvLog::instance().data("plain", "");
    CVLOG_DATA("stats") << "one";
    CVLOG_DATA("fourth") << "dropped";  // the fourth type: over the limit
    CVLOG_DATA("httpserver") << "again";
    CVLOG_ERROR << "ordinary";
    CvLog::instance().shutdown();

    EXPECT_EQ(dataTexts(dir + "/data/data_httpserver.txt"),
              (std::vector<std::string>{"[HttpServer] listening 8080 ", "again "}));
    EXPECT_EQ(dataTexts(dir + "/data/data_default.txt"), (std::vector<std::string>{"plain"}));
    EXPECT_EQ(dataTexts(dir + "/data/data_stats.txt"), (std::vector<std::string>{"one "}));
    EXPECT_FALSE(cv_test::fileExists(dir + "/data/data_fourth.txt"));
    // Data lines stay out of the system log.
    const auto e = sysEntries(dir + "/mivo_system.log");
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].second, "ordinary ");
}

TEST_F(CvLogTest, DataLoggerThatCannotBeMadeIsReported) {
    const std::string dir = tmp_.file("logs");
    ASSERT_TRUE(initAt(dir));
    ASSERT_TRUE(cv_common::CvFile::mkdirs(dir + "/data_blocked.txt"));
    testing::internal::CaptureStderr();
    CVLOG_DATA("blocked") << "x";
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[CvLog] ERROR: failed to create data logger for type 'blocked'\n");
    // Once the way is clear, the type logs.
    ASSERT_TRUE(cv_common::CvFile::remove(dir + "/data_blocked.txt"));
    CVLOG_DATA("blocked") << "y";
    CvLog::instance().shutdown();
    EXPECT_EQ(dataTexts(dir + "/data_blocked.txt"), (std::vector<std::string>{"y "}));
}

TEST_F(CvLogTest, SystemLogRotatesBySize) {
    const std::string dir = tmp_.file("logs");
    ASSERT_TRUE(CvLog::instance().init(dir, "mivo_system.log", "", 1, 2, 10, 20, 10));
    const std::string payload(1000, 'x');
    for (int i = 0; i < 3200; ++i) CVLOG_DEBUG << payload;
    CvLog::instance().shutdown();
    for (const char* f : {"mivo_system.log", "mivo_system.1.log", "mivo_system.2.log"}) {
        ASSERT_TRUE(cv_test::fileExists(dir + "/" + f)) << f;
        EXPECT_LE(cv_common::CvFile::fileSize(dir + "/" + f), 1048576) << f;
    }
    EXPECT_FALSE(cv_test::fileExists(dir + "/mivo_system.3.log"));
    EXPECT_GT(cv_common::CvFile::fileSize(dir + "/mivo_system.2.log"), 1000000);
}

// The data logs rotate at the size and file count given to init().
TEST_F(CvLogTest, DataLogsRotateBySize) {
    const std::string dir = tmp_.file("logs");
    ASSERT_TRUE(CvLog::instance().init(dir, "mivo_system.log", dir + "/data", 1, 2, 1, 2, 10));
    const std::string payload(1000, 'd');
    for (int i = 0; i < 3200; ++i) CVLOG_DATA("student") << payload;
    CvLog::instance().shutdown();
    for (const char* f : {"data_student.txt", "data_student.1.txt", "data_student.2.txt"}) {
        ASSERT_TRUE(cv_test::fileExists(dir + "/data/" + f)) << f;
        EXPECT_LE(cv_common::CvFile::fileSize(dir + "/data/" + f), 1048576) << f;
    }
    EXPECT_FALSE(cv_test::fileExists(dir + "/data/data_student.3.txt"));
}

TEST(CvLogStream, ItemsAreSpaceSeparated) {
    struct Case { std::string want; std::string got; };
    auto text = [](auto build) {
        CvLogStream s(nullptr, 1);
        build(s);
        return s.text();
    };
    const Case cases[] = {
        {"a 5 b ", text([](CvLogStream& s) { s << "a" << 5 << "b"; })},
        {"-12 34 ", text([](CvLogStream& s) { s << -12LL << 34u; })},
        {"18446744073709551615 ", text([](CvLogStream& s) { s << 18446744073709551615ULL; })},
        {"-2147483648 4294967295 ", text([](CvLogStream& s) { s << (-2147483647 - 1) << 4294967295u; })},
        {"x true 1.5 ", text([](CvLogStream& s) { s << 'x' << true << 1.5; })},
        {" ", text([](CvLogStream& s) { s << static_cast<const char*>(nullptr); })},
        {"", text([](CvLogStream&) {})},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

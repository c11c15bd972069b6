#include "agent/monitor/monitor_outbox.h"

#include "tests/agent/monitor/monitor_fixture.h"

namespace {

using namespace cv_agent;
using cv_monitor_test::MonitorDirs;

std::vector<std::string> names(const std::vector<OutboxEntry>& entries) {
    std::vector<std::string> out;
    for (const OutboxEntry& e : entries) out.push_back(e.name);
    return out;
}

TEST(ScreenshotFileName, Table) {
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_sec = 3;
    tm.tm_isdst = -1;
    const int64_t when = static_cast<int64_t>(std::mktime(&tm));   // local time
    struct Case {
        std::string code;
        uint32_t counter;
        std::string reason, format, want;
    };
    const Case cases[] = {
        {"S001", 1, "periodic", "jpeg", "screen_S001_260307_090503_001_periodic.jpg"},
        {"", 999, "", "png", "screen_unknown_260307_090503_999.png"},
        {"S001", 1000, "manual", "webp", "screen_S001_260307_090503_000_manual.webp"},
        {"S001", 1001, "x", "gif", "screen_S001_260307_090503_001_x.webp"},
    };
    for (const Case& c : cases) EXPECT_EQ(screenshotFileName(c.code, when, c.counter, c.reason, c.format), c.want);

    const std::pair<std::string, std::string> tokens[] = {
        {"pre submit.v2/ok", "presubmitv2ok"},
        {"a-b_C9", "a-b_C9"},
        {"考试 start", "start"},
        {"..//\\", ""},
        {"abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwx"},
    };
    for (const auto& t : tokens) EXPECT_EQ(sanitizeFileToken(t.first), t.second) << t.first;
}

TEST_F(MonitorDirs, WriteListDeleteAndOrder) {
    std::string error;
    EXPECT_TRUE(writeOutboxFile("b.jpg", "12345", &error)) << error;
    EXPECT_TRUE(std::filesystem::is_directory(workDir()));
    EXPECT_TRUE(std::filesystem::is_directory(failedDir()));
    EXPECT_FALSE(cv_test::fileExists(outbox() + "/b.jpg.part"));
    EXPECT_TRUE(writeOutboxFile("../../x/a.jpg", "1", &error)) << "only the last piece of a path counts";
    EXPECT_EQ(cv_test::readFile(outbox() + "/a.jpg"), "1");
    EXPECT_FALSE(writeOutboxFile("dir/", "1", &error));
    EXPECT_EQ(error, "empty file name");
    EXPECT_FALSE(writeOutboxFile("..", "1", &error));

    put(outbox(), "left.jpg.part", 10);
    put(outbox(), ".part", 3);
    std::filesystem::create_directories(outbox() + "/sub");
    setMtime(outbox() + "/b.jpg", 1000);
    setMtime(outbox() + "/a.jpg", 2000);
    setMtime(outbox() + "/.part", 2000);
    const std::vector<OutboxEntry> list = listOutbox();
    EXPECT_EQ(names(list), (std::vector<std::string>{"b.jpg", ".part", "a.jpg"}))
        << "oldest first, equal times by name, .part files and folders left out";
    EXPECT_EQ(list[0].size, 5);
    EXPECT_EQ(list[0].mtime, 1000);
    EXPECT_EQ(list[0].path, outbox() + "/b.jpg");

    EXPECT_EQ(outboxPathOf("x/../b.jpg"), outbox() + "/b.jpg");
    EXPECT_TRUE(deleteOutboxFile("b.jpg"));
    EXPECT_FALSE(deleteOutboxFile("b.jpg"));
    EXPECT_FALSE(deleteOutboxFile(""));
    EXPECT_FALSE(deleteOutboxFile("sub/"));
    EXPECT_TRUE(std::filesystem::is_directory(outbox() + "/sub"));
}

TEST_F(MonitorDirs, WriteAndRenameFailuresLeaveNoPart) {
    std::string error;
    // The temporary file cannot be written: a folder holds its name.
    std::filesystem::create_directories(outbox() + "/w.jpg.part/inner");
    EXPECT_FALSE(writeOutboxFile("w.jpg", "data", &error));
    EXPECT_EQ(error, "write failed: " + outbox() + "/w.jpg.part");
    EXPECT_FALSE(cv_test::fileExists(outbox() + "/w.jpg"));
    // The rename cannot replace the target: a folder that is not empty holds the final name.
    std::filesystem::create_directories(outbox() + "/r.jpg/inner");
    EXPECT_FALSE(writeOutboxFile("r.jpg", "data", &error));
    EXPECT_NE(error.find("MoveFileEx failed"), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(outbox() + "/r.jpg.part"));
}

TEST_F(MonitorDirs, MoveToFailedSuffixes) {
    std::string error;
    put(outbox(), "f.jpg", 1);
    put(failed(), "f.jpg", 1);
    put(failed(), "f.jpg.1", 1);
    EXPECT_TRUE(moveToFailed("f.jpg", &error)) << error;
    EXPECT_TRUE(cv_test::fileExists(failed() + "/f.jpg.2"));
    EXPECT_FALSE(cv_test::fileExists(outbox() + "/f.jpg"));
    EXPECT_FALSE(moveToFailed("f.jpg", &error)) << "nothing left to move";
    EXPECT_FALSE(moveToFailed("", &error));
    EXPECT_EQ(error, "empty file name");
    // Every candidate taken: the last one is replaced.
    put(failed(), "g.jpg", 1);
    for (int n = 1; n <= 999; ++n) put(failed(), "g.jpg." + std::to_string(n), 1);
    put(outbox(), "g.jpg", 7);
    EXPECT_TRUE(moveToFailed("g.jpg", &error)) << error;
    EXPECT_EQ(std::filesystem::file_size(failed() + "/g.jpg.999"), 7u);
    EXPECT_EQ(countFailedFiles(), 1003);
}

TEST_F(MonitorDirs, QuotaPassFailedFirstPartsCounted) {
    put(failed(), "old.jpg", 80, 1000);
    put(outbox(), "new.jpg", 50, 900);
    EXPECT_EQ(monitorStorageBytes(), 130);
    int64_t freed = -1;
    EXPECT_EQ(enforceOutboxQuota(100, &freed), 1);
    EXPECT_EQ(freed, 80);
    EXPECT_TRUE(cv_test::fileExists(outbox() + "/new.jpg")) << "failed/ goes first even when older files wait in outbox/";
    EXPECT_NE(log().find("[Monitor] quota exceeded: evicted 1 file(s), freed 80 bytes"), std::string::npos) << log();

    put(outbox(), "a.jpg.part", 40, 100);
    put(outbox(), "b.jpg", 40, 200);
    EXPECT_EQ(enforceOutboxQuota(60, &freed), 2) << ".part files count and go first when oldest";
    EXPECT_FALSE(cv_test::fileExists(outbox() + "/a.jpg.part"));
    EXPECT_FALSE(cv_test::fileExists(outbox() + "/b.jpg"));
    EXPECT_TRUE(cv_test::fileExists(outbox() + "/new.jpg"));
    EXPECT_EQ(enforceOutboxQuota(60, &freed), 0);
    EXPECT_EQ(freed, 0);
}

} // namespace

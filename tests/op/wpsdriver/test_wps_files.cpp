// The office driver's file safety: copies through numbered temporary files with retries while
// another process holds the document, a replace that fails, folder clearing with one diagnostic
// line, the lock probe, and links that are neither followed nor copied.
#include "op/driver/wps_driver.h"
#include "op/driver/wps_files.h"
#include "op/session/op_fs.h"
#include "tests/op/wpsdriver/wps_driver_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using cv_op::WpsDriver;
using wpsdriver_test::DriverLog;

namespace {

class WpsFiles : public ::testing::Test {
protected:
    ~WpsFiles() override { cv_op::setWpsFileOpsForTest(cv_op::WpsFileOps()); }
    DriverLog log_;
    cv_test::TempDir dir_{"cvwpsfiles"};
};

int64_t msSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

TEST_F(WpsFiles, CopiesGoThroughTemporaryNamesInSequence) {
    const std::string src = dir_.file("src.docx");
    ASSERT_TRUE(cv_test::writeFile(src, "v1"));
    std::vector<std::string> temps;
    cv_op::WpsFileOps ops;
    ops.replaceFile = [&](const std::string& from, const std::string& to, std::string* err) {
        temps.push_back(from);
        return cv_common::atomicReplaceFile(from, to, err);
    };
    cv_op::setWpsFileOpsForTest(ops);
    std::string err;
    ASSERT_TRUE(WpsDriver::copyWithRetry(src, dir_.file("a/b/out.docx"), &err)) << err;
    ASSERT_TRUE(WpsDriver::copyWithRetry(src, dir_.file("a/b/out.docx"), &err)) << err;
    ASSERT_EQ(temps.size(), 2u);
    const std::string first = cv_op::fileNameOf(temps[0]);
    ASSERT_EQ(first.compare(0, 14, ".~out.docx.tmp"), 0) << first;
    const long n = std::stol(first.substr(14));
    EXPECT_EQ(cv_op::fileNameOf(temps[1]), ".~out.docx.tmp" + std::to_string(n + 1));
    EXPECT_EQ(cv_op::parentDirOf(temps[0]), dir_.file("a/b"));
    EXPECT_EQ(cv_test::readFile(dir_.file("a/b/out.docx")), "v1");
    EXPECT_FALSE(cv_test::fileExists(temps[0]));

    // The destination's folder cannot be made.
    ASSERT_TRUE(cv_test::writeFile(dir_.file("plain"), "x"));
    EXPECT_FALSE(WpsDriver::copyWithRetry(src, dir_.file("plain/sub/out.docx"), &err));
    EXPECT_EQ(err, "mkdir failed: " + dir_.file("plain/sub"));
}

TEST_F(WpsFiles, ALockedSourceIsTriedSixTimesThenReportedWithItsHolder) {
    const std::string src = dir_.file("held.docx");
    ASSERT_TRUE(cv_test::writeFile(src, "held"));
    wpsdriver_test::LockHolder holder(src);
    ASSERT_TRUE(holder.locked());
    log_.mark();
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WpsDriver::copyWithRetry(src, dir_.file("out/held.docx"), &err));
    const int64_t took = msSince(start);
    EXPECT_GE(took, 1150);
    EXPECT_LT(took, 3000);
    EXPECT_EQ(err.compare(0, 13, "copy failed: "), 0) << err;
    EXPECT_NE(err.find(src + " -> " + dir_.file("out/held.docx") + " (6 attempts, "), std::string::npos) << err;
    const std::string log = log_.text();
    for (int i = 1; i <= 6; ++i)
        EXPECT_EQ(wpsdriver_test::countOf(log, "[wps_driver] copy attempt failed i= " + std::to_string(i) + "  of  6 "), 1)
            << i << "\n" << log;
    EXPECT_EQ(wpsdriver_test::countOf(log, "[wps_filelock] copy-failed src= " + src), 1) << log;
    EXPECT_NE(log.find("(" + std::to_string(holder.pid()) + ")"), std::string::npos) << log;
    EXPECT_NE(log.find("dstDirExists= 1"), std::string::npos) << log;
    EXPECT_FALSE(cv_test::fileExists(dir_.file("out/held.docx")));
    std::vector<std::string> left;
    cv_common::CvFile::listDir(dir_.file("out"), left);
    EXPECT_TRUE(left.empty());
}

TEST_F(WpsFiles, ALockReleasedMidwaySucceedsOnALaterAttempt) {
    const std::string src = dir_.file("held.docx");
    ASSERT_TRUE(cv_test::writeFile(src, "saved text"));
    wpsdriver_test::LockHolder holder(src);
    ASSERT_TRUE(holder.locked());
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.release();
    });
    log_.mark();
    std::string err;
    EXPECT_TRUE(WpsDriver::copyWithRetry(src, dir_.file("out.docx"), &err)) << err;
    release.join();
    EXPECT_EQ(cv_test::readFile(dir_.file("out.docx")), "saved text");
    EXPECT_TRUE(log_.has("copy attempt failed i= 1 "));
    EXPECT_FALSE(log_.has("copy-failed"));
}

TEST_F(WpsFiles, AFailedReplaceIsNotRetriedAndKeepsTheOldFile) {
    const std::string src = dir_.file("src.docx"), dst = dir_.file("dst.docx");
    ASSERT_TRUE(cv_test::writeFile(src, "new"));
    ASSERT_TRUE(cv_test::writeFile(dst, "old"));
    int replaces = 0;
    std::string temp;
    cv_op::WpsFileOps ops;
    ops.replaceFile = [&](const std::string& from, const std::string&, std::string* err) {
        ++replaces;
        temp = from;
        if (err) *err = "MoveFileEx failed err=5";
        return false;
    };
    cv_op::setWpsFileOpsForTest(ops);
    std::string err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WpsDriver::copyWithRetry(src, dst, &err));
    EXPECT_LT(msSince(start), 100);
    EXPECT_EQ(replaces, 1);
    EXPECT_EQ(err, "rename failed: " + dst + " (MoveFileEx failed err=5)");
    EXPECT_EQ(cv_test::readFile(dst), "old");
    EXPECT_FALSE(cv_test::fileExists(temp));
}

TEST_F(WpsFiles, ClearingAFolderLogsOnlyItsFirstFailure) {
    const std::string dir = dir_.file("material");
    for (const char* name : {"a.docx", "b.docx", "c.docx", "d.docx"}) cv_test::writeFile(dir + "/" + name, "x");
    cv_common::CvFile::mkdirs(dir + "/sub/deeper");
    cv_op::WpsFileOps ops;
    ops.removeAll = [](const std::string& path) {
        if (path.find("/a.docx") != std::string::npos || path.find("/c.docx") != std::string::npos) return false;
        return cv_op::fs::removeAll(path);
    };
    cv_op::setWpsFileOpsForTest(ops);
    log_.mark();
    WpsDriver::clearDirChecked(dir);
    const std::string log = log_.text();
    EXPECT_EQ(wpsdriver_test::countOf(log, "[wps_filelock] clear-dir failed dir= " + dir), 1) << log;
    EXPECT_NE(log.find(" stat= "), std::string::npos);
    EXPECT_NE(log.find(" openModes= r/all="), std::string::npos) << log;
    std::vector<std::string> left;
    cv_common::CvFile::listDir(dir, left);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.docx", "c.docx"}));

    cv_op::setWpsFileOpsForTest(cv_op::WpsFileOps());
    WpsDriver::clearDirChecked(dir_.file("missing"));   // nothing to do
    WpsDriver::clearDirChecked(dir);
    left.clear();
    cv_common::CvFile::listDir(dir, left);
    EXPECT_TRUE(left.empty());
    EXPECT_TRUE(cv_common::CvFile::isDir(dir));
}

TEST_F(WpsFiles, LinksAreRemovedAndSkippedButNeverFollowed) {
    const std::string outside = dir_.file("outside");
    cv_test::writeFile(outside + "/keep.txt", "keep");
    const std::string res = dir_.file("res");
    cv_test::writeFile(res + "/index.html", "<p>");
    cv_test::writeFile(res + "/img/a.png", "png");
    ASSERT_EQ(::symlink(outside.c_str(), (res + "/linkdir").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/keep.txt").c_str(), (res + "/link.txt").c_str()), 0);

    ASSERT_TRUE(WpsDriver::copyDirRecursive(res, dir_.file("copy")));
    EXPECT_EQ(cv_test::readFile(dir_.file("copy/index.html")), "<p>");
    EXPECT_EQ(cv_test::readFile(dir_.file("copy/img/a.png")), "png");
    struct stat st {};
    EXPECT_NE(::lstat(dir_.file("copy/linkdir").c_str(), &st), 0);
    EXPECT_NE(::lstat(dir_.file("copy/link.txt").c_str(), &st), 0);
    EXPECT_FALSE(WpsDriver::copyDirRecursive(dir_.file("nowhere"), dir_.file("copy2")));
    EXPECT_FALSE(WpsDriver::copyDirRecursive(res + "/index.html", dir_.file("copy3")));

    WpsDriver::clearDirChecked(res);
    std::vector<std::string> left;
    cv_common::CvFile::listDir(res, left);
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(cv_test::readFile(outside + "/keep.txt"), "keep");
}

TEST_F(WpsFiles, TheLockProbeStopsAfterTwoReadableSamples) {
    const std::string file = dir_.file("free.docx");
    ASSERT_TRUE(cv_test::writeFile(file, "x"));
    log_.mark();
    const auto start = std::chrono::steady_clock::now();
    WpsDriver::probeFileLock(file);
    const int64_t took = msSince(start);
    EXPECT_GE(took, 190);
    EXPECT_LT(took, 1000);
    EXPECT_EQ(log_.count("readable=1 holders="), 1) << log_.text();
    EXPECT_EQ(log_.count("readable=0"), 0);

    // Locked first, then released: one line for each state.
    wpsdriver_test::LockHolder holder(file);
    ASSERT_TRUE(holder.locked());
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        holder.release();
    });
    log_.mark();
    WpsDriver::probeFileLock(file);
    release.join();
    EXPECT_EQ(log_.count(" readable=0 "), 1) << log_.text();
    EXPECT_EQ(log_.count(" readable=1 holders="), 1) << log_.text();
}

TEST(WpsFileTimes, ModificationTimesInMilliseconds) {
    cv_test::TempDir dir("cvwpsmtime");
    const std::string f = dir.file("f");
    ASSERT_TRUE(cv_test::writeFile(f, "x"));
    struct timespec times[2] = {{0, UTIME_OMIT}, {1765800000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    EXPECT_EQ(cv_op::fileMtimeMs(f), 1765800000123LL);
    EXPECT_EQ(cv_op::fileMtimeMs(dir.file("missing")), 0);
    EXPECT_EQ(cv_op::fileMtimeMs(""), 0);
}

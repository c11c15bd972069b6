// A data root and a log of the tests' own for the monitor's tests: the path configuration points at
// a temporary folder, the log facade writes to a file there at debug level.
#pragma once

#include "agent/monitor/monitor_outbox.h"
#include "common/cv_log.h"
#include "common/path_cfg.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace cv_monitor_test {

struct MonitorDirs : ::testing::Test {
    cv_test::TempDir root{"cvmonitor"};
    cv_test::ScopedEnv local{"LOCALAPPDATA", root.path()};
    std::string logDir = root.file("logs");

    void SetUp() override {
        ASSERT_TRUE(cv_common::PathCfg::instance().init("corvelware", "cv_agent_mivo"));
        ASSERT_TRUE(cv_common::CvLog::instance().init(logDir, "t.log", logDir, 5, 5, 10, 20, 10));
        cv_common::CvLog::instance().setLevel(cv_common::CvLog::Debug);
    }
    void TearDown() override { cv_common::CvLog::instance().shutdown(); }

    std::string log() {
        cv_common::CvLog::instance().flush();
        return cv_test::readFile(logDir + "/t.log");
    }
    std::string outbox() const { return cv_agent::outboxDir(); }
    std::string failed() const { return cv_agent::failedDir(); }
    // A file of `size` bytes with the given modification time (Unix seconds; 0 leaves it).
    void put(const std::string& dir, const std::string& name, size_t size, int64_t mtime = 0) {
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(cv_test::writeFile(dir + "/" + name, std::string(size, 'x')));
        if (mtime > 0) setMtime(dir + "/" + name, mtime);
    }
    static void setMtime(const std::string& path, int64_t mtime) {
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(mtime);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }
};

} // namespace cv_monitor_test

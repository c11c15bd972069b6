// Helpers shared by the browser launcher's tests: a map-backed registry view, executable
// fixture files, the system log of a test's own log folder, and polling.
#pragma once

#include "common/cv_log.h"
#include "tests/support/test_support.h"
#include "webpage/browser_config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>

namespace cv_webpage_test {

class MapRegistry : public cv_webpage::RegistryView {
public:
    void set(cv_webpage::RegRoot root, const std::string& subkey, const std::string& name, const std::string& value) {
        values_[{static_cast<int>(root), subkey, name}] = value;
    }
    bool readString(cv_webpage::RegRoot root, const std::string& subkey, const std::string& name,
                    std::string* value) const override {
        const auto it = values_.find({static_cast<int>(root), subkey, name});
        if (it == values_.end()) return false;
        *value = it->second;
        return true;
    }

private:
    std::map<std::tuple<int, std::string, std::string>, std::string> values_;
};

// Writes `content` to `path` (parents created) with the given mode.
inline void writeFileMode(const std::string& path, const std::string& content, mode_t mode) {
    ASSERT_TRUE(cv_test::writeFile(path, content)) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

inline void writeScript(const std::string& path, const std::string& body) {
    writeFileMode(path, "#!/bin/sh\n" + body + "\n", 0755);
}

// The system log in a folder of the test's own, for the lines the launcher writes.
class LogCapture {
public:
    LogCapture() { EXPECT_TRUE(cv_common::CvLog::instance().init(dir_.file("logs"), "test.log", "", 5, 5, 10, 20, 10)); }
    ~LogCapture() { cv_common::CvLog::instance().shutdown(); }
    std::string text() {
        cv_common::CvLog::instance().flush();
        return cv_test::readFile(dir_.file("logs/test.log"));
    }
    bool has(const std::string& part) { return text().find(part) != std::string::npos; }

private:
    cv_test::TempDir dir_{"cvwebpagelog"};
};

inline bool waitUntil(const std::function<bool()>& done, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace cv_webpage_test

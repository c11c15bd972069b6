// Helpers of the office driver's tests: the system log in a folder of the test's own, a data
// root (local, roaming, temporary and runtime folders) of the test's own, placeholder programs
// started under it, and a process holding a file under an exclusive lock.
#pragma once

#include "common/child_process.h"
#include "common/cv_file.h"
#include "common/cv_log.h"
#include "op/driver/wps_driver.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace wpsdriver_test {

inline bool waitUntil(const std::function<bool()>& pred, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

inline int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The system log's lines in a temporary folder for the object's life.
class DriverLog {
public:
    DriverLog() : dir_("cvwpslog") {
        ok_ = cv_common::CvLog::instance().init(dir_.file("logs"), "test_system.log", "", 5, 5, 10, 20, 10);
        EXPECT_TRUE(ok_);
    }
    ~DriverLog() {
        if (ok_) cv_common::CvLog::instance().shutdown();
    }
    std::string text() {
        cv_common::CvLog::instance().flush();
        const std::string all = cv_test::readFile(dir_.file("logs/test_system.log"));
        return all.size() >= mark_ ? all.substr(mark_) : all;
    }
    void mark() {
        cv_common::CvLog::instance().flush();
        mark_ = cv_test::readFile(dir_.file("logs/test_system.log")).size();
    }
    bool has(const std::string& needle) { return text().find(needle) != std::string::npos; }
    int count(const std::string& needle) { return countOf(text(), needle); }

private:
    cv_test::TempDir dir_;
    bool ok_ = false;
    size_t mark_ = 0;
};

// A data root, roaming, temporary and runtime folder and an office relay port of the test's own
// (where nothing listens unless the test starts a relay), set for the object's life.
class OwnRoot {
public:
    OwnRoot()
        : dir_("cvwpsroot"),
          made_(make(dir_)),
          local_("LOCALAPPDATA", dir_.file("local")),
          roaming_("APPDATA", dir_.file("roaming")),
          xdgData_("XDG_DATA_HOME", std::nullopt),
          xdgConfig_("XDG_CONFIG_HOME", std::nullopt),
          tmp_("TMPDIR", dir_.file("tmp")),
          runtime_("XDG_RUNTIME_DIR", dir_.file("run")),
          relayPort_("CV_WPS_RELAY_PORT", std::to_string(cv_test::freeLoopbackPort())) {}
    std::string file(const std::string& rel) const { return dir_.file(rel); }
    std::string local() const { return dir_.file("local"); }
    std::string jsaddons() const { return dir_.file("roaming/kingsoft/wps/jsaddons"); }

private:
    static bool make(const cv_test::TempDir& d) {
        for (const char* sub : {"local", "roaming", "tmp", "run"}) cv_common::CvFile::mkdirs(d.file(sub));
        ::chmod(d.file("run").c_str(), 0700);
        return true;
    }
    cv_test::TempDir dir_;
    bool made_;
    cv_test::ScopedEnv local_, roaming_, xdgData_, xdgConfig_, tmp_, runtime_, relayPort_;
};

inline std::string binProgram(const std::string& name) { return cv_test::binaryDir() + "/bin/" + name; }

inline std::string commOf(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string s;
    std::getline(in, s);
    return s;
}

// A copy of the placeholder host under `name` in `folder`, started in the current environment.
inline std::unique_ptr<cv_common::ChildProcess> startPlaceholder(const std::string& folder, const std::string& name) {
    const std::string path = folder + "/" + name;
    if (!cv_test::fileExists(path)) {
        cv_common::CvFile::mkdirs(folder);
        EXPECT_TRUE(cv_common::CvFile::copyFile(binProgram("cv_office_host"), path));
        ::chmod(path.c_str(), 0755);
    }
    auto child = std::make_unique<cv_common::ChildProcess>();
    std::string err;
    EXPECT_TRUE(child->spawn(path, {}, "/dev/null", "/dev/null", &err)) << err;
    // Started once the program runs under its own name (a busy machine may take a while).
    EXPECT_TRUE(waitUntil([&] { return commOf(static_cast<long>(child->pid())) == name.substr(0, 15); }, 10000))
        << name;
    return child;
}

inline bool running(cv_common::ChildProcess& c) { return !c.wait(0); }

// A child process that holds `path` open under an exclusive lock until release() (or destruction).
class LockHolder {
public:
    explicit LockHolder(const std::string& path) {
        int ready[2], go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            const int fd = ::open(path.c_str(), O_RDWR);
            char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(go[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        release_ = go[1];
        char c = 0;
        locked_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
    }
    ~LockHolder() { release(); }
    bool locked() const { return locked_; }
    long pid() const { return static_cast<long>(pid_); }
    void release() {
        if (release_ >= 0) {
            ::close(release_);
            release_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

} // namespace wpsdriver_test

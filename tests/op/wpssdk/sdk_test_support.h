// Helpers of the add-in SDK's tests: the SDK's data log in a folder of the test's own, and a
// data root of the test's own for everything that finds processes, registry files and the
// add-in folder through the environment.
#pragma once

#include "common/cv_log.h"
#include "common/office_relay_port.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

namespace cv_wpssdk_test {

// The relay port the code under test uses now (the setting).
inline int relayPort() { return cv_common::officeRelayPort(); }

// Sets the relay port setting to a free port for the object's life.
class OwnRelayPort {
public:
    OwnRelayPort() : port_(cv_test::freeLoopbackPort()), env_(cv_common::kOfficeRelayPortVariable, std::to_string(port_)) {}
    int port() const { return port_; }

private:
    int port_;
    cv_test::ScopedEnv env_;
};


// Sends the logger's lines to files below a temporary folder for the object's life.
class SdkLog {
public:
    SdkLog() : dir_("cvsdklog") {
        initialised_ = cv_common::CvLog::instance().init(dir_.file("logs"), "test_system.log", "", 5, 5, 10, 20, 10);
        EXPECT_TRUE(initialised_);
    }
    ~SdkLog() {
        if (initialised_) cv_common::CvLog::instance().shutdown();
    }
    // The SDK's data lines written since the last mark().
    std::string text() {
        cv_common::CvLog::instance().flush();
        const std::string all = cv_test::readFile(dir_.file("logs/data_wpssdk.txt"));
        return all.size() >= mark_ ? all.substr(mark_) : all;
    }
    void mark() {
        cv_common::CvLog::instance().flush();
        mark_ = cv_test::readFile(dir_.file("logs/data_wpssdk.txt")).size();
    }
    bool has(const std::string& needle) { return text().find(needle) != std::string::npos; }
    const std::string& path() const { return dir_.path(); }
    int count(const std::string& needle) {
        const std::string t = text();
        int n = 0;
        for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + needle.size())) ++n;
        return n;
    }

private:
    cv_test::TempDir dir_;
    bool initialised_ = false;
    size_t mark_ = 0;
};

// A data root, roaming folder and temporary folder of the test's own, set for the object's life.
class OwnDataRoot {
public:
    OwnDataRoot()
        : dir_("cvsdkroot"),
          local_("LOCALAPPDATA", dir_.file("local")),
          roaming_("APPDATA", dir_.file("roaming")),
          xdgData_("XDG_DATA_HOME", std::nullopt),
          xdgConfig_("XDG_CONFIG_HOME", std::nullopt) {}
    std::string local() const { return dir_.file("local"); }
    std::string roaming() const { return dir_.file("roaming"); }
    std::string jsaddons() const { return dir_.file("roaming") + "/kingsoft/wps/jsaddons"; }
    std::string file(const std::string& rel) const { return dir_.file(rel); }
    const std::string& path() const { return dir_.path(); }

private:
    cv_test::TempDir dir_;
    cv_test::ScopedEnv local_, roaming_, xdgData_, xdgConfig_;
};

// A log line as the stream builds it from its pieces: each piece followed by one space.
inline std::string pieces(std::initializer_list<std::string> items) {
    std::string out;
    for (const std::string& p : items) out += p + " ";
    return out;
}

inline std::string binProgram(const std::string& name) { return cv_test::binaryDir() + "/bin/" + name; }

} // namespace cv_wpssdk_test

// Capture of the log lines that land on standard error while the log facade is not initialised,
// and a substring counter for reading them.
#pragma once

#include "common/cv_log.h"

#include <gtest/gtest.h>

#include <string>

namespace cv_test {

inline int countOf(const std::string& text, const std::string& what) {
    if (what.empty()) return 0;
    int n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// Shuts the facade down (so it writes to standard error) and captures standard error until
// take() or destruction.
class LogCapture {
public:
    LogCapture() {
        if (cv_common::CvLog::instance().isInitialized()) cv_common::CvLog::instance().shutdown();
        testing::internal::CaptureStderr();
    }
    ~LogCapture() {
        if (!taken_) testing::internal::GetCapturedStderr();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string take() {
        taken_ = true;
        return testing::internal::GetCapturedStderr();
    }

private:
    bool taken_ = false;
};

} // namespace cv_test

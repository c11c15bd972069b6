// The driver of web questions (types 51 to 59). A web question is a small site delivered in the
// question's resource package, which the engine downloads and extracts; the driver copies it into
// the work area's resource folder and maps the drive letter onto that folder, so that the exam
// page loads the package's top-level "index.html" as "X:\index.html". Closing releases the drive.
// There is no host application: nothing to save, assess or be notified of, and no per-session
// record apart from the one drive mapping.
#pragma once

#include "op/driver/op_driver.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace cv_op {

struct WebDriverSettings {
    std::string vdiskRoot;        // work-area root (the console: the engine's work root + "/vdisk")
    std::string drive = "X";      // drive letter of the work area
    int32_t maxSessions = 1;      // only reported by describe
};

class WebDriver : public IOpDriver {
public:
    explicit WebDriver(const WebDriverSettings& settings);
    // Releases the drive mapping this driver still holds.
    ~WebDriver() override;
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    DriverInfo describe() override;
    bool checkEnvironment(std::string* reason) override;
    void open(const OpenRequest& request, OpCompletion completion) override;
    void save(const SaveRequest& request, OpCompletion completion) override;
    void assess(const AssessRequest& request, OpCompletion completion) override;
    void close(const CloseRequest& request, OpCompletion completion) override;
    void onNotification(const AddinMessage& message) override;

    // vdiskRoot/web and vdiskRoot/web/resource (the folder the drive letter maps).
    std::string webDir() const;
    std::string resourceDir() const;

    // Copies every entry below `source` into `target` (created with its parents). Entries are
    // taken as they are: a symbolic link is neither followed nor copied. False on the first
    // folder that cannot be made or file that cannot be copied.
    static bool copyTree(const std::string& source, const std::string& target);

private:
    // The failure path of open: releases a mapping this driver holds, then completes with the
    // failure.
    void rollbackMount(const std::string& msgKey, const std::string& detail, OpCompletion& completion);
    // Clears the mapping record; true when this driver held the drive.
    bool takeMount();

    const WebDriverSettings settings_;
    std::mutex mutex_;
    bool mounted_ = false;        // this driver holds the drive mapping
    std::string mountedDir_;      // the folder it maps (informational)
};

std::shared_ptr<IOpDriver> makeWebDriver(const WebDriverSettings& settings);

} // namespace cv_op

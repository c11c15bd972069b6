// TEMPORARY: a stand-in for the web-question driver until it exists. It describes the question
// types it will serve, reports itself not ready ("driver not available yet"), and refuses every
// long operation through its completion.
#pragma once

#include "op/driver/op_driver.h"

#include <memory>
#include <string>

namespace cv_op {

struct WebDriverSettings {
    std::string vdiskRoot;
    std::string drive = "X";
    int32_t maxSessions = 1;
};

inline constexpr const char* kDriverNotAvailableYet = "driver not available yet";

class WebDriver : public IOpDriver {
public:
    explicit WebDriver(const WebDriverSettings& settings) : settings_(settings) {}
    DriverInfo describe() override;
    bool checkEnvironment(std::string* reason) override;
    void open(const OpenRequest& request, OpCompletion completion) override;
    void save(const SaveRequest& request, OpCompletion completion) override;
    void assess(const AssessRequest& request, OpCompletion completion) override;
    void close(const CloseRequest& request, OpCompletion completion) override;
    void onNotification(const AddinMessage& message) override {}

private:
    WebDriverSettings settings_;
};

std::shared_ptr<IOpDriver> makeWebDriver(const WebDriverSettings& settings);

} // namespace cv_op

// TEMPORARY: see drivers_placeholder.h.
#include "op/driver/drivers_placeholder.h"

#include "op/api_op_message_keys.h"
#include "op/session/op_types.h"

namespace cv_op {

namespace {

void refuse(OpCompletion& completion) {
    invokeCompletion(completion, OpResult::fail(kApiOpPluginUnavailable, kDriverNotAvailableYet, false));
}

bool notReady(std::string* reason) {
    if (reason) *reason = kDriverNotAvailableYet;
    return false;
}

} // namespace

DriverInfo WebDriver::describe() {
    DriverInfo info;
    info.name = "web";
    for (int32_t t = 51; t <= 59; ++t) info.questionTypes.push_back(t);
    info.modes = {kModeEditMaterial, kModeEditStddoc, kModeTest, kModeAnswer};
    info.maxSessions = settings_.maxSessions;
    return info;
}

bool WebDriver::checkEnvironment(std::string* reason) { return notReady(reason); }
void WebDriver::open(const OpenRequest&, OpCompletion completion) { refuse(completion); }
void WebDriver::save(const SaveRequest&, OpCompletion completion) { refuse(completion); }
void WebDriver::assess(const AssessRequest&, OpCompletion completion) { refuse(completion); }
void WebDriver::close(const CloseRequest&, OpCompletion completion) { refuse(completion); }

std::shared_ptr<IOpDriver> makeWebDriver(const WebDriverSettings& settings) {
    return std::make_shared<WebDriver>(settings);
}

} // namespace cv_op

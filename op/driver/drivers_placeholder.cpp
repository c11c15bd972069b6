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

DriverInfo WpsDriver::describe() {
    DriverInfo info;
    info.name = "wps";
    info.questionTypes = {21, 22, 23};
    if (settings_.authorRole) info.modes = {kModeEditMaterial, kModeEditStddoc, kModeTest};
    else info.modes = {kModeAnswer};
    info.maxSessions = settings_.maxSessions;
    return info;
}

bool WpsDriver::checkEnvironment(std::string* reason) { return notReady(reason); }
void WpsDriver::open(const OpenRequest&, OpCompletion completion) { refuse(completion); }
void WpsDriver::save(const SaveRequest&, OpCompletion completion) { refuse(completion); }
void WpsDriver::assess(const AssessRequest&, OpCompletion completion) { refuse(completion); }
void WpsDriver::close(const CloseRequest&, OpCompletion completion) { refuse(completion); }

void WpsDriver::setEventHandler(EventHandler handler) {
    std::lock_guard<std::mutex> g(mutex_);
    eventHandler_ = std::move(handler);
}

bool WpsDriver::hasEventHandler() const {
    std::lock_guard<std::mutex> g(mutex_);
    return static_cast<bool>(eventHandler_);
}

std::shared_ptr<IOpDriver> makeWpsDriver(const WpsDriverSettings& settings) {
    return std::make_shared<WpsDriver>(settings);
}

} // namespace cv_op

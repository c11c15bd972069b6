// TEMPORARY: the office add-in's messages and the local assessment are not handled yet; messages
// are logged and dropped, and an assessment is refused.
#include "op/driver/wps_driver.h"

#include "common/cv_log.h"
#include "op/api_op_message_keys.h"

namespace cv_op {

void WpsDriver::onAddinMessage(const std::shared_ptr<Impl>&, int32_t slot, const nlohmann::json& message) {
    const std::string name =
        message.is_object() && message.contains("msgName") && message["msgName"].is_string()
            ? message["msgName"].get<std::string>()
            : std::string();
    CVLOG_INFO << "wps driver: addin msg index=" << slot << " name=" << name << " (not handled yet)";
}

void WpsDriver::onNotification(const AddinMessage& message) {
    CVLOG_INFO << "wps driver: addin msg index=" << message.clientIndex << " name=" << message.msgName
               << " (not handled yet)";
}

void WpsDriver::assess(const AssessRequest&, OpCompletion completion) {
    invokeCompletion(completion, OpResult::fail(kApiOpPluginUnavailable, "not built yet", false));
}

} // namespace cv_op

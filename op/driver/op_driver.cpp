#include "op/driver/op_driver.h"

namespace cv_op {

OpResult OpResult::success(nlohmann::json data) {
    OpResult r;
    r.ok = true;
    r.data = std::move(data);
    return r;
}

OpResult OpResult::fail(const std::string& msgKey, const std::string& detail, bool retryable) {
    OpResult r;
    r.ok = false;
    r.msgKey = msgKey;
    r.detail = detail;
    r.retryable = retryable;
    return r;
}

void invokeCompletion(OpCompletion& completion, OpResult result) {
    if (completion) completion(std::move(result));
}

bool IOpDriver::isAlive(const std::string&, std::string* reason) {
    if (reason) reason->clear();
    return true;
}

bool IOpDriver::documentState(const std::string&, bool* open) {
    if (open) *open = false;
    return false;
}

bool IOpDriver::emitAction(const std::string&, const std::string&, const nlohmann::json&) { return false; }

void IOpDriver::heartbeat() {}

} // namespace cv_op

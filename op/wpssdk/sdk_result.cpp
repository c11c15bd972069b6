#include "op/wpssdk/sdk_result.h"

namespace cv_wpssdk {

nlohmann::json makeResult(const std::string& code, const nlohmann::json& data, const std::string& msg) {
    nlohmann::json r = nlohmann::json::object();
    r["code"] = code;
    r["data"] = data;
    r["msg"] = msg;
    return r;
}

nlohmann::json makeError(const std::string& msg) { return makeResult("1", nlohmann::json::object(), msg); }

nlohmann::json makeSuccess(const nlohmann::json& data, const std::string& msg) {
    return makeResult("0", data, msg);
}

} // namespace cv_wpssdk

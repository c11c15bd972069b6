// The result envelope of the add-in SDK's operations: {"code": "0"|"1", "data": ..., "msg": ...}.
// "0" is success, "1" failure; callers test the code against "0" only.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace cv_wpssdk {

nlohmann::json makeResult(const std::string& code, const nlohmann::json& data, const std::string& msg);
// Code "1" with an empty object as data.
nlohmann::json makeError(const std::string& msg);
// Code "0".
nlohmann::json makeSuccess(const nlohmann::json& data, const std::string& msg);

} // namespace cv_wpssdk

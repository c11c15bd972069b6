// Talking to the simulated relay the way the add-in SDK does, without the SDK.
#pragma once

#include "common/sm_crypto.h"
#include "tests/support/test_support.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>

namespace relay_test {

using nlohmann::json;

// The body of "/transfer/runParams" for one add-in call.
inline std::string runParamsBody(const std::string& app, const std::string& name, const std::string& action,
                                 const json& params, const std::string& guid = "guid-1") {
    const json call = {{"action", action}, {"module", app}, {"params", params}};
    const json wrapper = {{"function", "var res = dispatcher"},
                          {"info", call.dump() + ");var xhr = new XMLHttpRequest();void(0"},
                          {"name", name},
                          {"showToFront", true}};
    const std::string text = wrapper.dump();
    const std::string b64 =
        cv_common::sm_crypto::base64Encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return json{{"app", app}, {"data", "ksowebstartup" + app + "://" + b64}, {"id", guid}, {"mode", false}}.dump();
}

struct Reply {
    int status = 0;
    std::string body;
    json parsed;   // discarded when the body is not JSON
};

inline Reply post(int port, const std::string& path, const std::string& body, const std::string& type = "text/html") {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::milliseconds(cv_test::kHangGuardMs));
    auto r = c.Post(path.c_str(), body, type.c_str());
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.body = r->body;
    out.parsed = json::parse(r->body, nullptr, false);
    return out;
}

inline Reply poll(int port, const std::string& name, const std::string& app, int messageId = -1) {
    json body = {{"businessId", "b"}, {"id", "i"}, {"name", name}, {"type", app}};
    if (messageId >= 0) body["messageId"] = messageId;
    return post(port, "/askwebnotify", body.dump());
}

inline json control(int port, const std::string& what, const json& body) {
    return post(port, "/__sim/" + what, body.dump(), "application/json").parsed;
}

} // namespace relay_test

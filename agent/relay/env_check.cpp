#include "agent/relay/env_check.h"

#include "common/question_kinds.h"
#include "op/wpssdk/wps_sdk.h"

namespace cv_agent {

using nlohmann::json;

json probeWpsInstall() {
    cv_wpssdk::WpsSdk sdk;
    return sdk.getWpsInfo();
}

bool wpsInstallRequirement(const json& wpsProbe, json* requirement) {
    json req = {{"installed", false}};
    if (wpsProbe.is_object()) {
        auto code = wpsProbe.find("code");
        auto data = wpsProbe.find("data");
        if (code != wpsProbe.end() && code->is_string() && code->get<std::string>() == "0" && data != wpsProbe.end() &&
            data->is_object()) {
            auto text = [&](const char* key) {
                auto it = data->find(key);
                return it != data->end() && it->is_string() ? it->get<std::string>() : std::string();
            };
            const std::string version = text("version"), path = text("path");
            if (!version.empty() || !path.empty()) {
                req["installed"] = true;
                if (!version.empty()) req["version"] = version;
                if (!path.empty()) req["path"] = path;
            }
        }
    }
    const bool installed = req["installed"].get<bool>();
    if (requirement) *requirement = std::move(req);
    return installed;
}

EnvCheckResult checkEnvironment(const json& types, const json& wpsProbe) {
    EnvCheckResult r;
    r.data = json::object();
    r.data["types"] = types;
    if (types.is_null()) {
        r.msgKey = "agent.env.typesMissing";
        return r;
    }
    bool valid = types.is_array();
    bool office = false;
    const auto isOfficeDocument = [](uint64_t v) {
        return v <= static_cast<uint64_t>(cv_kind::OfficePresentation) &&
               cv_kind::isOfficeDocument(static_cast<int>(v));
    };
    if (valid) {
        for (const json& t : types) {
            if (t.is_number_unsigned()) {
                office = office || isOfficeDocument(t.get<uint64_t>());
            } else if (t.is_number_integer() && t.get<int64_t>() >= 0) {
                office = office || isOfficeDocument(static_cast<uint64_t>(t.get<int64_t>()));
            } else {
                valid = false;
                break;
            }
        }
    }
    if (!valid) {
        r.msgKey = "agent.env.typesInvalid";
        return r;
    }
    if (types.empty()) {
        r.msgKey = "agent.env.typesEmpty";
        return r;
    }
    if (!office) {
        r.ok = true;
        r.msgKey = "agent.env.passed";
        return r;
    }
    json requirement;
    r.ok = wpsInstallRequirement(wpsProbe, &requirement);
    r.data["wps"] = std::move(requirement);
    r.msgKey = r.ok ? "agent.env.passed" : "agent.env.wpsMissing";
    return r;
}

} // namespace cv_agent

// The check before an exam starts: can this machine run every question type of the paper? Only
// the office-document types 21, 22 and 23 need local software (WPS Office); every other type
// passes without a probe. The check is pure over the paper's types and the office install probe.
//
//   const EnvCheckResult r = checkEnvironment(types, probeWpsInstall());
//   sendJson(res, makeReply(r.ok, r.msgKey, r.data));
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace cv_agent {

struct EnvCheckResult {
    bool ok = false;
    std::string msgKey;                               // one of the five "agent.env.*" keys
    nlohmann::json data = nlohmann::json::object();   // "types" always, "wps" when an office type is asked
};

// The add-in SDK's install query ({code, msg, data {version, path}}) through a short-lived SDK
// that is never started; code "1" when no installation is recorded.
nlohmann::json probeWpsInstall();

// null: "agent.env.typesMissing"; not an array, or an element that is not a non-negative JSON
// integer: "agent.env.typesInvalid"; []: "agent.env.typesEmpty"; no 21, 22 or 23: passed without
// looking at the probe; else passed only when the probe shows an installation ("wps" in data).
EnvCheckResult checkEnvironment(const nlohmann::json& types, const nlohmann::json& wpsProbe);

// {"installed"} plus "version" and "path" when not empty, from a probe whose "code" is the text
// "0" and whose "data" is an object with a non-empty version or path. Returns "installed".
bool wpsInstallRequirement(const nlohmann::json& wpsProbe, nlohmann::json* requirement = nullptr);

} // namespace cv_agent

// What every local operation route shares beside its reply body: the readers that take fields
// out of a request body, and the route settings with the engine reference, stored once at
// start-up and read by the handlers.
//
//   nlohmann::json req;
//   if (!parseJsonBody(request.body, &req) || !req.is_object()) return sendError(res, "agent.api.invalidJson", {});
//   std::string sid;
//   if (!readText(req, "sid", &sid)) return sendError(res, "apiOpInvalidRequest", {{"field", "sid"}});
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cv_op {
class Capability;
}

namespace cv_agent {

// Any JSON text (bounded nesting, no exception); false for text that is not JSON.
bool parseJsonBody(const std::string& text, nlohmann::json* out);

// The text readers give the empty text for a missing or null member and for a request that is
// not an object; they fail (false) only on a member of a type they do not take.
// A string, or a JSON integer (signed or unsigned) in decimal.
bool readIdText(const nlohmann::json& request, const std::string& key, std::string* out);
// A string only.
bool readText(const nlohmann::json& request, const std::string& key, std::string* out);
// A string as it is, any other value as its compact JSON text; never fails.
bool readRawText(const nlohmann::json& request, const std::string& key, std::string* out);
// A JSON integer in the signed 32-bit range, or a string of an optional sign and decimal digits
// in that range. Absent or null fails, as do floats, booleans and other strings.
bool readInt(const nlohmann::json& request, const std::string& key, int32_t* out);
// One value: a boolean; a number (non-zero is true); a string, lower-cased: "1", "true", "yes"
// true, "", "0", "false", "no" false, else a whole base-10 integer (non-zero is true). Null,
// objects, arrays and other texts fail.
bool readLenientBool(const nlohmann::json& value, bool* out);

struct OpRouteSettings {
    int teacherPort = 29292;
    std::string workRoot;
    std::string vdiskRoot;
    std::string vdiskDrive = "X";
    int64_t maxFileBytes = 50331648;
    int closeTimeoutSec = 9;
    std::vector<std::string> downloadHosts;
};

// Stores the settings and the engine reference; the first call of the process wins (start-up
// calls it once, before the server listens), a later one is refused with a warning.
bool storeOpRouteSettings(const OpRouteSettings& settings, const std::weak_ptr<cv_op::Capability>& engine);
// Tests: replaces both whatever was stored.
void setOpRouteSettingsForTest(const OpRouteSettings& settings, const std::weak_ptr<cv_op::Capability>& engine);

// Tests: back to nothing stored, so the next store is taken.
void clearOpRouteSettingsForTest();

// A copy of the stored settings (the defaults above before any were stored).
OpRouteSettings opRouteSettings();
// The engine while it lives; null once it is gone (or before it was stored).
std::shared_ptr<cv_op::Capability> opEngine();
bool opEngineAlive();

} // namespace cv_agent

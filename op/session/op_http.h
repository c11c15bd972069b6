// The operation API's request and reply records, the reply envelope {code, msg, msgKey, data},
// the operation table and the small readers of request bodies that dispatch and the open request
// share.
#pragma once

#include "op/driver/json_for_log.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>

namespace cv_op {

struct OpHttpRequest {
    std::string method;                            // upper case
    std::string path;                              // below the mount prefix
    std::map<std::string, std::string> query;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string remoteAddress;
    std::string origin;

    // The value of exactly that key, or the empty text.
    std::string header(const std::string& name) const;
    std::string queryValue(const std::string& name) const;
};

struct OpHttpResponse {
    int32_t status = 200;
    bool rawBytes = false;
    std::string contentType;
    std::string body;
    std::map<std::string, std::string> headers;
};

// Status, "application/json; charset=utf-8" and the compact text of `value`. Invalid UTF-8 in a
// string throws (nlohmann::json::type_error).
OpHttpResponse writeJsonResponse(const nlohmann::json& value, int32_t status = 200);

// The envelope builders. A null payload becomes an empty object.
nlohmann::json makeOpSuccess(const nlohmann::json& payload);
nlohmann::json makeOpError(const std::string& key, const std::string& detail, const nlohmann::json& payload);
nlohmann::json makeOpErrorEmpty(const std::string& key, const std::string& detail);

// Every leading and trailing "/" cut.
std::string trimSlashes(const std::string& path);
// The operation of a method and a cut path: "capabilities", "relay", "session.open",
// "session.status", "session.close", "resource.open", "resource.upload", "assess", or "".
std::string opNameFor(const std::string& method, const std::string& path);

// Drops "assets", "lastEvent", "lastError", "lastErrorDetail", "closeReason" and "result" when
// null, an empty text, an empty object or an empty array.
void pruneStatus(nlohmann::json& status);

// A member as text: a string as it is, an integer in decimal, a floating-point number with "%f";
// anything else (and a missing member or a non-object) is empty.
std::string jsonText(const nlohmann::json& object, const std::string& key);
// The member when it is an object, else an empty object.
nlohmann::json jsonObjectMember(const nlohmann::json& object, const std::string& key);
// Every member of an object into `out`: strings as they are, bools "true"/"false", integers in
// decimal, floating-point numbers with "%f"; null, objects and arrays skipped; later keys win.
void flattenJsonObject(const nlohmann::json& object, std::map<std::string, std::string>& out);

// The steady clock in milliseconds (the request waits use it, not the engine clock).
int64_t steadyNowMs();

// The one parser of JSON from outside (request bodies, rule replies, driver result texts): whole
// text, no comments, nesting at most 64 levels; never throws. False with a reason (may be null).
bool parseJsonText(const std::string& text, nlohmann::json* out, std::string* error = nullptr);

// Open request field rules.
bool isSidChar(char c);                           // A-Z a-z 0-9 . _ -
bool isValidSid(const std::string& sid);          // 1-64 sid characters; not ".", "..", no dot at either end
bool isValidQuestionId(const std::string& id);    // 1-64 of letters, digits, - . _; not all dots
std::string defaultExtensionForType(int32_t type);   // .docx, .xlsx, .pptx for 21-23; .zip otherwise
// Cut at "?"/"#": ends in ".enz"/"_enz" and the name without those four characters has no extension.
bool isLegacyEnzUrl(const std::string& url);

} // namespace cv_op

// The service version floor: the lowest console version that the central platform still serves.
//
// At start-up, once the HTTP client facade is up, the console asks the platform for its floor
// (POST <server>/sysCommonConfig/getVersion, the floor is the reply's data.val) and refuses to run
// below it, or when it cannot get a valid answer at all. The two records of the outcome lie in the
// console's update folder (UpdatePaths): last_failure.floor.json after a blocked probe,
// service_health.ok after a passed one. The console never reads them back.
//
//   ServiceFloorResult r = probeServiceFloor({addr, "3.0.0", 10000}, {});
//   if (r.reason != ServiceFloorReason::Ok) writeServiceFloorFailure(paths.lastFailureFloorJson(), ...);
//
// Every failure is a result value; nothing here throws. GUI thread at start-up; no state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace cv_update_qt {

struct ServiceFloorRequest {
    std::string serverAddr;       // [center] server_addr as configured
    std::string currentVersion;   // the running console's version, N.N.N
    uint32_t timeoutMs = 10000;   // the one HTTP request
};

// Both operations are optional. Without `post` the default postServiceFloorRequest is used and
// readiness is Http::isInitialized; a given `post` without `isHttpReady` counts as ready.
struct ServiceFloorHooks {
    // (url, timeout ms, out HTTP status, out body, out timed-out flag, out error text) -> true when
    // an HTTP reply (any status) was received.
    using Post = std::function<bool(const std::string& url, uint32_t timeoutMs, int* httpStatus, std::string* body,
                                    bool* timedOut, std::string* errorText)>;
    Post post;
    std::function<bool()> isHttpReady;
};

enum class ServiceFloorReason : int32_t {
    Ok = 0,                  // the running version is not below the floor
    ConfigMissing = 1,       // no server address
    HttpNotInitialized = 2,  // the HTTP facade is not initialised
    ConnectFailed = 3,       // no reply, not a time-out
    Timeout = 4,             // no reply because of a time-out
    InvalidResponse = 5,     // non-2xx, bad JSON, bad data / data.val, unparsable version
    CodeNonzero = 6,         // the reply's code is not zero
    BelowFloor = 7           // the running version is lower than data.val
};

struct ServiceFloorResult {
    ServiceFloorReason reason = ServiceFloorReason::Ok;
    int32_t httpStatus = 0;   // 0 when no reply arrived
    std::string minVersion;   // the platform's floor as received; empty when none
    std::string message;      // empty when reason is Ok
};

// "ok", "config_missing", "http_not_initialized", "connect_failed", "timeout",
// "invalid_response", "code_nonzero", "below_floor"; "unknown" for any other value.
const char* serviceFloorReasonName(int reason);
inline const char* serviceFloorReasonName(ServiceFloorReason reason) {
    return serviceFloorReasonName(static_cast<int>(reason));
}

// One blocking exchange at most, no retries.
ServiceFloorResult probeServiceFloor(const ServiceFloorRequest& request, const ServiceFloorHooks& hooks);

// Judges one reply: status 2xx, a JSON object, "code" "0" or the number 0, "data" an object,
// "data"."val" a strict version, the running version a strict version and not lower.
ServiceFloorResult parseServiceFloorReply(int httpStatus, const std::string& body, const std::string& currentVersion);

// The default post operation: one POST through the HTTP facade with an empty form body and no
// retry. True for any reply with an HTTP status; false with the facade's error text otherwise
// (timedOut set for the time-out error types).
bool postServiceFloorRequest(const std::string& url, uint32_t timeoutMs, int* httpStatus, std::string* body,
                             bool* timedOut, std::string* errorText);

// What service_health.ok names.
struct ServiceHealthInfo {
    std::string app;
    std::string txid;
    std::string version;
    std::string build;
    std::string path;   // where the record goes (UpdatePaths::serviceHealthOk)
};

// last_failure.floor.json at `path`: {schema 1, app, txid, reason "service_floor_<name>", message,
// min_version, http_status, at}. False with the save error in *errorText (may be null).
bool writeServiceFloorFailure(const std::string& path, const std::string& app, const std::string& txid,
                              const ServiceFloorResult& result, std::string* errorText);

// service_health.ok at info.path: {schema 1, app, txid, mode "service", version, build,
// checks {http, db, controllers: true}, at}. False with the save error in *errorText (may be null).
bool writeServiceHealth(const ServiceHealthInfo& info, std::string* errorText);

} // namespace cv_update_qt

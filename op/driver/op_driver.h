// The contract between the operation engine and a driver that carries an operation question out
// in its host (an office suite, a browser): what it serves, whether its host is usable, and the
// long operations, each answered through a completion called exactly once.
#pragma once

#include "op/session/open_request.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cv_op {

struct DriverInfo {
    std::string name;                      // "wps", "web"
    std::vector<int32_t> questionTypes;    // in the driver's order
    std::vector<int32_t> modes;            // informational
    int32_t maxSessions = 1;               // informational
};

// The completion value of every long driver operation.
struct OpResult {
    bool ok = false;
    nlohmann::json data;
    std::string msgKey;
    std::string detail;
    bool retryable = false;

    // ok true with `data`. (The bool member is `ok`, so the maker has its own name.)
    static OpResult success(nlohmann::json data);
    // ok false, data null.
    static OpResult fail(const std::string& msgKey, const std::string& detail, bool retryable);
};

using OpCompletion = std::function<void(OpResult)>;

// Calls a non-empty completion with the result moved into it.
void invokeCompletion(OpCompletion& completion, OpResult result);

struct SaveRequest {};

struct AssessRequest {
    int32_t questionType = 0;      // 0: the session's
    nlohmann::json rule;           // the answer rule as a string or as structured JSON
};

struct CloseRequest {
    bool sendEndExam = false;      // ask the add-in to end the exam (it then reports the final answer)
    bool resetEnvironment = false; // after releasing, end the host's processes and empty the work folders
};

struct AddinMessage {
    int32_t clientIndex = 0;
    std::string msgName;
    nlohmann::json msgData;
};

class IOpDriver {
public:
    virtual ~IOpDriver() = default;
    virtual DriverInfo describe() = 0;
    // True when the driver can work on this machine; otherwise a reason (`reason` may be null).
    virtual bool checkEnvironment(std::string* reason) = 0;
    // Whether the driver still holds a live document for the sid. Base: true, reason cleared.
    virtual bool isAlive(const std::string& sid, std::string* reason);
    // True when the state is known, with `open` set. Base: unknown, not open.
    virtual bool documentState(const std::string& sid, bool* open);
    virtual void open(const OpenRequest& request, OpCompletion completion) = 0;
    virtual void save(const SaveRequest& request, OpCompletion completion) = 0;
    virtual void assess(const AssessRequest& request, OpCompletion completion) = 0;
    virtual void close(const CloseRequest& request, OpCompletion completion) = 0;
    virtual void onNotification(const AddinMessage& message) = 0;
    // Sends a named action to the session's add-in client. Base: nothing sent, false.
    virtual bool emitAction(const std::string& sid, const std::string& name, const nlohmann::json& params);
    // The heartbeat of the engine that owns the machine's host relay (every few seconds, on the
    // engine's worker, sessions or not): a relay the driver started that has died is started
    // again. Base: nothing.
    virtual void heartbeat();
};

} // namespace cv_op

// Opening an operation question on the student machine (POST /local/op/ques/open): the request is
// checked, the question's data fetched from the console, an existing session of the same sid
// reused, reopened or replaced, sessions another student left behind taken over, and a new record
// handed to a detached open worker that opens it in the engine (one engine open at a time) and
// follows it until the document is ready. The reply never waits for the engine.
//
// Also the small pieces the other operation routes share: the default sid and its check, the
// download host check, the detached-task launcher and the drive text.
#pragma once

#include "agent/relay/op_ctx.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}

namespace cv_agent {

void handleOpOpen(const httplib::Request& request, httplib::Response& response);

// "q" + studentCode + "-" + questionId, then "-" + subId when there is one.
std::string makeDefaultSid(const std::string& studentCode, const std::string& questionId, const std::string& subId);
// 1 to 64 of ASCII letters, digits, ".", "_", "-", neither first nor last one of ".", "_", "-",
// and holding the student code when one is given.
bool isValidSid(const std::string& sid, const std::string& studentCode);

struct StaleScan {
    std::vector<std::shared_ptr<OpCtx>> sessions;   // another student's, idle over 180 s
    bool busy = false;                              // another student's, active within 180 s
    bool closing = false;                           // some record is closing
};
StaleScan findStaleSessions(const std::string& studentCode, const std::string& serviceId, int64_t nowMs);

// The URL's host (no user part, no port) is "127.0.0.1", "localhost", or stands in the list
// (exactly, or as "*"). An empty host never passes.
bool isAllowedDownloadHost(const std::string& url, const std::vector<std::string>& hosts);
// The same path after scheme and host, query and fragment left out.
bool sameUrlPath(const std::string& a, const std::string& b);

// The record's lifetime in seconds from the first of "remainingSecs", "remainingSec" holding a
// number: that + 600, within 600..43200; 14400 without one.
int opTtlSec(const nlohmann::json& request);

// Runs `task` on a new detached thread; when no thread can be started the task is dropped with a
// warning (false).
bool spawnDetached(std::function<void()> task);
// Tests: how the thread is started (may throw std::system_error); empty restores std::thread.
using ThreadStarter = std::function<void(std::function<void()>)>;
void setThreadStarterForTest(ThreadStarter starter);

// Where the question's files are, as the student is told. This platform has no drive letters:
// the folder that the drive of the stored route settings maps, or "" while it maps none (and
// without a drive).
std::string vdiskText();

// The open worker of one record and the engine open it runs.
void runOpenWorker(const std::shared_ptr<OpCtx>& record, const std::string& content);
void openInEngine(const std::shared_ptr<OpCtx>& record, const std::string& content);

} // namespace cv_agent

// How the agent server's requests and replies are logged: the "[http]" lines of the agent log and
// the body lines of the "local_api" data log, with secrets masked. The exam page polls a few paths
// all the time (heartbeat, commands, remaining time, status, the agent's own status); those quiet
// paths get no "[http]" line and their bodies are logged only when what they carry changes. The
// server makes and writes these lines on the log's own thread (CvLog::defer); a poll answered as
// the one before, which would log nothing, is not handed to that thread at all.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace httplib {
struct Request;
}

namespace cv_agent {

// A path (or a whole URL, query ignored) that is "/local/status", "/local/op/ques/status", or one of the six
// student prefixes followed by exactly "heartbeat", "commands", "remaining-time" or "status".
bool isQuietPath(const std::string& pathOrUrl);

// True when this body (its digest) differs from the last one logged for direction|path|sid, and
// remembers it. The table is cleared whole once it holds more than 256 keys.
bool quietBodyChanged(const std::string& direction, const std::string& path, const std::string& sid, int status,
                      const std::string& body);
void resetQuietBodies();   // tests (both tables)

// Hands a quiet path's log job (`makeJob()`) to the log's thread (CvLog::defer), unless the job
// would log nothing: the body and status are those of the job last handed over for
// direction|path|sid, and that job was `silent`, one that logs nothing when its body comes again
// (what the change detector already saw; no error line). A key's jobs reach the log in the order
// decided here. `silent` and `makeJob` are called only for a job handed over; a job the log drops
// leaves the table as it was. Bounded as the change detector's table. True when a job was handed over.
bool deferQuietJob(const std::string& direction, const std::string& path, const std::string& sid, int status,
                   const std::string& body, const std::function<bool()>& silent,
                   const std::function<std::function<void()>()>& makeJob);

// The status, then "|name=value" for each digest field found at the top level or in "data" of a
// JSON object body; a body that is no JSON object adds "|" and bodyForLog(body, 256).
std::string bodyDigest(int status, const std::string& body);

// One "local_api" data line: direction, method, path, "status=" status, "body=" body text.
void logLocalApiBody(const std::string& direction, const std::string& method, const std::string& path,
                     int status, const std::string& body, const std::string& contentType = std::string());

// The same line with the body already made by bodyForLog(body, 4096, contentType).
void logLocalApiLine(const std::string& direction, const std::string& method, const std::string& path, int status,
                     const std::string& shownBody);

// The body as it may be logged. A multipart body or one of another non-text type is only
// "<N bytes, type>"; a form-encoded body gets "***" for the value of every sensitive name; a JSON
// body gets "***" for every sensitive member (compact); any other text stays as it is. Then cut to
// maxLength bytes, line breaks made blanks, and "...(truncated)" appended when cut.
std::string bodyForLog(const std::string& body, size_t maxLength, const std::string& contentType = std::string());

// A JSON body with every sensitive member's value "***", compact; any other body unchanged.
std::string redactBodyForLog(const std::string& body);
// Walks objects and arrays, replacing the value of every sensitive member with "***".
void redactJsonForLog(nlohmann::json& value);
// A form-encoded body with the value of every sensitive field name replaced by "***".
std::string redactFormForLog(const std::string& body);

// The lower-cased key contains "serverkey", "apikey", "appkey", "secret", "password", "token",
// "sessionid" or "jsessionid".
bool isSensitiveLogKey(const std::string& key);

} // namespace cv_agent

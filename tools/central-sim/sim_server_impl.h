// Internals of CentralSim shared by its source files (server frame, platform calls, cloud side,
// control API, portal). Not for use outside tools/central-sim/.
#pragma once

#include "tools/central-sim/sim_codec.h"
#include "tools/central-sim/sim_fixture.h"
#include "tools/central-sim/sim_server.h"

#include "common/bounded_json.h"
#include "common/connection_front.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cv_central_sim {

using nlohmann::json;

struct SimSession {
    std::string id;
    std::string userCode;
    std::string userType;
    std::string userName;
    bool expired = false;
    int64_t issuedAt = 0;
};

// One injected fault: applies to the next `remaining` requests whose path matches.
struct SimFault {
    std::string path;          // exact path, or a prefix when it ended with "*"
    bool prefix = false;
    int remaining = 1;
    int status = 0;            // HTTP status to answer with; 0: the normal one (200 for raw replies)
    int delayMs = 0;           // wait before answering
    std::string reply;         // "", "empty", "nonJson", "numericCode", "arrayData", "size", "raw"
    size_t size = 0;           // body size of reply "size"
    std::string body;          // body of reply "raw"
    std::string contentType;   // content type of reply "raw"
    json data;                 // array of reply "arrayData" (default two small objects)
    bool drop = false;         // close the connection without answering
    int every = 1;             // only every n-th matching request gets the fault
    int seen = 0;              // matching requests so far
    std::string front;         // "" the platform port, "s3" the S3 front
    int64_t dropAfterBytes = -1;   // >= 0: the normal reply, cut off after this many body bytes
    json toJson() const;
};

// The Upyun purge API's state (sim_upyun_purge.cpp).
struct SimPurgeState {
    struct Token {
        std::string name;
        std::string scope;
        int64_t expiresAt = 0;
    };
    struct Task {
        std::string url;
        int polls = 0;
        int pollsToFinish = 1;
    };
    std::map<std::string, Token> tokens;            // access token -> token
    std::map<int64_t, Task> tasks;                  // task id -> task
    int64_t nextTaskId = 1;
    int pollsToFinish = 1;                          // polls until a new task reports 100
    std::map<std::string, int> pollsByUrl;          // per-URL override of pollsToFinish
};

enum class ClockForm { Text, Number, Decimal, Zero };

// A reply: the platform envelope {"code","msg","data"}, or a raw body.
struct Reply {
    int status = 200;
    std::string code = "0";
    std::string msg = "ok";
    json data = json::object();
    bool raw = false;
    std::string body;
    std::string contentType;
    std::string location;
    std::string filePath;      // raw reply streamed from this file
    std::vector<std::pair<std::string, std::string>> headers;   // extra reply headers
    int64_t dropAfterBytes = -1;   // >= 0: close the connection after this many body bytes

    void fail(const std::string& c, const std::string& m) {
        code = c;
        msg = m;
        data = json::object();
    }
};

// One request as the handlers see it, with its body decoded by content type.
struct Call {
    const httplib::Request& req;
    std::string method;
    std::string path;
    std::string query;          // raw query string, without "?"
    std::string contentType;    // as sent
    std::string base;           // the simulator's base URL for URLs in replies
    uint64_t seq = 0;           // journal sequence number (0 for control calls)
    int64_t dropAfterBytes = -1;   // from a fault: cut the reply body off after this many bytes
    json decoded = json::object();   // what a handler decoded, added to the journal entry
    std::string front;          // "" the platform port, "s3" the S3 front

    bool formOk = false;
    std::string formError;
    std::vector<FormField> form;
    bool multipartOk = false;
    std::string multipartError;
    std::vector<MultipartPart> parts;
    bool jsonOk = false;
    std::string jsonError;      // why the JSON body did not parse
    json jsonBody;
    std::vector<FormField> queryFields;

    explicit Call(const httplib::Request& r) : req(r) {}
    const std::string& body() const { return req.body; }
    const std::string* formValue(const std::string& name) const;
    const std::string* queryValue(const std::string& name) const;
    bool isForm() const;
    bool isJson() const;
    bool isMultipart() const;
};

// Codes of the simulated platform's refusals (the envelope's "code", always a text).
namespace codes {
constexpr const char* kOk = "0";
constexpr const char* kBadRequest = "400";
constexpr const char* kSession = "401";
constexpr const char* kNotFound = "404";
constexpr const char* kMethod = "405";
constexpr const char* kServer = "500";
} // namespace codes

struct CentralSim::Impl {
    SimOptions opt;
    SimFixture fixture;
    std::string minVersion;
    std::string storage;
    bool ownsStorage = false;
    int port = 0;
    bool started = false;

    std::unique_ptr<cv_common::ConnectionFront> server;

    std::mutex mu;                              // guards everything below
    std::map<std::string, SimSession> sessions;
    std::deque<json> journal;
    uint64_t nextSeq = 1;
    std::vector<SimFault> faults;
    int64_t clockOffset = 0;
    ClockForm clockForm = ClockForm::Text;
    std::map<std::string, json> exams;
    // Retest applications: exam id -> student code -> {"restAuditStatus", "status"} as the
    // platform's rows carry them (texts or numbers, as set).
    std::map<std::string, std::map<std::string, json>> retests;
    // What the platform holds of each student's exam record: exam id -> student id ->
    // {"status" (the last accepted updateStatus), "record" (the last accepted submitRecord entry)}.
    std::map<std::string, std::map<std::string, json>> records;
    bool stopping = false;
    std::condition_variable stopCv;
    std::atomic<uint64_t> idCounter{0};
    SimPurgeState purge;

    // The S3 front (sim_s3_front.cpp).
    std::unique_ptr<httplib::Server> s3Server;
    std::thread s3Thread;
    int s3Port = 0;
    bool startS3Front(std::string* error);
    void stopS3Front();
    void handleS3(const httplib::Request& req, httplib::Response& res);

    // sim_server.cpp
    void handle(const httplib::Request& req, httplib::Response& res);
    void send(const Reply& reply, httplib::Response& res) const;
    std::string baseFor(const httplib::Request& req) const;
    int64_t nowSecs();
    bool waitMs(int ms);                        // false when the simulator stops meanwhile
    uint64_t journalArrival(const Call& call);
    void journalCompletion(uint64_t seq, const Reply& reply, const json& fault, const json& decoded);
    bool takeFault(const std::string& path, SimFault* out, const std::string& front = std::string());
    void resetState();
    std::string storagePath(const std::string& sub) const { return storage + "/" + sub; }

    // sim_platform.cpp
    bool handlePlatform(Call& call, Reply& reply);
    bool checkSession(const std::string& id, bool present, const char* where, Reply& reply,
                      SimSession* out);
    json servedDocument(const std::string& id, const std::string& base, bool* found);

    // sim_cloud.cpp
    bool handleCloud(Call& call, Reply& reply);
    // sim_upyun_purge.cpp: the purge API under /upyun/, and its control call
    bool handleUpyunPurge(Call& call, Reply& reply);
    bool handleCloudControl(Call& call, Reply& reply);
    std::string resUrl(const std::string& base) const;

    // sim_control.cpp
    void handleControl(Call& call, Reply& reply);

    // sim_portal.cpp
    bool handlePortal(Call& call, Reply& reply);

    // sim_bucket.cpp: the release bucket under /corvelware_update/
    bool handleBucket(Call& call, Reply& reply);

    // sim_server.cpp: static files (/materials/, /uploads/)
    bool handleFiles(Call& call, Reply& reply);

    SimSession issueSession(const std::string& userCode, const std::string& userType,
                            const std::string& userName, const std::string& wantedId);
};

// Shared helpers.
std::string numberOrText(const json& v);     // a string unchanged, an integer in decimal, else ""
std::string contentTypeForName(const std::string& name);
bool isSafeFileName(const std::string& name);  // [A-Za-z0-9._-], not "." or "..", no leading dot
bool writeFileAtomic(const std::string& path, const std::string& bytes, std::string* error);
bool readWholeFile(const std::string& path, std::string* out);
bool makeDirs(const std::string& path);
// A success envelope padded to exactly `size` bytes (at least exactSizeMinimum()).
std::string exactSizeBody(size_t size);
size_t exactSizeMinimum();

} // namespace cv_central_sim

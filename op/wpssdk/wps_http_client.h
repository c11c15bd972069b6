// WpsHttpClient: the add-in SDK's HTTP client for the office suite's local JavaScript add-in relay.
// Every exchange is one POST: "/version" (is the relay up, which version), "/askwebnotify" (the
// long poll for an add-in's messages) and "/transfer/runParams" (one call handed to the add-in,
// packed as a "ksowebstartup" launch address around the base64 text of the call).
//
// One thread at a time uses an instance; distinct instances run in parallel. The transport always
// speaks plain HTTP, whatever the base URL's scheme says.
#pragma once

#include "op/wpssdk/client_cfg_data.h"
#include "op/wpssdk/wps_action.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace cv_wpssdk {

// The outcome of one raw POST.
struct HttpResult {
    bool ok = false;     // a reply was received
    int status = 0;      // its HTTP status when ok
    int error = 0;       // the transport's error code (cpp-httplib's Error) when not ok
    std::string body;    // the reply body when ok
};

class WpsHttpClient {
public:
    // Splits the base URL (splitBaseUrl) and prepares the transport: connection time-out 5 s,
    // read time-out readTimeoutSec, write time-out 10 s. Connects only per request. A port that is
    // not a number throws std::invalid_argument("invalid stoi argument"), one out of int range
    // std::out_of_range("stoi argument out of range").
    WpsHttpClient(const std::string& baseUrl, int readTimeoutSec);
    ~WpsHttpClient();
    WpsHttpClient(const WpsHttpClient&) = delete;
    WpsHttpClient& operator=(const WpsHttpClient&) = delete;

    // Host: the text after the first "://" up to its first ":"; port: the leading decimal number
    // after that ":", 80 when there is none. Throws as the constructor does.
    static void splitBaseUrl(const std::string& baseUrl, std::string* host, int* port);

    const std::string& host() const;
    int port() const;
    // Replaces the read time-out (milliseconds).
    void setReadTimeoutMs(int ms);

    // One POST of body with that Content-Type.
    HttpResult rawPost(const std::string& path, const std::string& body, const std::string& contentType);
    // The parsed reply of a 200 (null when it is not JSON), a failure envelope for another status
    // ("HTTP error: " status) or no reply ("HTTP request failed: " error). Logged unless quiet.
    nlohmann::json post(const std::string& path, const std::string& body, const std::string& contentType,
                        bool quiet = false);
    nlohmann::json postJson(const std::string& path, const nlohmann::json& json, const std::string& contentType,
                            bool quiet = false);
    // The body of the last reply to post; empty after a transport failure.
    std::string lastResponseBody() const;

    // The relay's version text without trailing line breaks and spaces; empty on any failure.
    std::string getVersion();
    // The long poll for the record's add-in; messageId is sent only when lastMsgId >= 0. Quiet.
    nlohmann::json askWebNotify(const ClientCfgData& record, int lastMsgId);
    // Hands the action to the record's add-in, retrying twice after 600 ms while the relay answers
    // "No Plugin named". Returns the relay's last reply (its acknowledgement).
    nlohmann::json runParams(const WpsAction& action, const ClientCfgData& record);

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace cv_wpssdk

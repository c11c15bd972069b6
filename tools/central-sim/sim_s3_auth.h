// How the S3 front authenticates what it forwards: the policy of a browser-style POST upload
// (Signature Version 2: base64 policy signed with HMAC-SHA1) and the Signature Version 4
// Authorization header of every other signed request. Written from AWS's documentation, apart
// from the console's own client, so the two cannot share one mistake.
#pragma once

#include "tools/central-sim/sim_codec.h"
#include "tools/central-sim/sim_fixture.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace cv_central_sim {

// A refusal: the S3 error code (AccessDenied, SignatureDoesNotMatch, ...), the HTTP status
// and a message.
struct S3Refusal {
    std::string code;
    int status = 403;
    std::string message;
};

// Checks a POST upload to `bucket` (the path) whose form fields before the file part are `fields`
// and whose file has fileSize bytes: the access key, the signature of the policy under the
// account's secret, the policy's expiration against nowSecs, each condition against the form
// (the bucket condition against the path; "eq", "starts-with" and "content-length-range"), and
// that every form field is named by a condition. Field names compare without regard to case.
// `policy` receives the decoded policy when it could be read.
bool checkPostPolicy(const std::string& bucket, const std::vector<FormField>& fields, size_t fileSize,
                     const S3Account& account, int64_t nowSecs, S3Refusal* refusal, nlohmann::json* policy);

// One request as the front received it.
struct S3SignedRequest {
    std::string method;
    std::string path;            // as sent, percent-encoded, without the query
    std::string query;           // raw, without "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Checks an "AWS4-HMAC-SHA256" Authorization header: the account's access key, a request time
// within 15 minutes of nowSecs, the payload hash against the body, "host" among the signed
// headers, and the signature under the account's secret for the credential's scope.
bool verifySigV4(const S3SignedRequest& request, const S3Account& account, int64_t nowSecs, S3Refusal* refusal);

// Primitives (libgcrypt).
std::string hmacSha1Raw(const std::string& key, const std::string& data);
std::string hmacSha256Raw(const std::string& key, const std::string& data);
std::string sha256HexOf(const std::string& data);

// The S3 error document <Error><Code/><Message/><RequestId/></Error>.
std::string s3ErrorXml(const std::string& code, const std::string& message);

} // namespace cv_central_sim

// The simulator's fixture: demo users, the Upyun account, the exam documents and the folder of
// material files that the documents refer to.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace cv_central_sim {

struct SimUser {
    std::string userCode;
    std::string userType;   // "teacher" or "family"
    std::string userName;
};

// The storage account the simulated Upyun side accepts. The console's built-in cloud
// configuration must carry the same operator account and upload URL; the platform hands out the
// bucket, the form-API key and the resource URL through /sys/getUpYunConfig.
struct UpyunAccount {
    std::string bucket;
    std::string serverKey;
    std::string operatorName;
    std::string operatorPassword;
    std::string apiUsername;       // account of the purge API (tokens)
    std::string apiPassword;
};

// The account and bucket of the S3-compatible store behind the simulator's S3 front.
struct S3Account {
    std::string accessKey;
    std::string secretKey;
    std::string bucket;
};

struct SimFixture {
    std::string path;                              // the fixture file
    std::vector<SimUser> users;
    UpyunAccount upyun;
    S3Account s3;                                  // empty unless the fixture has "s3"
    std::map<std::string, nlohmann::json> exams;   // exam id -> exam document (the reply's data)
    std::string materialsDir;                      // absolute; files served under /materials/
    std::string minVersion;                        // empty when the fixture sets none
};

// The demo fixture shipped in tools/central-sim/fixtures/.
std::string defaultFixturePath();

bool loadFixture(const std::string& path, SimFixture* out, std::string* error);

// Copy of a JSON value with the placeholders of every string replaced:
//   {{SIM_BASE}}        the simulator's own base URL (scheme, host and port), e.g. http://127.0.0.1:29400
//   {{SIM_TIME}}        the simulator's current time as a platform time text (Asia/Shanghai)
//   {{SIM_TIME:+N}}     the same, N seconds later ({{SIM_TIME:-N}}: earlier)
nlohmann::json expandPlaceholders(const nlohmann::json& value, const std::string& base,
                                  int64_t nowSecs);
std::string expandPlaceholders(const std::string& text, const std::string& base, int64_t nowSecs);

} // namespace cv_central_sim

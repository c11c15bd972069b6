// Fuzz target: the simulator's S3 front checks of what clients send: a POST upload's form fields
// (one "name=value" per line; the first line is the bucket) and a Signature Version 4 request (the
// same lines read as headers).
#include "tools/central-sim/sim_s3_auth.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines = cv_central_sim::split(text, '\n');
    const std::string bucket = lines.empty() ? std::string() : lines.front();
    std::vector<cv_central_sim::FormField> fields;
    cv_central_sim::S3SignedRequest request{"GET", "/" + bucket, "", {}, ""};
    for (size_t i = 1; i < lines.size(); ++i) {
        const size_t eq = lines[i].find('=');
        const std::string name = lines[i].substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : lines[i].substr(eq + 1);
        fields.push_back({name, value});
        request.headers.emplace_back(name, value);
        if (name == "query") request.query = value;
        if (name == "body") request.body = value;
    }
    const cv_central_sim::S3Account account{"S3RVER", "S3RVER", "cv-sim-s3"};
    cv_central_sim::S3Refusal refusal;
    nlohmann::json policy;
    cv_central_sim::checkPostPolicy(bucket, fields, size, account, 1700000000, &refusal, &policy);
    cv_central_sim::verifySigV4(request, account, 1700000000, &refusal);
    return 0;
}

// What the open job hands to a driver's open: the question and its prepared local files.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace cv_op {

struct OpenRequest {
    std::string sid;
    int32_t questionType = 0;
    std::string questionId;
    std::string questionName;      // as the page sent it
    std::string content;
    std::string pro;
    std::string baseContent;
    std::string materialPath;      // decrypted material document; empty when none was downloaded
    std::string resourceDir;       // the session's "resource" folder
    std::string stddocPath;        // decrypted standard document; empty when none was downloaded
    std::string sessionDir;        // workRoot/sid/runId
    std::string vdiskRoot;
    std::string pluginName;
    std::string pluginUrl;
    nlohmann::json ruleString;     // the marking rule; null when there is none
    int32_t mode = 0;
    // The engine's relay ownership (OpRelay's role: 0 none, 1 owner, 2 attached). An attached
    // engine uses the relay as it runs and never ends or restarts it.
    int32_t relayRole = 0;
};

} // namespace cv_op

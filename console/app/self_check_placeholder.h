// TEMPORARY: stands in for the console's self-check mode until it is built. runSelfCheck fails
// with exit code 1 and says that the mode is not available. Delete this file and its .cpp, and
// include the real header in console_main.cpp, when the self-check exists.
#pragma once

#include <string>

namespace cv_mivo {

struct SelfCheckOptions {
    std::string installRoot;
    std::string dataRoot;
    std::string app;
    std::string txid;
    std::string expectVersion;
    std::string expectBuild;
    std::string nonce;
    std::string entry;
    std::string staticDir;
    std::string dbRoot;
};

struct SelfCheckResult {
    int code = 1;            // the process exit code
    std::string message;     // shown on failure
    std::string healthPath;  // the health file written on success
};

SelfCheckResult runSelfCheck(const SelfCheckOptions& options);

} // namespace cv_mivo

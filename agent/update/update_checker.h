// The agent's update check against the teacher console: the signed release manifest of this
// agent, the decision whether it is newer and under which rollout policy, and at start-up the
// download of its payload with resume and back-off, proved against the manifest's digest and put
// in place beside the executable.
//
//   cv_agent::UpdateChecker checker;
//   checker.setConfig(config);
//   checker.setTeacherBaseProvider([] { return std::string("http://10.0.0.1:29292"); });
//   checker.setCurrentVersion("3.0.0", "20261123144859");
//   checker.setStagingPath(exe + ".new");
//   UpdateCheckResult r = checker.checkAndDownload();
//
// Every side effect goes through the six hooks, public members with defaults; the decision itself
// touches neither the network nor the files. Nothing throws and nothing here logs, except the two
// download warnings named below.
#pragma once

#include "agent/core/run_records.h"
#include "common/manifest_signature.h"
#include "common/update/manifest.h"
#include "common/version_number.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cv_agent {

enum class UpdateCheckKind : int {
    Skipped = 0,
    UpToDate = 1,
    Available = 2,
    Downloaded = 3,
    Rejected = 4,
    Failed = 5
};

struct UpdateCheckResult {
    UpdateCheckKind kind = UpdateCheckKind::UpToDate;
    std::string currentVersion;
    std::string currentBuild;
    std::string newVersion;
    std::string newBuild;
    std::string policy;
    std::string path;
    std::string sha256;
    std::string message;
};

enum class ManifestFetchResult : int { Accepted = 0, FetchFailed = 1, Refused = 2 };

// The platform of this agent: the manifest's required os-arch and the platform query value.
std::string osArch();

using cv_common::buildNumberOf;
using cv_common::isNewerRelease;
// The rollout policy: "force" under the manifest's min_agent_version floor (floor set), else the
// override when it is neither empty nor "none", else the manifest's policy.
std::string resolveUpdatePolicy(const UpdateConfig& config, const cv_update::ReleaseManifest& manifest,
                                const std::string& currentVersion, bool& floor);

// Digests: white space trimmed, a leading "sha256:" in any case dropped, lower-cased.
std::string canonicalDigest(const std::string& text);
bool digestsEqual(const std::string& a, const std::string& b);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~.
std::string percentEncode(const std::string& text);
// base + the manifest path up to its last '/' + "/download?platform=<osArch>&file=<file>", both
// query values percent-encoded.
std::string buildUpdateDownloadUrl(const std::string& base, const std::string& manifestPath, const std::string& file);
// The first run of digits after the first "http" (case-insensitive; from the start without one).
int httpStatusOf(const std::string& error);

// The variable that shortens the start-up download's pause for tests: a whole number of seconds
// from 0 to 60, the longest pause drawn. Unset, empty or anything else: 60.
constexpr const char* kUpdatePauseLimitVariable = "CV_AGENT_TEST_UPDATE_PAUSE_MAX";
// The longest pause before the start-up download, in seconds (60 unless the variable says less).
int updatePauseLimitSeconds();

std::string fileNameOf(const std::string& path);
bool isAbsolutePath(const std::string& path);
std::string joinDirFile(const std::string& dir, const std::string& name);
std::string currentDirectory();
std::string makeAbsolute(const std::string& path);
// The text before the last separator, with the root and drive forms kept; "." without one.
std::string parentOf(const std::string& path);
bool appendFile(const std::string& destination, const std::string& source);
// rename(2) over the destination, then the destination's folder synced.
bool replaceFile(const std::string& source, const std::string& destination);

class UpdateChecker {
public:
    struct FetchReply {
        bool ok = false;
        int status = 0;
        std::vector<uint8_t> body;
        std::string error;
    };

    using FetchHook = std::function<FetchReply(const std::string& url)>;
    using DownloadHook = std::function<bool(const std::string& url, const std::string& path, std::string& error)>;
    using DownloadRangeHook =
        std::function<bool(const std::string& url, const std::string& path, uint64_t offset, std::string& error)>;
    using VerifyHook =
        std::function<cv_common::SigError(const std::vector<uint8_t>& data, const std::vector<uint8_t>& signature)>;
    using Sha256Hook = std::function<bool(const std::string& path, std::string& hexDigest)>;
    using SleepHook = std::function<void(int seconds)>;

    UpdateChecker();

    void setConfig(const UpdateConfig& config) { config_ = config; }
    void setTeacherBaseProvider(std::function<std::string()> provider) { baseProvider_ = std::move(provider); }
    void setCurrentVersion(const std::string& version, const std::string& build) {
        currentVersion_ = version;
        currentBuild_ = build;
    }
    void setDownloadDir(const std::string& dir) { downloadDir_ = dir; }
    void setStagingPath(const std::string& path) { stagingPath_ = path; }

    const UpdateConfig& config() const { return config_; }
    const std::string& downloadDir() const { return downloadDir_; }
    const std::string& stagingPath() const { return stagingPath_; }

    std::string teacherBase() const;
    ManifestFetchResult fetchManifest(const std::string& base, cv_update::ReleaseManifest& out, std::string& error);
    UpdateCheckResult check();
    UpdateCheckResult checkAndDownload();

    static FetchReply defaultFetch(const std::string& url);
    static bool defaultDownload(const std::string& url, const std::string& path, std::string& error);
    static bool defaultDownloadRange(const std::string& url, const std::string& path, uint64_t offset,
                                     std::string& error);
    static bool defaultSha256File(const std::string& path, std::string& hex);
    static void defaultSleep(int seconds);

    FetchHook fetch;
    DownloadHook download;
    DownloadRangeHook downloadRange;   // may be empty: download is used
    VerifyHook verifySignature;
    Sha256Hook sha256File;
    SleepHook sleep;

private:
    // Steps shared by check and checkAndDownload; false when the result is final.
    bool decide(UpdateCheckResult& result, cv_update::ReleaseManifest& manifest, std::string& base);

    UpdateConfig config_;
    std::function<std::string()> baseProvider_;
    std::string downloadDir_;
    std::string stagingPath_;
    std::string currentVersion_;
    std::string currentBuild_;
};

} // namespace cv_agent

// Where the console and the updater meet on disk: path joining, the layout record UpdatePaths and
// the builders of update-bucket URLs (normalizePath and the platform token currentPlatform come
// from common/platform). Nothing here touches the disk.
#pragma once

#include "common/platform/file_system.h"
#include "common/platform/platform_id.h"

#include <string>
#include <vector>

namespace cv_update {

// base + "/" + relative, both normalised, leading "/" of the relative part removed.
std::string joinPath(const std::string& base, const std::string& relative);

// Every update-related path, derived from the install root, the data root (PathCfg::orgRoot in the
// console) and the application id ("cv_mivo").
class UpdatePaths {
public:
    UpdatePaths() = default;
    UpdatePaths(const std::string& installRoot, const std::string& dataRoot, const std::string& app);

    // All three fields non-empty. Check before using the accessors.
    bool isValid() const;

    const std::string& installRoot() const { return installRoot_; }
    const std::string& dataRoot() const { return dataRoot_; }
    const std::string& app() const { return app_; }

    std::string updateDir() const;             // {dataRoot}/update/{app}
    std::string statusJson() const;            // {updateDir}/status.json
    std::string decisionJson() const;          // {updateDir}/decision.json
    std::string drainDone() const;             // {updateDir}/drain.done
    std::string lastFailureJson() const;       // {updateDir}/last_failure.json
    std::string lastFailureFloorJson() const;  // {updateDir}/last_failure.floor.json
    std::string serviceHealthOk() const;       // {updateDir}/service_health.ok
    std::string healthMarker(const std::string& name) const;  // {updateDir}/health.{name}.ok
    std::string journalDir() const;            // {dataRoot}/.update/{app}
    std::string journalJson() const;           // {journalDir}/journal.json
    std::string journalBak() const;            // {journalDir}/journal.json.bak
    std::string binDir() const;                // {dataRoot}/bin/{app}
    std::string updaterExe() const;            // {binDir}/cv_updater
    std::string updaterVersionJson() const;    // {binDir}/cv_updater.version.json
    std::string stagedExe() const;             // {binDir}/cv_updater.staged
    std::string stagedJson() const;            // {binDir}/cv_updater.staged.json
    std::string stagedDownload() const;        // {binDir}/cv_updater.staged.download
    std::string txMarker() const;              // {installRoot}/.cv_tx (a folder)
    std::string updateLock() const;            // {installRoot}/.cv_update.lock
    std::string maintLock() const;             // {installRoot}/.cv_maint.lock

private:
    std::string installRoot_;
    std::string dataRoot_;
    std::string app_;
};

// The URL without its trailing "/".
std::string trimTrailingSlashes(const std::string& url);
// trimTrailingSlashes(base) + "/" + each segment, unchanged (an empty segment gives an empty step).
std::string joinUrl(const std::string& base, const std::vector<std::string>& segments);

// base/corvelware_update/{folder}/{s1}/{s2}/{s3}/{file}
std::string bucketUrl(const std::string& base, const std::string& folder, const std::string& s1,
                      const std::string& s2, const std::string& s3, const std::string& file);
// base/corvelware_update/{folder}/{s1}/{s2}/{s3}/{s4}/{file}
std::string bucketUrl(const std::string& base, const std::string& folder, const std::string& s1,
                      const std::string& s2, const std::string& s3, const std::string& s4,
                      const std::string& file);

// {base}/corvelware_update/cv_agents/{app}/{channel}/{platform}/manifest.json
std::string agentManifestUrl(const std::string& base, const std::string& app, const std::string& channel,
                             const std::string& platform);
// {base}/corvelware_update/cv_agents/{app}/{channel}/{version}/{platform}/{path}
std::string agentFileUrl(const std::string& base, const std::string& app, const std::string& channel,
                         const std::string& version, const std::string& platform, const std::string& path);
// {base}/corvelware_update/cv_updaters/{app}/{platform}/{file}
std::string updaterDescriptorUrl(const std::string& base, const std::string& app, const std::string& platform,
                                 const std::string& file);

// The URL's part from "/corvelware_update/" on, put under `base` (trailing "/" removed);
// "" when either is empty or the URL has no such segment.
std::string rebaseBucketUrl(const std::string& base, const std::string& url);

} // namespace cv_update

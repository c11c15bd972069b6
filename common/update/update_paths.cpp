#include "common/update/update_paths.h"

namespace cv_update {

std::string joinPath(const std::string& base, const std::string& relative) {
    if (base.empty()) return normalizePath(relative);
    const std::string b = normalizePath(base);
    std::string r = normalizePath(relative);
    size_t lead = 0;
    while (lead < r.size() && r[lead] == '/') ++lead;
    r.erase(0, lead);
    if (b.empty()) return r;
    if (r.empty()) return b;
    if (b.back() == '/') return b + r;
    return b + "/" + r;
}

UpdatePaths::UpdatePaths(const std::string& installRoot, const std::string& dataRoot, const std::string& app)
    : installRoot_(normalizePath(installRoot)), dataRoot_(normalizePath(dataRoot)), app_(app) {}

bool UpdatePaths::isValid() const { return !installRoot_.empty() && !dataRoot_.empty() && !app_.empty(); }

std::string UpdatePaths::updateDir() const { return joinPath(joinPath(dataRoot_, "update"), app_); }
std::string UpdatePaths::statusJson() const { return joinPath(updateDir(), "status.json"); }
std::string UpdatePaths::decisionJson() const { return joinPath(updateDir(), "decision.json"); }
std::string UpdatePaths::drainDone() const { return joinPath(updateDir(), "drain.done"); }
std::string UpdatePaths::lastFailureJson() const { return joinPath(updateDir(), "last_failure.json"); }
std::string UpdatePaths::lastFailureFloorJson() const { return joinPath(updateDir(), "last_failure.floor.json"); }
std::string UpdatePaths::serviceHealthOk() const { return joinPath(updateDir(), "service_health.ok"); }
std::string UpdatePaths::healthMarker(const std::string& name) const {
    return joinPath(updateDir(), "health." + name + ".ok");
}
std::string UpdatePaths::journalDir() const { return joinPath(joinPath(dataRoot_, ".update"), app_); }
std::string UpdatePaths::journalJson() const { return joinPath(journalDir(), "journal.json"); }
std::string UpdatePaths::journalBak() const { return joinPath(journalDir(), "journal.json.bak"); }
std::string UpdatePaths::binDir() const { return joinPath(joinPath(dataRoot_, "bin"), app_); }
std::string UpdatePaths::updaterExe() const { return joinPath(binDir(), "cv_updater"); }
std::string UpdatePaths::updaterVersionJson() const { return joinPath(binDir(), "cv_updater.version.json"); }
std::string UpdatePaths::stagedExe() const { return joinPath(binDir(), "cv_updater.staged"); }
std::string UpdatePaths::stagedJson() const { return joinPath(binDir(), "cv_updater.staged.json"); }
std::string UpdatePaths::stagedDownload() const { return joinPath(binDir(), "cv_updater.staged.download"); }
std::string UpdatePaths::txMarker() const { return joinPath(installRoot_, ".cv_tx"); }
std::string UpdatePaths::updateLock() const { return joinPath(installRoot_, ".cv_update.lock"); }
std::string UpdatePaths::maintLock() const { return joinPath(installRoot_, ".cv_maint.lock"); }

std::string trimTrailingSlashes(const std::string& url) {
    size_t n = url.size();
    while (n > 0 && url[n - 1] == '/') --n;
    return url.substr(0, n);
}

std::string joinUrl(const std::string& base, const std::vector<std::string>& segments) {
    std::string out = trimTrailingSlashes(base);
    for (const auto& s : segments) {
        out.push_back('/');
        out.append(s);
    }
    return out;
}

std::string bucketUrl(const std::string& base, const std::string& folder, const std::string& s1,
                      const std::string& s2, const std::string& s3, const std::string& file) {
    return joinUrl(base, {"corvelware_update", folder, s1, s2, s3, file});
}

std::string bucketUrl(const std::string& base, const std::string& folder, const std::string& s1,
                      const std::string& s2, const std::string& s3, const std::string& s4,
                      const std::string& file) {
    return joinUrl(base, {"corvelware_update", folder, s1, s2, s3, s4, file});
}

std::string agentManifestUrl(const std::string& base, const std::string& app, const std::string& channel,
                             const std::string& platform) {
    return bucketUrl(base, "cv_agents", app, channel, platform, "manifest.json");
}

std::string agentFileUrl(const std::string& base, const std::string& app, const std::string& channel,
                         const std::string& version, const std::string& platform, const std::string& path) {
    return bucketUrl(base, "cv_agents", app, channel, version, platform, path);
}

std::string updaterDescriptorUrl(const std::string& base, const std::string& app, const std::string& platform,
                                 const std::string& file) {
    return joinUrl(base, {"corvelware_update", "cv_updaters", app, platform, file});
}

std::string rebaseBucketUrl(const std::string& base, const std::string& url) {
    if (base.empty() || url.empty()) return std::string();
    const size_t pos = url.find("/corvelware_update/");
    if (pos == std::string::npos) return std::string();
    return trimTrailingSlashes(base) + url.substr(pos);
}

} // namespace cv_update

#include "common/update/updater_bootstrap.h"

#include "common/build_info.h"
#include "common/child_process.h"
#include "common/cv_file.h"
#include "common/cv_log.h"
#include "common/manifest_signature.h"
#include "common/mask_url_secrets.h"
#include "common/update/http_download.h"
#include "common/update/json_util.h"
#include "common/update/manifest.h"
#include "common/update/staged_updater.h"
#include "common/version_number.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

namespace cv_update {

using cv_common::CvFile;
using nlohmann::json;

namespace {

constexpr int kDefaultConnectMs = 3000;
constexpr int kDefaultFetchBudgetMs = 8000;
constexpr int kSmokeTimeoutMs = 15000;

int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool isValidVersion(const std::string& v) {
    int a = 0, b = 0, c = 0;
    return cv_common::parseVersion(v, &a, &b, &c);
}

} // namespace

std::string parseUpdaterDescriptor(const std::string& text, const std::string& platform, UpdaterDescriptor& d) {
    json j;
    std::string parseError;
    if (!parseJson(text, j, &parseError)) return parseError;
    int64_t schema = 0;
    if (!j.is_object() || !j.contains("schema") || !jsonInteger(j["schema"], schema) || schema != 1)
        return "unsupported updater.json schema";
    auto str = [&](const char* k) { return j.contains(k) && j[k].is_string(); };
    if (!str("version") || !str("build") || !str("url") || !str("sha256") || !j.contains("size") ||
        !jsonInteger(j["size"], d.size))
        return "updater.json is missing required fields";
    d.version = j["version"].get<std::string>();
    d.build = j["build"].get<std::string>();
    d.url = j["url"].get<std::string>();
    d.sha256 = j["sha256"].get<std::string>();
    if (j.contains("os-arch") && j["os-arch"].is_string()) d.osArch = j["os-arch"].get<std::string>();
    if (!d.osArch.empty() && d.osArch != platform) return "updater.json os mismatch";
    if (!isValidVersion(d.version) || !cv_common::parseNonNegativeInt64(d.build, &d.buildNumber))
        return "updater.json version/build is invalid";
    if (!isSha256Hex(d.sha256)) return "updater.json sha256 is malformed";
    if (d.url.empty() || d.size <= 0) return "updater.json url/size is invalid";
    return std::string();
}

namespace {

// Size and SHA-256 of a file, or -1 and "" when it cannot be read.
void fileIdentity(const std::string& path, int64_t& size, std::string& sha256) {
    size = -1;
    sha256.clear();
    if (!CvFile::isFile(path)) return;
    std::string digest;
    const int64_t s = CvFile::fileSize(path);
    if (s < 0 || !cv_common::sha256FileHex(path, digest)) return;
    size = s;
    sha256 = digest;
}

} // namespace

FetchResult downloadToFile(const std::string& url, const std::string& destPath, int connectMs, int sendMs,
                           int64_t maxBytes) {
    CvFile::remove(destPath);
    CvFile::remove(destPath + ".part");
    HttpDownloadOptions o;
    o.url = url;
    o.destPath = destPath;
    o.connectTimeoutMs = connectMs;
    o.sendTimeoutMs = sendMs;
    o.userAgent = "cv_updater/1.0";
    o.resume = false;
    o.keepPartial = false;
    o.maxBytes = maxBytes;
    const HttpDownloadResult d = httpDownloadFile(o);
    FetchResult r;
    r.ok = d.ok;
    r.statusCode = d.httpStatus;
    r.errorCode = static_cast<int>(d.systemError);
    if (!d.ok)
        r.message = "download failed (" + std::to_string(r.statusCode) + "/" + std::to_string(r.errorCode) +
                    "): " + cv_common::maskUrlSecrets(url);
    return r;
}

FetchResult fetchToFile(const UpdaterBootstrapOptions& options, const std::string& url, const std::string& destPath,
                        int connectMs, int sendMs, int64_t maxBytes) {
    if (options.downloadHook) return options.downloadHook(url, destPath);
    if (options.fetchHook) {
        FetchResult r;
        std::string err;
        r.ok = options.fetchHook(url, destPath, &err);
        r.message = r.ok ? std::string() : err;
        return r;
    }
    return downloadToFile(url, destPath, connectMs, sendMs, maxBytes);
}

FetchResult fetchWithinBudget(const UpdaterBootstrapOptions& options, const std::string& url,
                              const std::string& destPath, int connectMs, int budgetMs, int64_t startMs) {
    const int64_t remaining = std::max<int64_t>(1, budgetMs - (monotonicMs() - startMs));
    const int connect = static_cast<int>(std::min<int64_t>(connectMs, remaining));
    return fetchToFile(options, url, destPath, connect, static_cast<int>(remaining));
}

bool verifyUpdaterDescriptor(const std::string& descriptor, const std::string& signature, std::string* error) {
    if (descriptor.empty() || signature.empty()) {
        if (error) *error = "empty updater.json or signature";
        return false;
    }
    const cv_common::SigError e = cv_common::verifyManifestSignature(
        reinterpret_cast<const uint8_t*>(descriptor.data()), descriptor.size(),
        reinterpret_cast<const uint8_t*>(signature.data()), signature.size());
    if (e != cv_common::SigError::Ok) {
        if (error) *error = "updater.json signature verification failed";
        return false;
    }
    return true;
}

bool queryProgramIdentity(const std::string& exePath, ProgramIdentity* out, std::string* error, std::string* code,
                          const std::string& outFile) {
    auto fail = [&](const std::string& text, const char* c) {
        if (error && !text.empty()) *error = text;
        if (code) *code = c;
        return false;
    };
    const std::string outPath = outFile.empty() ? exePath + ".smoke.out" : outFile;
    CvFile::remove(outPath);
    cv_common::ChildProcess child;
    std::string spawnError;
    if (!child.spawn(exePath, {"--version", "--json"}, outPath, outPath, &spawnError)) {
        CvFile::remove(outPath);
        return fail("smoke spawn failed: " + spawnError, "smoke_exec_failed");
    }
    int exitCode = -1;
    if (!child.wait(kSmokeTimeoutMs, &exitCode)) {
        child.terminateTree();
        child.wait(2000, nullptr);
        CvFile::remove(outPath);
        return fail("smoke timed out", "smoke_timeout");
    }
    std::string output, readError;
    if (!readWholeFile(outPath, output, &readError)) {
        CvFile::remove(outPath);
        return fail(readError, "smoke_output_unreadable");
    }
    CvFile::remove(outPath);
    if (exitCode != 0) return fail("smoke exit code " + std::to_string(exitCode), "smoke_exit_nonzero");
    json j;
    std::string parseError;
    if (!parseJson(output, j, &parseError)) return fail("smoke JSON parse error: " + parseError, "smoke_output_invalid");
    auto str = [&](const char* k) { return j.is_object() && j.contains(k) && j[k].is_string(); };
    if (!str("version") || !str("build") || !str("app") || !str("os-arch"))
        return fail("smoke output is not a version JSON (needs app/os-arch/version/build)", "smoke_output_invalid");
    if (out) {
        out->app = j["app"].get<std::string>();
        out->osArch = j["os-arch"].get<std::string>();
        out->version = j["version"].get<std::string>();
        out->build = j["build"].get<std::string>();
    }
    return true;
}

bool smokeTestUpdater(const std::string& exePath, const std::string& expectedApp, const std::string& expectedOsArch,
                      const std::string& expectedVersion, const std::string& expectedBuild, std::string* error,
                      std::string* code) {
    auto fail = [&](const std::string& text, const char* c) {
        if (error && !text.empty()) *error = text;
        if (code) *code = c;
        return false;
    };
    ProgramIdentity id;
    if (!queryProgramIdentity(exePath, &id, error, code)) return false;
    if (!expectedApp.empty() && id.app != expectedApp)
        return fail("smoke app mismatch: exe reports '" + id.app + "', expected '" + expectedApp + "'",
                    "smoke_app_mismatch");
    if (!expectedOsArch.empty() && id.osArch != expectedOsArch)
        return fail("smoke os-arch mismatch: exe reports '" + id.osArch + "', expected '" + expectedOsArch + "'",
                    "smoke_os_arch_mismatch");
    if (id.version != expectedVersion || id.build != expectedBuild)
        return fail("smoke version/build does not match updater.json (exe reports " + id.version + "/" + id.build + ")",
                    "smoke_identity_mismatch");
    return true;
}

UpdaterBootstrapResult bootstrapUpdater(const UpdaterBootstrapOptions& options, const UpdateSource& source,
                                        const std::string& osArch, int64_t now, const std::string& installedVersion,
                                        const std::string& installedBuild, int64_t installedBuildNumber,
                                        const std::string& binDir, const std::string& sidecarPath,
                                        const std::string& stagedExePath, const std::string& stagedDownloadPath,
                                        const std::string& stagedJsonPath) {
    UpdaterBootstrapResult r;
    const int connectMs = options.connectTimeoutMs >= 1 ? options.connectTimeoutMs : kDefaultConnectMs;
    const int budgetMs = options.fetchBudgetMs >= 1 ? options.fetchBudgetMs : kDefaultFetchBudgetMs;
    const int64_t start = monotonicMs();
    const std::string app = options.app.empty() ? options.paths.app() : options.app;

    const std::string scratch = joinPath(binDir, ".bootstrap." + std::to_string(::getpid()));
    CvFile::removeAll(scratch);
    if (!CvFile::mkdirs(scratch)) {
        r.message = "cannot create bootstrap scratch: " + scratch;
        r.outcome = ProbeOutcome::Unreachable;
        r.detail = "scratch_unavailable";
        return r;
    }
    struct ScratchGuard {
        std::string path;
        ~ScratchGuard() { CvFile::removeAll(path); }
    } guard{scratch};
    auto done = [&](const std::string& message, ProbeOutcome outcome, const std::string& detail) {
        r.message = message;
        r.outcome = outcome;
        r.detail = detail;
        return r;
    };

    const std::string descriptorUrl = updaterDescriptorUrl(source.base, app, osArch, "updater.json");
    const std::string signatureUrl = descriptorUrl + ".sig";
    const std::string descriptorPath = scratch + "/updater.json";
    const std::string signaturePath = scratch + "/updater.json.sig";
    for (const auto& fetch : {std::make_pair(descriptorUrl, descriptorPath), std::make_pair(signatureUrl, signaturePath)}) {
        const FetchResult f = fetchWithinBudget(options, fetch.first, fetch.second, connectMs, budgetMs, start);
        if (!f.ok) {
            ProbeOutcome outcome;
            std::string detail;
            classifyFetchFailure(f, &outcome, &detail);
            return done(f.message, outcome, detail);
        }
    }

    std::string descriptorBytes, signatureBytes, err;
    if (!readWholeFile(descriptorPath, descriptorBytes, &err) || !readWholeFile(signaturePath, signatureBytes, &err))
        return done(err, ProbeOutcome::Unreachable, "read_failed");

    err.clear();
    const bool verified = options.verifyHook ? options.verifyHook(descriptorBytes, signatureBytes, &err)
                                             : verifyUpdaterDescriptor(descriptorBytes, signatureBytes, &err);
    if (!verified) return done(err, ProbeOutcome::Rejected, reasonCodeFromMessage(err));

    UpdaterDescriptor d;
    const std::string invalid = parseUpdaterDescriptor(descriptorBytes, osArch, d);
    if (!invalid.empty()) return done("updater.json invalid: " + invalid, ProbeOutcome::Rejected, "manifest_invalid");

    bool comparable = false;
    const int cmp = cv_common::compareVersionsStrict(d.version, installedVersion, &comparable);
    if (!comparable || cmp < 0 || (cmp == 0 && d.buildNumber <= installedBuildNumber)) {
        if (comparable && (cmp < 0 || d.buildNumber < installedBuildNumber))
            CVLOG_INFO << "[update] bootstrap: updater.json " + d.version + " (" + d.build +
                              ") is older than the installed updater " + installedVersion + " (" + installedBuild +
                              "); not taken";
        // A build number below the build's own text marks a stand-in identity (ensureUpdater: no
        // usable program installed); the sidecar would vouch for a program nobody identified.
        int64_t ownNumber = 0;
        const bool standIn = cv_common::parseNonNegativeInt64(installedBuild, &ownNumber) && installedBuildNumber < ownNumber;
        int64_t size = -1;
        std::string sha256;
        fileIdentity(options.paths.updaterExe(), size, sha256);
        std::string sidecarError;
        if (!standIn &&
            !writeUpdaterSidecar(sidecarPath, app, installedVersion, installedBuild, now, size, sha256, &sidecarError))
            CVLOG_WARN << "[update] bootstrap: sidecar write failed: " + sidecarError;
        r.ok = true;
        r.status = UpdaterBootstrapStatus::UpToDate;
        return done("updater is up to date", ProbeOutcome::Definitive, "no_update");
    }

    std::vector<std::string> candidates;
    const std::string rebased = rebaseBucketUrl(source.base, d.url);
    if (!rebased.empty() && rebased != d.url) candidates.push_back(rebased);
    candidates.push_back(d.url);

    enum class Failure { Fetch, Size, Digest, Smoke } kind = Failure::Fetch;
    FetchResult lastFetch;
    std::string lastMessage, smokeCode;
    bool staged = false;
    for (size_t i = 0; i < candidates.size() && !staged; ++i) {
        const std::string& candidate = candidates[i];
        CvFile::remove(stagedDownloadPath);
        const FetchResult f = fetchToFile(options, candidate, stagedDownloadPath, connectMs, 0, d.size);
        if (!f.ok && f.errorCode == EFBIG) {
            // The body grew past the descriptor's size: the download stopped there.
            CvFile::remove(stagedDownloadPath);
            kind = Failure::Size;
            lastMessage = "downloaded updater size mismatch";
        } else if (!f.ok) {
            CvFile::remove(stagedDownloadPath);
            kind = Failure::Fetch;
            lastFetch = f;
            lastMessage = f.message;
        } else if (CvFile::fileSize(stagedDownloadPath) != d.size) {
            CvFile::remove(stagedDownloadPath);
            kind = Failure::Size;
            lastMessage = "downloaded updater size mismatch";
        } else {
            std::string digest;
            if (!cv_common::sha256FileHex(stagedDownloadPath, digest) || digest != d.sha256) {
                CvFile::remove(stagedDownloadPath);
                kind = Failure::Digest;
                lastMessage = "downloaded updater sha256 mismatch";
            } else {
                // Verified bytes only: the program becomes runnable after its digest matched.
                ::chmod(stagedDownloadPath.c_str(), 0700);
                std::string smokeError, code;
                const bool passed =
                    options.smokeHook
                        ? options.smokeHook(stagedDownloadPath, "cv_updater", osArch, d.version, d.build, &smokeError, &code)
                        : smokeTestUpdater(stagedDownloadPath, "cv_updater", osArch, d.version, d.build, &smokeError, &code);
                if (passed) {
                    staged = true;
                    break;
                }
                CvFile::remove(stagedDownloadPath);
                kind = Failure::Smoke;
                smokeCode = code;
                lastMessage = "updater smoke failed: " + smokeError;
            }
        }
        if (i + 1 < candidates.size())
            CVLOG_DEBUG << "[update] bootstrap: payload not usable from " + cv_common::maskUrlSecrets(candidate) + " (" +
                               lastMessage + "), trying manifest url";
    }
    if (!staged) {
        switch (kind) {
        case Failure::Fetch: {
            ProbeOutcome outcome;
            std::string detail;
            classifyFetchFailure(lastFetch, &outcome, &detail);
            return done(lastMessage, outcome, detail);
        }
        case Failure::Size: return done(lastMessage, ProbeOutcome::Rejected, "size_mismatch");
        case Failure::Digest: return done(lastMessage, ProbeOutcome::Rejected, "sha256_mismatch");
        case Failure::Smoke:
            return done(lastMessage, ProbeOutcome::Rejected, smokeCode.empty() ? "smoke_failed" : smokeCode);
        }
    }

    if (!cv_common::atomicReplaceFile(stagedDownloadPath, stagedExePath, &err)) {
        CvFile::remove(stagedDownloadPath);
        return done("updater staging failed: " + err, ProbeOutcome::Unreachable, "staging_failed");
    }
    if (!writeStagedUpdaterMeta(stagedJsonPath, app, d.version, d.build, d.sha256, d.size, now, &err)) {
        CvFile::remove(stagedExePath);
        return done("staged metadata write failed: " + err, ProbeOutcome::Unreachable, "staged_meta_write_failed");
    }
    r.ok = true;
    r.status = UpdaterBootstrapStatus::Staged;
    r.version = d.version;
    r.build = d.build;
    return done("updater staged: " + d.version + " (" + d.build + ")", ProbeOutcome::Definitive, "staged");
}

UpdaterEnsureResult ensureUpdater(const UpdaterBootstrapOptions& options) {
    UpdaterEnsureResult result;
    const std::string platform = options.osArch.empty() ? currentPlatform() : options.osArch;
    const int64_t now = options.now != 0 ? options.now : static_cast<int64_t>(std::time(nullptr));
    const UpdatePaths& paths = options.paths;

    if (!paths.isValid()) {
        result.message = "invalid update paths";
        CVLOG_WARN << "[update] bootstrap: " + result.message;
        return result;
    }

    // The sidecar speaks for the installed program only when that program is the one it names
    // (size and SHA-256); otherwise the installed updater counts as unknown and is fetched again.
    UpdaterSidecar sidecar;
    std::string mismatch;
    const bool usable = verifyInstalledUpdater(paths, &sidecar, &mismatch);
    // Without a sidecar the program itself names its version. When nothing usable is installed
    // (no program, one that names no version, or one the sidecar does not describe) the caller's
    // fallback, the updater it was built with, stands in: the published updater of that very
    // build is still fetched, an older one is not.
    std::string version, build;
    bool nothingUsable = false;
    if (sidecar.valid && usable) {
        version = sidecar.version;
        build = sidecar.build;
    } else {
        ProgramIdentity own;
        std::string askError = "no updater program";
        int64_t parsed = 0;
        if (!sidecar.valid && CvFile::isFile(paths.updaterExe()) &&
            queryProgramIdentity(paths.updaterExe(), &own, &askError, nullptr) && own.app == "cv_updater" &&
            isValidVersion(own.version) && cv_common::parseNonNegativeInt64(own.build, &parsed)) {
            version = own.version;
            build = own.build;
        } else {
            if (sidecar.valid)
                CVLOG_WARN << "[update] bootstrap: installed updater not trusted (" + mismatch + "); fetching it again";
            else if (CvFile::isFile(paths.updaterExe()))
                CVLOG_WARN << "[update] bootstrap: installed updater names no version (" + askError + ")";
            version = options.fallbackVersion;
            build = options.fallbackBuild;
            nothingUsable = true;
        }
    }
    int64_t buildNumber = 0;
    if (!isValidVersion(version) || !cv_common::parseNonNegativeInt64(build, &buildNumber)) {
        version = "0.0.0";
        build = "0";
        buildNumber = 0;
    }
    // The fallback's own build counts as newer than what is installed.
    const int64_t compareBuildNumber = nothingUsable && buildNumber > 0 ? buildNumber - 1 : buildNumber;
    result.installedVersion = version;
    result.installedBuild = build;

    if (usable && sidecar.checkedAt > 0 && now >= sidecar.checkedAt && now - sidecar.checkedAt < options.freshSeconds) {
        result.status = UpdaterBootstrapStatus::Fresh;
        result.message = "sidecar is fresh; updater.json GET skipped";
        return result;
    }

    const std::vector<UpdateSource> sources =
        !options.sources.empty() ? options.sources : sourcesFromBases(options.updateBase, options.bases);
    if (sources.empty()) {
        result.message = "update_base is empty; cannot bootstrap";
        CVLOG_WARN << "[update] bootstrap: " + result.message;
        return result;
    }

    const std::string binDir = paths.binDir();
    const bool existed = CvFile::isDir(binDir);
    if (!CvFile::mkdirs(binDir)) {
        result.message = "cannot create updater bin directory: " + binDir;
        CVLOG_ERROR << "[update] bootstrap: " + result.message;
        return result;
    }
    if (!existed) ::chmod(binDir.c_str(), 0700);

    const SourceWalkResult walk = walkSources(
        sources, options.walkBudgetMs,
        [&](const UpdateSource& src) {
            const UpdaterBootstrapResult b =
                bootstrapUpdater(options, src, platform, now, version, build, compareBuildNumber, binDir,
                                 paths.updaterVersionJson(), paths.stagedExe(), paths.stagedDownload(),
                                 paths.stagedJson());
            SourceAttemptResult a;
            a.ok = b.ok;
            a.message = b.message;
            a.outcome = b.outcome;
            a.detail = b.detail;
            if (b.ok) result.status = b.status;
            return a;
        });
    result.attempts = walk.attempts;
    if (walk.ok) {
        result.message = walk.success.message;
        result.outcome = ProbeOutcome::Definitive;
        if (result.status == UpdaterBootstrapStatus::Staged) CVLOG_INFO << "[update] " + result.message;
        return result;
    }
    result.status = UpdaterBootstrapStatus::Failed;
    result.message = walk.message;
    result.outcome = walk.outcome;
    return result;
}

} // namespace cv_update

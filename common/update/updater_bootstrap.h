// The updater bootstrap: before the console starts its updater program it makes sure that the
// program in the per-user bin folder is present, current and genuine.
//
// ensureUpdater spares the network while the sidecar is fresh (and the installed program is the
// one the sidecar names); otherwise it walks the update sources and, for each, fetches the signed
// descriptor updater.json with updater.json.sig, verifies the signature, validates the
// descriptor and, when it names a newer updater, downloads the program, checks its size and
// SHA-256, runs it once with "--version --json" (the smoke test) and stages it as
// cv_updater.staged with cv_updater.staged.json. The installed program is never touched here
// (applyStagedUpdater swaps it, staged_updater.h).
//
//   cv_update::UpdaterBootstrapOptions o;
//   o.paths = paths; o.app = "cv_mivo"; o.updateBase = bases.front(); o.bases = bases;
//   o.freshSeconds = 21600;
//   const cv_update::UpdaterEnsureResult r = cv_update::ensureUpdater(o);
//
// Runs on the caller's thread (the update stage, holding the update lock). Nothing throws.
#pragma once

#include "common/update/update_paths.h"
#include "common/update/update_sources.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cv_update {

enum class UpdaterBootstrapStatus : int { UpToDate = 0, Fresh = 2, Failed = 3, Staged = 4 };

struct UpdaterBootstrapOptions {
    UpdatePaths paths;
    std::string app;                     // whose updater; a segment of the descriptor URL
    std::string updateBase;
    std::vector<std::string> bases;
    std::vector<UpdateSource> sources;   // empty: sourcesFromBases(updateBase, bases)
    std::string osArch;                  // empty: currentPlatform()
    std::string fallbackVersion;         // without a sidecar, when the program names no version
    std::string fallbackBuild;
    int64_t now = 0;                     // Unix seconds; 0: the system clock
    int64_t freshSeconds = 0;            // 0: the sidecar is never fresh
    std::function<bool(const std::string& url, const std::string& destPath, std::string* error)> fetchHook;
    std::function<bool(const std::string& descriptor, const std::string& signature, std::string* error)> verifyHook;
    std::function<bool(const std::string& exePath, const std::string& expectedApp, const std::string& expectedOsArch,
                       const std::string& expectedVersion, const std::string& expectedBuild, std::string* error,
                       std::string* code)>
        smokeHook;
    std::function<FetchResult(const std::string& url, const std::string& destPath)> downloadHook;
    int connectTimeoutMs = 0;            // below 1: 3000
    int fetchBudgetMs = 0;               // below 1: 8000 (descriptor and signature together)
    int walkBudgetMs = 0;                // below 1: 20000
};

struct UpdaterEnsureResult {
    UpdaterBootstrapStatus status = UpdaterBootstrapStatus::Failed;
    std::string installedVersion;
    std::string installedBuild;
    std::string message;
    std::vector<ProbeAttempt> attempts;
    ProbeOutcome outcome = ProbeOutcome::None;
};

struct UpdaterBootstrapResult {
    bool ok = false;
    UpdaterBootstrapStatus status = UpdaterBootstrapStatus::Failed;
    std::string message;
    std::string version;   // the staged updater's identity (Staged only)
    std::string build;
    ProbeOutcome outcome = ProbeOutcome::None;
    std::string detail;
};

UpdaterEnsureResult ensureUpdater(const UpdaterBootstrapOptions& options);

// The signed descriptor updater.json.
struct UpdaterDescriptor {
    std::string version, build, url, sha256, osArch;
    int64_t buildNumber = 0;
    int64_t size = 0;
};
// "" with `out` filled, or the reason it is refused for `platform` ("unsupported updater.json
// schema", "updater.json os mismatch", ...; a syntax error gives the parser's text).
std::string parseUpdaterDescriptor(const std::string& text, const std::string& platform, UpdaterDescriptor& out);

// One source's attempt of the walk.
UpdaterBootstrapResult bootstrapUpdater(const UpdaterBootstrapOptions& options, const UpdateSource& source,
                                        const std::string& osArch, int64_t now, const std::string& installedVersion,
                                        const std::string& installedBuild, int64_t installedBuildNumber,
                                        const std::string& binDir, const std::string& sidecarPath,
                                        const std::string& stagedExePath, const std::string& stagedDownloadPath,
                                        const std::string& stagedJsonPath);

// The downloadHook, else the fetchHook, else downloadToFile. maxBytes (0: none) caps the body.
FetchResult fetchToFile(const UpdaterBootstrapOptions& options, const std::string& url, const std::string& destPath,
                        int connectMs, int sendMs, int64_t maxBytes = 0);
// fetchToFile with its time-outs cut to what is left of budgetMs since `startMs` (monotonic ms).
FetchResult fetchWithinBudget(const UpdaterBootstrapOptions& options, const std::string& url,
                              const std::string& destPath, int connectMs, int budgetMs, int64_t startMs);
// httpDownloadFile without resume or partial keeping, user agent "cv_updater/1.0".
FetchResult downloadToFile(const std::string& url, const std::string& destPath, int connectMs, int sendMs,
                           int64_t maxBytes = 0);

bool verifyUpdaterDescriptor(const std::string& descriptor, const std::string& signature, std::string* error);

// What a program answers to "--version --json" (at most 15 s); false with the smoke test's
// error text and code when it does not answer an identity. Its output goes to outPath (removed
// afterwards), by default the program's path followed by ".smoke.out".
struct ProgramIdentity {
    std::string app, osArch, version, build;
};
bool queryProgramIdentity(const std::string& exePath, ProgramIdentity* out, std::string* error, std::string* code,
                          const std::string& outPath = std::string());

// Runs the program with "--version --json" (at most 15 s) and compares its identity.
bool smokeTestUpdater(const std::string& exePath, const std::string& expectedApp, const std::string& expectedOsArch,
                      const std::string& expectedVersion, const std::string& expectedBuild, std::string* error,
                      std::string* code);

} // namespace cv_update

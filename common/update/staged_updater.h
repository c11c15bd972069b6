// The updater program's files in the per-user bin folder: the sidecar cv_updater.version.json
// (which updater is installed, its size and SHA-256, and when that was last confirmed), the
// staged copy cv_updater.staged with its metadata cv_updater.staged.json, the atomic writer of
// the JSON files shared with the updater, and applyStagedUpdater, which swaps a verified staged
// copy in place of the installed program.
//
//   std::string err;
//   const cv_update::StagedApplyResult r = cv_update::applyStagedUpdater(paths, &err);
//   if (!err.empty()) ... the staged pair stays for the next start ...
//
// JSON files are written with a two-space indent and one trailing line feed. Nothing throws; the
// functions take no lock of their own (the update stage holds the update lock around them).
#pragma once

#include "common/update/update_paths.h"

#include <cstdint>
#include <string>

namespace cv_update {

// Writes `text` byte for byte through a temporary file and a replacing move: the destination
// holds its old content or the whole new one. Creates the folder when missing.
bool writeJsonFileAtomic(const std::string& path, const std::string& text, std::string* error = nullptr);

// The whole file; on failure "cannot open <path>".
bool readWholeFile(const std::string& path, std::string& out, std::string* error = nullptr);

struct UpdaterSidecar {
    bool valid = false;
    std::string app;
    std::string version;
    std::string build;
    int64_t checkedAt = 0;
    int64_t size = -1;      // of the installed program; -1 when the sidecar does not say
    std::string sha256;     // of the installed program; empty when the sidecar does not say
};

// {"schema":1,"app","version","build","checked_at","size","sha256"}.
bool writeUpdaterSidecar(const std::string& path, const std::string& app, const std::string& version,
                         const std::string& build, int64_t checkedAt, int64_t size, const std::string& sha256,
                         std::string* error = nullptr);

// Valid when the file parses as an object with string "version" and "build" and an integer
// "checked_at"; "app" (a string when present), "size" and "sha256" are optional.
UpdaterSidecar readUpdaterSidecar(const std::string& path);
UpdaterSidecar parseUpdaterSidecar(const std::string& text);

// The staged metadata as applyStagedUpdater checks it.
struct StagedUpdaterMeta {
    std::string app, version, build, sha256;
    int64_t size = 0;
};
// "" with `meta` filled, or the reason it is refused ("unsupported staged schema", ...).
std::string parseStagedUpdaterMeta(const std::string& text, StagedUpdaterMeta& meta);

// {"schema":1,"app","version","build","sha256","size","staged_at"}.
bool writeStagedUpdaterMeta(const std::string& path, const std::string& app, const std::string& version,
                            const std::string& build, const std::string& sha256, int64_t size, int64_t stagedAt,
                            std::string* error = nullptr);

// True when the sidecar is valid, names the installed program's size and SHA-256, and the
// program at UpdatePaths::updaterExe has exactly those. Anything else means the installed updater
// must not be run (and is not trusted as the identity the sidecar names).
bool verifyInstalledUpdater(const UpdatePaths& paths, UpdaterSidecar* sidecar = nullptr, std::string* error = nullptr);

struct StagedApplyResult {
    bool applied = false;     // the installed program was replaced
    bool discarded = false;   // the staged pair was deleted
    std::string version;      // the staged version, when known
    std::string message;
};

StagedApplyResult applyStagedUpdater(const UpdatePaths& paths, std::string* error = nullptr);

} // namespace cv_update

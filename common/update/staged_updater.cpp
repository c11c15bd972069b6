#include "common/update/staged_updater.h"

#include "common/build_info.h"
#include "common/cv_file.h"
#include "common/cv_log.h"
#include "common/update/json_util.h"
#include "common/update/manifest.h"
#include "common/version_number.h"

#include <nlohmann/json.hpp>

#include <ctime>

namespace cv_update {

using cv_common::CvFile;
using nlohmann::json;

namespace {

bool setError(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

std::string stagedFolderOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool isValidVersion(const std::string& v) {
    int a = 0, b = 0, c = 0;
    return cv_common::parseVersion(v, &a, &b, &c);
}

void removeStagedPair(const UpdatePaths& paths) {
    CvFile::remove(paths.stagedExe());
    CvFile::remove(paths.stagedJson());
}

} // namespace

std::string parseStagedUpdaterMeta(const std::string& text, StagedUpdaterMeta& meta) {
    json j;
    std::string parseError;
    if (!parseJson(text, j, &parseError)) return parseError;
    int64_t schema = 0;
    if (!j.is_object() || !j.contains("schema") || !jsonInteger(j["schema"], schema) || schema != 1)
        return "unsupported staged schema";
    auto str = [&](const char* k) { return j.contains(k) && j[k].is_string(); };
    if (!str("version") || !str("build") || !str("sha256") || !j.contains("size") || !jsonInteger(j["size"], meta.size))
        return "staged metadata is missing fields";
    if (j.contains("app") && j["app"].is_string()) meta.app = j["app"].get<std::string>();
    meta.version = j["version"].get<std::string>();
    meta.build = j["build"].get<std::string>();
    meta.sha256 = j["sha256"].get<std::string>();
    int64_t build = 0;
    if (!isValidVersion(meta.version) || !cv_common::parseNonNegativeInt64(meta.build, &build))
        return "staged version/build is invalid";
    if (!isSha256Hex(meta.sha256)) return "staged sha256 is malformed";
    if (meta.size <= 0) return "staged size is invalid";
    return std::string();
}

bool writeJsonFileAtomic(const std::string& path, const std::string& text, std::string* error) {
    if (path.empty()) return setError(error, "empty destination path");
    const std::string folder = stagedFolderOf(path);
    if (!folder.empty() && !CvFile::mkdirs(folder)) return setError(error, "failed to create directory: " + folder);
    std::string err;
    if (!CvFile::writeFileAtomic(path, text, &err)) return setError(error, "failed to replace " + path + ": " + err);
    return true;
}

bool readWholeFile(const std::string& path, std::string& out, std::string* error) {
    if (!CvFile::readFile(path, out)) return setError(error, "cannot open " + path);
    return true;
}

bool writeUpdaterSidecar(const std::string& path, const std::string& app, const std::string& version,
                         const std::string& build, int64_t checkedAt, int64_t size, const std::string& sha256,
                         std::string* error) {
    nlohmann::ordered_json j;
    j["schema"] = 1;
    j["app"] = app;
    j["version"] = version;
    j["build"] = build;
    j["checked_at"] = checkedAt;
    j["size"] = size;
    j["sha256"] = sha256;
    return writeJsonFileAtomic(path, prettyJson(j), error);
}

UpdaterSidecar readUpdaterSidecar(const std::string& path) {
    std::string text;
    if (!CvFile::readFile(path, text)) return UpdaterSidecar();
    return parseUpdaterSidecar(text);
}

UpdaterSidecar parseUpdaterSidecar(const std::string& text) {
    UpdaterSidecar out;
    json j;
    if (!parseJson(text, j) || !j.is_object()) return out;
    auto ver = j.find("version"), bld = j.find("build"), chk = j.find("checked_at"), app = j.find("app");
    int64_t checkedAt = 0;
    if (ver == j.end() || !ver->is_string() || bld == j.end() || !bld->is_string() || chk == j.end() ||
        !jsonInteger(*chk, checkedAt))
        return out;
    if (app != j.end() && !app->is_string()) return out;
    out.valid = true;
    out.app = app != j.end() ? app->get<std::string>() : std::string();
    out.version = ver->get<std::string>();
    out.build = bld->get<std::string>();
    out.checkedAt = checkedAt;
    int64_t size = -1;
    if (auto s = j.find("size"); s != j.end() && jsonInteger(*s, size) && size >= 0) out.size = size;
    if (auto h = j.find("sha256"); h != j.end() && h->is_string() && isSha256Hex(h->get<std::string>()))
        out.sha256 = h->get<std::string>();
    return out;
}

bool writeStagedUpdaterMeta(const std::string& path, const std::string& app, const std::string& version,
                            const std::string& build, const std::string& sha256, int64_t size, int64_t stagedAt,
                            std::string* error) {
    nlohmann::ordered_json j;
    j["schema"] = 1;
    j["app"] = app;
    j["version"] = version;
    j["build"] = build;
    j["sha256"] = sha256;
    j["size"] = size;
    j["staged_at"] = stagedAt;
    return writeJsonFileAtomic(path, prettyJson(j), error);
}

bool verifyInstalledUpdater(const UpdatePaths& paths, UpdaterSidecar* sidecarOut, std::string* error) {
    const UpdaterSidecar sidecar = readUpdaterSidecar(paths.updaterVersionJson());
    if (sidecarOut) *sidecarOut = sidecar;
    if (!sidecar.valid) return setError(error, "updater sidecar missing or invalid: " + paths.updaterVersionJson());
    if (sidecar.size < 0 || sidecar.sha256.empty())
        return setError(error, "updater sidecar names no size/sha256: " + paths.updaterVersionJson());
    const std::string exe = paths.updaterExe();
    if (!CvFile::isFile(exe)) return setError(error, "updater program missing: " + exe);
    if (CvFile::fileSize(exe) != sidecar.size) return setError(error, "installed updater size mismatch: " + exe);
    std::string digest;
    if (!cv_common::sha256FileHex(exe, digest) || digest != sidecar.sha256)
        return setError(error, "installed updater sha256 mismatch: " + exe);
    return true;
}

StagedApplyResult applyStagedUpdater(const UpdatePaths& paths, std::string* error) {
    StagedApplyResult r;
    if (!paths.isValid()) {
        setError(error, "invalid update paths");
        return r;
    }
    if (!CvFile::exists(paths.stagedExe()) || !CvFile::exists(paths.stagedJson())) {
        r.message = "nothing staged";
        return r;
    }
    auto discard = [&](const std::string& reason) {
        removeStagedPair(paths);
        r.discarded = true;
        r.message = "staged corrupted: " + reason;
        return r;
    };
    std::string text, err;
    if (!readWholeFile(paths.stagedJson(), text, &err)) return discard(err);
    StagedUpdaterMeta meta;
    const std::string reason = parseStagedUpdaterMeta(text, meta);
    if (!reason.empty()) return discard(reason);
    if (CvFile::fileSize(paths.stagedExe()) != meta.size) return discard("size mismatch");
    std::string digest;
    if (!cv_common::sha256FileHex(paths.stagedExe(), digest) || digest != meta.sha256)
        return discard("sha256 mismatch");

    // A sidecar only speaks for the installed program when that program is the one it names; a
    // missing or altered program never blocks the verified staged copy.
    UpdaterSidecar sidecar;
    if (verifyInstalledUpdater(paths, &sidecar, nullptr)) {
        bool comparable = false;
        const int cmp = cv_common::compareVersionsStrict(meta.version, sidecar.version, &comparable);
        int64_t stagedBuild = 0, installedBuild = 0;
        if (comparable && cv_common::parseNonNegativeInt64(meta.build, &stagedBuild) &&
            cv_common::parseNonNegativeInt64(sidecar.build, &installedBuild) &&
            (cmp < 0 || (cmp == 0 && stagedBuild <= installedBuild))) {
            removeStagedPair(paths);
            r.discarded = true;
            r.version = meta.version;
            r.message = "already at " + sidecar.version + "_" + sidecar.build;
            return r;
        }
    }

    if (!cv_common::atomicReplaceFile(paths.stagedExe(), paths.updaterExe(), &err)) {
        setError(error, "staged replace failed: " + err);
        return r;
    }
    const std::string app = meta.app.empty() ? paths.app() : meta.app;
    r.applied = true;
    r.version = meta.version;
    if (writeUpdaterSidecar(paths.updaterVersionJson(), app, meta.version, meta.build,
                            static_cast<int64_t>(std::time(nullptr)), meta.size, meta.sha256, &err)) {
        CvFile::remove(paths.stagedJson());
        r.message = "applied " + meta.version + " (" + meta.build + ")";
        CVLOG_INFO << "[update]" << r.message;
    } else {
        setError(error, "sidecar write failed: " + err);
        r.message = "applied " + meta.version + " (" + meta.build + ") but sidecar write failed";
        CVLOG_WARN << "[update]" << r.message;
    }
    return r;
}

} // namespace cv_update

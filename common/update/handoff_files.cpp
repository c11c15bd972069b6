#include "common/update/handoff_files.h"

#include "common/cv_file.h"
#include "common/cv_log.h"
#include "common/update/json_util.h"
#include "common/update/staged_updater.h"

#include <nlohmann/json.hpp>

namespace cv_update {

using nlohmann::json;

namespace {

const char* const kPhases[] = {"idle",        "recovering",        "checking",      "no_update",
                               "downloading", "verifying",         "extracting",    "validating",
                               "ready",       "awaiting_decision", "applying",      "smoke_testing",
                               "health_pending", "healthy",        "committing",    "committed",
                               "relaunching", "cleanup",           "done",          "cancelled",
                               "failed",      "reinstall_required", "rolled_back",  "commit_blocked",
                               "relaunch_failed"};

// Member readers; each returns the failure text, or "" when the member was taken.
std::string takeString(const json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::string(key) + " missing";
    if (!it->is_string()) return std::string(key) + " is not a string";
    out = it->get<std::string>();
    return std::string();
}

std::string takeInteger(const json& obj, const char* key, int64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::string(key) + " missing";
    if (!jsonInteger(*it, out)) return std::string(key) + " is not an integer";
    return std::string();
}

std::string takeVersionRef(const json& obj, const char* key, VersionRef& out) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::string(key) + " missing";
    if (!it->is_object()) return std::string(key) + " is not an object";
    std::string e = takeString(*it, "version", out.version);
    if (e.empty()) e = takeString(*it, "build", out.build);
    return e;
}

StatusReadStatus invalid(std::string* error, const std::string& text) {
    if (error) *error = text;
    return StatusReadStatus::Invalid;
}

} // namespace

bool isKnownPhase(const std::string& phase) {
    for (const char* p : kPhases)
        if (phase == p) return true;
    return false;
}

StatusReadStatus readStatus(const std::string& path, UpdateStatus* out, std::string* error) {
    if (!out) return invalid(error, "output pointer is null");
    if (!cv_common::CvFile::exists(path)) {
        if (error) *error = "status file not found: " + path;
        return StatusReadStatus::NotFound;
    }
    std::string text;
    if (!cv_common::CvFile::readFile(path, text)) return invalid(error, "failed to read status file: " + path);
    return parseStatus(text, out, error);
}

StatusReadStatus parseStatus(const std::string& text, UpdateStatus* out, std::string* error) {
    if (!out) return invalid(error, "output pointer is null");
    json root;
    std::string parseError;
    if (!parseJson(text, root, &parseError)) return invalid(error, "status JSON parse error: " + parseError);
    if (!root.is_object()) return invalid(error, "status root is not an object");

    UpdateStatus st;
    int64_t schema = 0;
    auto s = root.find("schema");
    if (s == root.end() || !jsonInteger(*s, schema)) return invalid(error, "schema missing or not an integer");
    if (schema != 1) return invalid(error, "unsupported status schema: " + std::to_string(schema));
    st.schema = 1;

    std::string e;
    const std::pair<const char*, std::string*> strings[] = {{"app", &st.app},         {"txid", &st.txid},
                                                            {"phase", &st.phase},     {"kind", &st.kind},
                                                            {"message", &st.message}, {"error", &st.error}};
    for (const auto& f : strings)
        if (!(e = takeString(root, f.first, *f.second)).empty()) return invalid(error, e);
    if (!isKnownPhase(st.phase)) return invalid(error, "unknown status phase: " + st.phase);

    if (!(e = takeVersionRef(root, "current", st.current)).empty()) return invalid(error, e);
    if (!(e = takeVersionRef(root, "target", st.target)).empty()) return invalid(error, e);

    auto pkg = root.find("package");
    if (pkg == root.end() || !pkg->is_object()) return invalid(error, "package missing or not an object");
    if (!(e = takeInteger(*pkg, "size", st.packageSize)).empty()) return invalid(error, e);
    if (!(e = takeInteger(*pkg, "downloaded", st.packageDownloaded)).empty()) return invalid(error, e);

    auto inst = root.find("installer");
    if (inst == root.end() || !inst->is_object()) return invalid(error, "installer missing or not an object");
    if (!(e = takeString(*inst, "url", st.installerUrl)).empty() ||
        !(e = takeString(*inst, "version", st.installerVersion)).empty() ||
        !(e = takeString(*inst, "build", st.installerBuild)).empty() ||
        !(e = takeInteger(*inst, "size", st.installerSize)).empty() ||
        !(e = takeString(*inst, "sha256", st.installerSha256)).empty())
        return invalid(error, e);

    if (auto prog = root.find("progress"); prog != root.end()) {
        if (!prog->is_object()) return invalid(error, "progress is not an object");
        if (!(e = takeInteger(*prog, "received", st.progressReceived)).empty() ||
            !(e = takeInteger(*prog, "total", st.progressTotal)).empty() ||
            !(e = takeInteger(*prog, "bytesPerSec", st.progressBytesPerSec)).empty() ||
            !(e = takeInteger(*prog, "percent", st.progressPercent)).empty())
            return invalid(error, e);
        if (st.progressPercent < 0) st.progressPercent = 0;
        if (st.progressPercent > 100) st.progressPercent = 100;
        st.hasProgress = true;
    }

    if (!(e = takeInteger(root, "updated_at", st.updatedAt)).empty()) return invalid(error, e);

    if (auto it = root.find("update_base_used"); it != root.end() && it->is_string())
        st.updateBaseUsed = it->get<std::string>();
    if (auto it = root.find("update_tier_name"); it != root.end() && it->is_string())
        st.updateTierName = it->get<std::string>();
    int64_t tier = 0;
    if (auto it = root.find("update_tier_used"); it != root.end() && jsonInteger(*it, tier))
        st.updateTierUsed = tier <= 0 ? 0 : (tier > INT32_MAX ? INT32_MAX : static_cast<int>(tier));

    *out = std::move(st);
    if (error) error->clear();
    return StatusReadStatus::Ok;
}

bool writeDecision(const std::string& path, const Decision& d, std::string* error) {
    if (d.schema != 1) {
        if (error) *error = "refusing to write unsupported decision schema";
        return false;
    }
    if (d.action != "apply" && d.action != "cancel") {
        const std::string text = "refusing to write invalid decision action: " + d.action;
        if (error) *error = text;
        CVLOG_ERROR << "[update]" << (error ? text : std::string("bad decision action"));
        return false;
    }
    nlohmann::ordered_json obj;
    obj["schema"] = 1;
    obj["app"] = d.app;
    obj["txid"] = d.txid;
    obj["action"] = d.action;
    obj["at"] = d.at;
    std::string err;
    if (!writeJsonFileAtomic(path, prettyJson(obj), &err)) {
        const std::string text = "failed to write decision file " + path + ": " + err;
        if (error) *error = text;
        CVLOG_ERROR << "[update]" << (error ? text : std::string("decision write failed"));
        return false;
    }
    if (error) error->clear();
    return true;
}

} // namespace cv_update

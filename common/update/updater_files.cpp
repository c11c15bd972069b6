#include "common/update/updater_files.h"

#include "common/bounded_json.h"
#include "common/update/json_util.h"
#include "common/update/staged_updater.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace cv_update {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

bool objectOf(const std::string& text, json& out, std::string* error) {
    std::string err;
    out = cv_common::parseBoundedJson(text, &err);
    if (out.is_discarded()) return fail(error, "invalid JSON: " + err);
    if (!out.is_object()) return fail(error, "not an object");
    return true;
}

bool str(const json& o, const char* key, std::string& out, std::string* error) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return fail(error, std::string(key) + " missing or not a string");
    out = it->get<std::string>();
    return true;
}

bool num(const json& o, const char* key, int64_t& out, std::string* error) {
    auto it = o.find(key);
    if (it == o.end() || !jsonInteger(*it, out)) return fail(error, std::string(key) + " missing or not an integer");
    return true;
}

bool ref(const json& o, const char* key, VersionRef& out, std::string* error) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_object()) return fail(error, std::string(key) + " missing or not an object");
    return str(*it, "version", out.version, error) && str(*it, "build", out.build, error);
}

ordered_json refJson(const VersionRef& r) {
    ordered_json o;
    o["version"] = r.version;
    o["build"] = r.build;
    return o;
}

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool isHex16(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

} // namespace

bool writeJournal(const UpdatePaths& paths, const Journal& j, std::string* error) {
    ordered_json o;
    o["schema"] = 1;
    o["txid"] = j.txid;
    o["phase"] = j.phase;
    o["root"] = j.root;
    o["new_tree"] = j.newTree;
    o["old_tree"] = j.oldTree;
    o["current"] = refJson(j.current);
    o["target"] = refJson(j.target);
    o["switched_at_ms"] = j.switchedAt;
    o["updated_at"] = j.updatedAt ? j.updatedAt : nowSeconds();
    std::string previous;
    if (readWholeFile(paths.journalJson(), previous, nullptr) &&
        !writeJsonFileAtomic(paths.journalBak(), previous, error))
        return false;
    return writeJsonFileAtomic(paths.journalJson(), prettyJson(o), error);
}

bool parseJournal(const std::string& text, Journal* out, std::string* error) {
    json o;
    if (!out || !objectOf(text, o, error)) return false;
    int64_t schema = 0;
    if (!num(o, "schema", schema, error)) return false;
    if (schema != 1) return fail(error, "unsupported journal schema");
    Journal j;
    if (!str(o, "txid", j.txid, error) || !str(o, "phase", j.phase, error) || !str(o, "root", j.root, error) ||
        !str(o, "new_tree", j.newTree, error) || !str(o, "old_tree", j.oldTree, error) ||
        !ref(o, "current", j.current, error) || !ref(o, "target", j.target, error) ||
        !num(o, "switched_at_ms", j.switchedAt, error) || !num(o, "updated_at", j.updatedAt, error))
        return false;
    if (!isHex16(j.txid)) return fail(error, "bad txid");
    if (j.phase != "switching" && j.phase != "switched" && j.phase != "healthy" && j.phase != "rolling_back")
        return fail(error, "unknown journal phase: " + j.phase);
    if (j.root.empty() || j.newTree.empty() || j.oldTree.empty()) return fail(error, "empty tree path");
    *out = std::move(j);
    return true;
}

bool readJournal(const UpdatePaths& paths, Journal* out, std::string* error) {
    std::string text, err;
    if (readWholeFile(paths.journalJson(), text, nullptr) && parseJournal(text, out, &err)) return true;
    text.clear();
    if (readWholeFile(paths.journalBak(), text, nullptr) && parseJournal(text, out, &err)) return true;
    return fail(error, err.empty() ? std::string("no journal") : err);
}

bool removeJournal(const UpdatePaths& paths) {
    bool ok = true;
    for (const std::string& p : {paths.journalJson(), paths.journalBak()})
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) ok = false;
    return ok;
}

bool parseDecision(const std::string& text, Decision* out, std::string* error) {
    json o;
    if (!out || !objectOf(text, o, error)) return false;
    Decision d;
    int64_t schema = 0;
    if (!num(o, "schema", schema, error)) return false;
    if (schema != 1) return fail(error, "unsupported decision schema");
    if (!str(o, "app", d.app, error) || !str(o, "txid", d.txid, error) || !str(o, "action", d.action, error) ||
        !num(o, "at", d.at, error))
        return false;
    if (d.action != "apply" && d.action != "cancel") return fail(error, "unknown decision action: " + d.action);
    *out = std::move(d);
    return true;
}

bool parseDrainDone(const std::string& text, std::string* txid, int64_t* at, std::string* error) {
    json o;
    if (!objectOf(text, o, error)) return false;
    std::string t;
    int64_t a = 0;
    if (!str(o, "txid", t, error) || !num(o, "at", a, error)) return false;
    if (t.empty()) return fail(error, "empty txid");
    if (txid) *txid = t;
    if (at) *at = a;
    return true;
}

bool parseHealthRecord(const std::string& text, HealthRecord* out, std::string* error) {
    json o;
    if (!out || !objectOf(text, o, error)) return false;
    HealthRecord h;
    int64_t schema = 0;
    if (!num(o, "schema", schema, error)) return false;
    if (schema != 1) return fail(error, "unsupported health schema");
    if (!str(o, "app", h.app, error) || !str(o, "txid", h.txid, error) || !str(o, "nonce", h.nonce, error) ||
        !str(o, "version", h.version, error) || !str(o, "build", h.build, error) ||
        !str(o, "install_version", h.installVersion, error) || !num(o, "at", h.at, error))
        return false;
    auto b = o.find("install_build");
    int64_t n = 0;
    if (b != o.end() && b->is_string()) h.installBuild = b->get<std::string>();
    else if (b != o.end() && jsonInteger(*b, n)) h.installBuild = std::to_string(n);
    else return fail(error, "install_build missing");
    auto checks = o.find("checks");
    if (checks == o.end() || !checks->is_object()) return fail(error, "checks missing or not an object");
    h.allChecksTrue = !checks->empty();
    for (const auto& item : checks->items())
        if (!item.value().is_boolean() || !item.value().get<bool>()) h.allChecksTrue = false;
    *out = std::move(h);
    return true;
}

std::string statusJsonText(const UpdateStatus& s) {
    ordered_json o;
    o["schema"] = 1;
    o["app"] = s.app;
    o["txid"] = s.txid;
    o["phase"] = s.phase;
    o["kind"] = s.kind;
    o["current"] = refJson(s.current);
    o["target"] = refJson(s.target);
    o["package"] = {{"size", s.packageSize}, {"downloaded", s.packageDownloaded}};
    ordered_json inst;
    inst["url"] = s.installerUrl;
    inst["version"] = s.installerVersion;
    inst["build"] = s.installerBuild;
    inst["size"] = s.installerSize;
    inst["sha256"] = s.installerSha256;
    o["installer"] = inst;
    if (s.hasProgress) {
        ordered_json p;
        p["received"] = s.progressReceived;
        p["total"] = s.progressTotal;
        p["bytesPerSec"] = s.progressBytesPerSec;
        p["percent"] = s.progressPercent;
        o["progress"] = p;
    }
    o["message"] = s.message;
    o["error"] = s.error;
    o["update_base_used"] = s.updateBaseUsed;
    o["update_tier_used"] = s.updateTierUsed;
    o["update_tier_name"] = s.updateTierName;
    o["updated_at"] = s.updatedAt;
    return prettyJson(o);
}

bool writeStatusFile(const std::string& path, const UpdateStatus& status, std::string* error) {
    return writeJsonFileAtomic(path, statusJsonText(status), error);
}

bool writeRejectedTarget(const std::string& path, const VersionRef& target, std::string* error) {
    ordered_json o;
    o["schema"] = 1;
    o["version"] = target.version;
    o["build"] = target.build;
    o["at"] = nowSeconds();
    return writeJsonFileAtomic(path, prettyJson(o), error);
}

bool parseRejectedTarget(const std::string& text, VersionRef* out) {
    json o;
    int64_t schema = 0;
    if (!out || !objectOf(text, o, nullptr) || !num(o, "schema", schema, nullptr) || schema != 1) return false;
    VersionRef r;
    if (!str(o, "version", r.version, nullptr) || !str(o, "build", r.build, nullptr)) return false;
    *out = std::move(r);
    return true;
}

std::string newTxid() {
    unsigned char bytes[8] = {};
    bool ok = false;
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ok = ::read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
        ::close(fd);
    }
    if (!ok) {
        const uint64_t t = static_cast<uint64_t>(
            std::chrono::steady_clock::now().time_since_epoch().count() ^ (static_cast<uint64_t>(::getpid()) << 40));
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(t >> (8 * i));
    }
    char out[17];
    for (int i = 0; i < 8; ++i) std::snprintf(out + 2 * i, 3, "%02x", bytes[i]);
    return std::string(out, 16);
}

} // namespace cv_update

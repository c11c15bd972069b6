#include "tools/release-tool/release_publisher.h"

#include "common/build_info.h"
#include "common/cv_file.h"
#include "common/update/manifest.h"
#include "common/update/update_paths.h"
#include "common/version_number.h"

#include <nlohmann/json.hpp>

#include <ctime>

namespace cv_release {

namespace {

using cv_common::CvFile;

bool setError(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

std::string utcNow() {
    const std::time_t t = std::time(nullptr);
    std::tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

struct FileFacts {
    int64_t size = 0;
    std::string sha256;
};

bool factsOf(const std::string& path, FileFacts& out, std::string* error) {
    if (!CvFile::isFile(path)) return setError(error, "no such file: " + path);
    out.size = CvFile::fileSize(path);
    if (out.size < 0 || !cv_common::sha256FileHex(path, out.sha256)) return setError(error, "cannot read " + path);
    return true;
}

bool writeInto(const std::string& root, const std::string& rel, const std::string& bytes, PublishResult& result,
               std::string* error) {
    const std::string path = cv_update::joinPath(root, rel);
    const std::string folder = path.substr(0, path.find_last_of('/'));
    std::string err;
    if (!CvFile::mkdirs(folder)) return setError(error, "cannot create " + folder);
    if (!CvFile::writeFileAtomic(path, bytes, &err)) return setError(error, "cannot write " + path + ": " + err);
    result.written.push_back(path);
    return true;
}

bool copyInto(const std::string& root, const std::string& rel, const std::string& source, PublishResult& result,
              std::string* error) {
    std::string bytes;
    if (!CvFile::readFile(source, bytes)) return setError(error, "cannot read " + source);
    return writeInto(root, rel, bytes, result, error);
}

// A path segment this tool builds from its arguments.
bool isSegment(const std::string& s) { return cv_update::isSafeFileName(s); }

bool writeSigned(const std::string& root, const std::string& rel, const std::string& document, const Sm2KeyPair& key,
                 PublishResult& result, std::string* error) {
    std::string sig;
    if (!signMessage(key, document, &sig, error)) return false;
    if (!writeInto(root, rel, document, result, error) || !writeInto(root, rel + ".sig", sig, result, error))
        return false;
    result.document = cv_update::joinPath(root, rel);
    result.documentBytes = document;
    result.signature = result.document + ".sig";
    return true;
}

// The document text; false when a value is not valid UTF-8.
bool documentText(const nlohmann::ordered_json& j, std::string& out, std::string* error) {
    try {
        out = j.dump(2) + "\n";
        return true;
    } catch (const nlohmann::json::exception&) {
        return setError(error, "a value is not valid UTF-8");
    }
}

} // namespace

bool signFile(const std::string& in, const std::string& out, const Sm2KeyPair& key, std::string* error) {
    std::string bytes, sig, err;
    if (!CvFile::readFile(in, bytes)) return setError(error, "cannot read " + in);
    if (!signMessage(key, bytes, &sig, error)) return false;
    if (!CvFile::writeFileAtomic(out, sig, &err)) return setError(error, "cannot write " + out + ": " + err);
    return true;
}

bool publishRelease(const std::string& bucketRoot, const ReleaseInput& in, const Sm2KeyPair& key,
                    PublishResult* resultOut, std::string* error) {
    PublishResult result;
    if (in.folder != "cv_agents" && in.folder != "cv_apps") return setError(error, "folder must be cv_agents or cv_apps");
    for (const std::string* s : {&in.app, &in.channel, &in.version, &in.osArch})
        if (!isSegment(*s)) return setError(error, "not usable as a bucket path segment: '" + *s + "'");
    if (in.files.empty() && in.kind != "reinstall") return setError(error, "no files given");

    nlohmann::ordered_json m;
    m["schema_version"] = 1;
    m["kind"] = in.kind;
    m["app"] = in.app;
    m["channel"] = in.channel;
    m["version"] = in.version;
    m["build"] = in.build;
    m["os-arch"] = in.osArch;
    std::vector<std::string> paths;
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const ReleaseFileInput& f : in.files) {
        FileFacts facts;
        if (!factsOf(f.source, facts, error)) return false;
        const std::string path = f.path.empty() ? CvFile::safeFileName(f.source) : f.path;
        paths.push_back(path);
        nlohmann::ordered_json e;
        e["path"] = path;
        e["size"] = facts.size;
        e["sha256"] = facts.sha256;
        if (f.mode) e["mode"] = f.mode;
        files.push_back(e);
    }
    m["entry"] = !in.entry.empty() ? in.entry : (paths.empty() ? std::string() : paths.front());
    m["sig_key_id"] = in.sigKeyId;
    m["release_time"] = in.releaseTime.empty() ? utcNow() : in.releaseTime;
    if (!in.minAgentVersion.empty()) m["min_agent_version"] = in.minAgentVersion;
    if (!in.notes.empty()) m["notes"] = in.notes;
    if (!in.policy.empty()) m["policy"] = in.policy;
    if (!in.files.empty()) m["files"] = files;
    if (!in.deletePaths.empty()) m["delete"] = in.deletePaths;
    std::string packageName;
    if (!in.packageSource.empty()) {
        FileFacts facts;
        if (!factsOf(in.packageSource, facts, error)) return false;
        packageName = CvFile::safeFileName(in.packageSource);
        m["package"] = {{"name", packageName}, {"size", facts.size}, {"sha256", facts.sha256}};
    }
    if (!in.installerUrl.empty()) m["installer_url"] = in.installerUrl;
    if (!in.installerVersion.empty()) m["installer_version"] = in.installerVersion;
    if (!in.installerChannel.empty()) m["installer_channel"] = in.installerChannel;
    if (in.hasInstallerIsFull) m["installer_is_full"] = in.installerIsFull;

    std::string document;
    if (!documentText(m, document, error)) return false;
    cv_update::ReleaseManifest parsed;
    std::string why;
    if (cv_update::parseManifest(document, parsed, &why) != cv_update::ManifestError::Ok)
        return setError(error, "the manifest would be refused: " + why);

    const std::string versionDir =
        "corvelware_update/" + in.folder + "/" + in.app + "/" + in.channel + "/" + in.version + "/" + in.osArch + "/";
    for (size_t i = 0; i < in.files.size(); ++i)
        if (!copyInto(bucketRoot, versionDir + paths[i], in.files[i].source, result, error)) return false;
    if (!packageName.empty() && !copyInto(bucketRoot, versionDir + packageName, in.packageSource, result, error))
        return false;
    const std::string manifestRel =
        "corvelware_update/" + in.folder + "/" + in.app + "/" + in.channel + "/" + in.osArch + "/manifest.json";
    if (!writeSigned(bucketRoot, manifestRel, document, key, result, error)) return false;
    if (resultOut) *resultOut = result;
    return true;
}

bool publishUpdater(const std::string& bucketRoot, const UpdaterInput& in, const Sm2KeyPair& key,
                    PublishResult* resultOut, std::string* error) {
    PublishResult result;
    for (const std::string* s : {&in.app, &in.osArch})
        if (!isSegment(*s)) return setError(error, "not usable as a bucket path segment: '" + *s + "'");
    int a = 0, b = 0, c = 0;
    int64_t buildNumber = 0;
    if (!cv_common::parseVersion(in.version, &a, &b, &c) || !cv_common::parseNonNegativeInt64(in.build, &buildNumber))
        return setError(error, "version must be N.N.N and build decimal digits");
    if (in.url.empty() && in.baseUrl.empty()) return setError(error, "the bucket's base URL is needed for the payload URL");
    FileFacts facts;
    if (!factsOf(in.payload, facts, error)) return false;
    if (facts.size <= 0) return setError(error, "the updater program is empty");

    const std::string dir = "corvelware_update/cv_updaters/" + in.app + "/" + in.osArch + "/";
    const std::string payloadRel = dir + in.version + "_" + in.build + "/cv_updater";
    result.payloadUrl = !in.url.empty() ? in.url : cv_update::trimTrailingSlashes(in.baseUrl) + "/" + payloadRel;

    nlohmann::ordered_json d;
    d["schema"] = 1;
    d["version"] = in.version;
    d["build"] = in.build;
    d["url"] = result.payloadUrl;
    d["sha256"] = facts.sha256;
    d["size"] = facts.size;
    d["os-arch"] = in.osArch;
    std::string document;
    if (!documentText(d, document, error)) return false;

    if (!copyInto(bucketRoot, payloadRel, in.payload, result, error)) return false;
    if (!writeSigned(bucketRoot, dir + "updater.json", document, key, result, error)) return false;
    if (resultOut) *resultOut = result;
    return true;
}

} // namespace cv_release

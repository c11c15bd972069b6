// The release manifest: the signed JSON document that describes one release of one application
// for one platform (kind, version and build, files with size and SHA-256, deletions, package,
// installer, required versions). Both programs use this one parser, so a document one accepts
// the other accepts too.
//
// Callers verify the detached signature over the exact bytes first (manifest_signature.h), then:
//
//   cv_update::ReleaseManifest m;
//   std::string err;
//   if (cv_update::parseManifest(bytes, m, &err) != cv_update::ManifestError::Ok) refuse(err);
//
// Every function writes its error text only when the pointer is given and only on failure; the
// first failing check ends the run. Nothing throws, nothing logs, everything is thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace cv_update {

constexpr size_t kMaxManifestBytes = 4194304;       // 4 MiB
constexpr int64_t kMaxReleaseFileSize = 209715200;  // 200 MiB
constexpr size_t kMaxManifestEntries = 8192;        // files and delete entries together

enum class ReleaseKind : int32_t { SingleFile = 0, InPlace = 1, Reinstall = 2 };
enum class UpdatePolicy : int32_t { Prompt = 0, Force = 1, Silent = 2 };

// Result codes; callers tell zero from non-zero and show the message. The numbers are fixed.
enum class ManifestError : int {
    Ok = 0,
    InvalidJson = 1,
    NotObject = 2,
    Schema = 3,
    MissingField = 4,
    WrongType = 5,
    EmptyField = 6,
    UnknownValue = 7,
    UnsafePath = 8,
    DuplicatePath = 9,
    FileCount = 10,
    EntryDeleted = 11,
    BadSha256 = 12,
    BadVersion = 13,
    SizeRange = 14,
    FieldTooLong = 16,
    BadInstallerUrl = 17,
    BadBuild = 18,
    PathConflict = 19,
    TooManyEntries = 20,
    TooLarge = 21,
    SingleFileCount = 22,
    BadMode = 23
};

struct ReleaseFile {
    std::string path;
    int64_t size = 0;
    std::string sha256;
    int32_t mode = 0;
};

struct ReleaseManifest {
    int32_t schemaVersion = 0;
    ReleaseKind kind = ReleaseKind::SingleFile;
    std::string app;
    std::string channel;
    std::string version;
    std::string buildText;
    int64_t build = 0;
    std::string osArch;
    std::string entry;
    std::string sigKeyId;
    std::vector<ReleaseFile> files;
    std::string minAgentVersion;
    UpdatePolicy policy = UpdatePolicy::Prompt;
    std::string releaseTime;
    std::string notes;
    std::vector<std::string> deletePaths;
    std::string packageName;
    int64_t packageSize = 0;
    bool hasPackageSize = false;
    std::string packageSha256;
    bool hasPackage = false;
    std::string minBaseVersion;
    int64_t minBaseBuild = 0;
    bool hasMinBaseBuild = false;
    std::string minInstallerVersion;
    int64_t minInstallerBuild = 0;
    bool hasMinInstallerBuild = false;
    bool layoutChange = false;
    std::string installerUrl;
    std::string installerVersion;
    int64_t installerBuild = 0;
    bool hasInstallerBuild = false;
    int64_t installerSize = 0;
    bool hasInstallerSize = false;
    std::string installerSha256;
    std::string installerChannel;
    bool installerIsFull = false;
    bool hasInstallerIsFull = false;
    bool hasInstallerInfo = false;
    std::vector<int64_t> revokedBuilds;
};

// "stable", "beta", "alpha", in that order.
const std::vector<std::string>& knownChannels();

// The only entry callers use: size cap, JSON parse, schema, reader, validation.
ManifestError parseManifest(const std::string& text, ReleaseManifest& out, std::string* error = nullptr);

ManifestError readManifest(const nlohmann::json& document, ReleaseManifest& out, std::string* error = nullptr);
ManifestError validateManifest(const ReleaseManifest& manifest, std::string* error = nullptr);
ManifestError validateManifestPaths(const ReleaseManifest& manifest, bool singleFile, std::set<std::string>& seen,
                                    std::string* error = nullptr);

// Field readers over a JSON object.
ManifestError readRequiredString(const nlohmann::json& object, const std::string& key, std::string& out,
                                 std::string* error = nullptr);
ManifestError readOptionalString(const nlohmann::json& object, const std::string& key, std::string& out,
                                 std::string* error = nullptr);
ManifestError readPolicy(const nlohmann::json& object, UpdatePolicy& out, std::string* error = nullptr);
ManifestError readBuildField(const nlohmann::json& object, const std::string& key, bool required, int64_t& out,
                             bool& present, std::string* error = nullptr);
// A JSON integer (unsigned values above the int64 maximum give that maximum); anything else false.
bool asInt64(const nlohmann::json& value, int64_t& out);

// Field checks over record strings.
ManifestError checkRequiredField(const std::string& name, const std::string& value, std::string* error = nullptr);
ManifestError checkOptionalVersion(const std::string& name, const std::string& value, std::string* error = nullptr);
ManifestError checkVersionField(const std::string& name, const std::string& value, std::string* error = nullptr);

// Predicates.
bool isSha256Hex(const std::string& text);        // 64 of 0-9a-f
bool isReservedDeviceName(const std::string& name);
bool isSafeFileName(const std::string& name);
bool isSafeRelativePath(const std::string& path);
bool isKnownChannel(const std::string& text);     // exact case; "" is not known
std::string asciiLower(const std::string& text);  // A-Z to a-z, every other byte unchanged

} // namespace cv_update

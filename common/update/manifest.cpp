#include "common/update/manifest.h"
#include "common/update/json_util.h"
#include "common/version_number.h"

#include <climits>

namespace cv_update {

using nlohmann::json;

namespace {

constexpr size_t kMaxFieldBytes = 256;
constexpr size_t kMaxPathBytes = 512;
constexpr size_t kMaxNotesBytes = 4096;

const char* const kOsArches[] = {"win-x86", "uos-amd64", "uos-arm64", "kylin-amd64", "kylin-arm64"};
const char* const kProtectedNames[] = {"cv_cfg", "cv_data", "logs", "cv_update", "cv_vdisk", ".cv_tx", "config",
                                       ".cv_install"};
const char* const kInstallerKeys[] = {"installer_url",     "installer_version", "installer_build",
                                      "installer_size",    "installer_sha256",  "installer_channel",
                                      "installer_is_full"};

ManifestError fail(std::string* error, ManifestError code, const std::string& message) {
    if (error) *error = message;
    return code;
}

std::string indexed(const char* prefix, size_t i, const char* suffix) {
    return std::string(prefix) + std::to_string(i) + suffix;
}

bool isControlOrSpace(unsigned char c) { return c <= 0x20 || c == 0x7f; }
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The part before the first '.', or the whole text.
std::string stemOf(const std::string& segment) { return segment.substr(0, segment.find('.')); }

bool isKnownOsArch(const std::string& v) {
    for (const char* a : kOsArches)
        if (v == a) return true;
    return false;
}

bool isProtectedName(const std::string& segment) {
    const std::string lower = asciiLower(segment);
    for (const char* n : kProtectedNames)
        if (lower == n) return true;
    return false;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

} // namespace

const std::vector<std::string>& knownChannels() {
    static const std::vector<std::string> channels = {"stable", "beta", "alpha"};
    return channels;
}

std::string asciiLower(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool isSha256Hex(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool isReservedDeviceName(const std::string& name) {
    const std::string s = asciiLower(name);
    if (s == "con" || s == "prn" || s == "aux" || s == "nul") return true;
    return s.size() == 4 && (startsWith(s, "com") || startsWith(s, "lpt")) && s[3] >= '1' && s[3] <= '9';
}

bool isSafeFileName(const std::string& name) {
    if (name.empty() || name == ".") return false;
    if (name.find_first_of("/\\:") != std::string::npos) return false;
    if (name.find("..") != std::string::npos) return false;
    if (isControlOrSpace(static_cast<unsigned char>(name.front())) ||
        isControlOrSpace(static_cast<unsigned char>(name.back())))
        return false;
    for (unsigned char c : name)
        if (isControl(c)) return false;
    return !isReservedDeviceName(stemOf(name));
}

bool isSafeRelativePath(const std::string& path) {
    if (path.empty()) return false;
    if (path.find_first_of("\\:") != std::string::npos) return false;
    if (path.front() == '/') return false;
    if (isControlOrSpace(static_cast<unsigned char>(path.front())) ||
        isControlOrSpace(static_cast<unsigned char>(path.back())))
        return false;
    size_t start = 0;
    bool first = true;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string seg = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (seg.empty() || seg == "." || seg == "..") return false;
        for (unsigned char c : seg)
            if (isControl(c)) return false;
        if (isReservedDeviceName(stemOf(seg))) return false;
        if (first && isProtectedName(seg)) return false;
        first = false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return true;
}

bool isKnownChannel(const std::string& text) {
    for (const std::string& c : knownChannels())
        if (text == c) return true;
    return false;
}

ManifestError readRequiredString(const json& object, const std::string& key, std::string& out, std::string* error) {
    auto it = object.find(key);
    if (it == object.end()) return fail(error, ManifestError::MissingField, "missing field: " + key);
    if (!it->is_string()) return fail(error, ManifestError::WrongType, "wrong type: " + key);
    out = it->get<std::string>();
    return ManifestError::Ok;
}

ManifestError readOptionalString(const json& object, const std::string& key, std::string& out, std::string* error) {
    auto it = object.find(key);
    if (it == object.end()) return ManifestError::Ok;
    if (!it->is_string()) return fail(error, ManifestError::WrongType, "wrong type: " + key);
    out = it->get<std::string>();
    return ManifestError::Ok;
}

ManifestError readPolicy(const json& object, UpdatePolicy& out, std::string* error) {
    auto it = object.find("policy");
    if (it == object.end()) return ManifestError::Ok;
    if (!it->is_string()) return fail(error, ManifestError::WrongType, "wrong type: policy");
    const std::string v = it->get<std::string>();
    if (v == "prompt") out = UpdatePolicy::Prompt;
    else if (v == "force") out = UpdatePolicy::Force;
    else if (v == "silent") out = UpdatePolicy::Silent;
    else return fail(error, ManifestError::UnknownValue, "unknown policy: " + v);
    return ManifestError::Ok;
}

ManifestError readBuildField(const json& object, const std::string& key, bool required, int64_t& out, bool& present,
                             std::string* error) {
    auto it = object.find(key);
    if (it == object.end()) {
        if (required) return fail(error, ManifestError::MissingField, "missing field: " + key);
        return ManifestError::Ok;
    }
    std::string text;
    if (it->is_string()) {
        text = it->get<std::string>();
    } else if (it->is_number_unsigned()) {
        text = std::to_string(it->get<uint64_t>());
    } else if (it->is_number_integer()) {
        const int64_t v = it->get<int64_t>();
        if (v < 0) return fail(error, ManifestError::BadBuild, "bad build (negative): " + key);
        text = std::to_string(v);
    } else {
        return fail(error, ManifestError::WrongType, "wrong type: " + key);
    }
    int64_t v = 0;
    if (!cv_common::parseNonNegativeInt64(text, &v))
        return fail(error, ManifestError::BadBuild, "bad build: " + key + "=" + text);
    out = v;
    present = true;
    return ManifestError::Ok;
}

ManifestError checkRequiredField(const std::string& name, const std::string& value, std::string* error) {
    if (value.empty()) return fail(error, ManifestError::EmptyField, "empty field: " + name);
    if (value.size() > kMaxFieldBytes) return fail(error, ManifestError::FieldTooLong, "field too long: " + name);
    return ManifestError::Ok;
}

ManifestError checkVersionField(const std::string& name, const std::string& value, std::string* error) {
    int a = 0, b = 0, c = 0;
    if (!cv_common::parseVersion(value, &a, &b, &c))
        return fail(error, ManifestError::BadVersion, "bad version: " + name + "=" + value);
    return ManifestError::Ok;
}

ManifestError checkOptionalVersion(const std::string& name, const std::string& value, std::string* error) {
    if (value.empty()) return ManifestError::Ok;
    if (value.size() > kMaxFieldBytes) return fail(error, ManifestError::FieldTooLong, "field too long: " + name);
    return checkVersionField(name, value, error);
}

ManifestError parseManifest(const std::string& text, ReleaseManifest& out, std::string* error) {
    if (text.size() > kMaxManifestBytes) return fail(error, ManifestError::TooLarge, "manifest exceeds 4 MiB");
    const json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) return fail(error, ManifestError::InvalidJson, "invalid json");
    if (!doc.is_object()) return fail(error, ManifestError::NotObject, "top level is not an object");
    out = ReleaseManifest();

    const auto schema = doc.find("schema");
    const auto schemaVersion = doc.find("schema_version");
    if (schema == doc.end() && schemaVersion == doc.end())
        return fail(error, ManifestError::MissingField, "missing field: schema_version");
    int64_t first = 0;
    if (!jsonInteger(schema != doc.end() ? *schema : *schemaVersion, first))
        return fail(error, ManifestError::WrongType, "wrong type: schema_version");
    if (schema != doc.end() && schemaVersion != doc.end()) {
        int64_t second = 0;
        if (!jsonInteger(*schemaVersion, second) || second != first)
            return fail(error, ManifestError::Schema, "schema/schema_version mismatch");
    }
    if (first != 1) return fail(error, ManifestError::Schema, "unsupported schema_version");
    out.schemaVersion = 1;

    const ManifestError read = readManifest(doc, out, error);
    if (read != ManifestError::Ok) return read;
    return validateManifest(out, error);
}

ManifestError readManifest(const json& doc, ReleaseManifest& m, std::string* error) {
    ManifestError r;
#define CV_TRY(expr)                                 \
    if ((r = (expr)) != ManifestError::Ok) return r;

    std::string kind;
    CV_TRY(readRequiredString(doc, "kind", kind, error));
    if (kind == "single_file") m.kind = ReleaseKind::SingleFile;
    else if (kind == "in_place") m.kind = ReleaseKind::InPlace;
    else if (kind == "reinstall") m.kind = ReleaseKind::Reinstall;
    else return fail(error, ManifestError::UnknownValue, "unknown kind: " + kind);

    CV_TRY(readRequiredString(doc, "app", m.app, error));
    CV_TRY(readRequiredString(doc, "channel", m.channel, error));
    CV_TRY(readRequiredString(doc, "version", m.version, error));
    CV_TRY(readRequiredString(doc, "build", m.buildText, error));
    if (!cv_common::parseNonNegativeInt64(m.buildText, &m.build))
        return fail(error, ManifestError::BadBuild, "bad build: " + m.buildText);
    CV_TRY(readRequiredString(doc, "os-arch", m.osArch, error));
    CV_TRY(readRequiredString(doc, "entry", m.entry, error));
    CV_TRY(readRequiredString(doc, "sig_key_id", m.sigKeyId, error));
    CV_TRY(readRequiredString(doc, "release_time", m.releaseTime, error));
    CV_TRY(readOptionalString(doc, "min_agent_version", m.minAgentVersion, error));
    CV_TRY(readOptionalString(doc, "notes", m.notes, error));
    CV_TRY(readPolicy(doc, m.policy, error));

    if (auto it = doc.find("revoked_builds"); it != doc.end()) {
        if (!it->is_array()) return fail(error, ManifestError::WrongType, "wrong type: revoked_builds");
        for (size_t i = 0; i < it->size(); ++i) {
            const json tmp = {{"v", (*it)[i]}};
            int64_t v = 0;
            bool present = false;
            std::string inner;
            r = readBuildField(tmp, "v", true, v, present, &inner);
            if (r != ManifestError::Ok) return fail(error, r, indexed("revoked_builds[", i, "]: ") + inner);
            m.revokedBuilds.push_back(v);
        }
    }

    if (auto it = doc.find("files"); it == doc.end()) {
        if (m.kind != ReleaseKind::Reinstall) return fail(error, ManifestError::MissingField, "missing field: files");
    } else {
        if (!it->is_array()) return fail(error, ManifestError::WrongType, "wrong type: files");
        for (size_t i = 0; i < it->size(); ++i) {
            const json& e = (*it)[i];
            if (!e.is_object()) return fail(error, ManifestError::WrongType, indexed("wrong type: files[", i, "]"));
            ReleaseFile f;
            CV_TRY(readRequiredString(e, "path", f.path, error));
            auto size = e.find("size");
            if (size == e.end()) return fail(error, ManifestError::MissingField, indexed("missing field: files[", i, "].size"));
            if (!jsonInteger(*size, f.size)) return fail(error, ManifestError::WrongType, indexed("wrong type: files[", i, "].size"));
            if (f.size < 0) return fail(error, ManifestError::SizeRange, indexed("size out of range: files[", i, "].size"));
            CV_TRY(readRequiredString(e, "sha256", f.sha256, error));
            if (auto mode = e.find("mode"); mode != e.end()) {
                int64_t v = 0;
                if (!jsonInteger(*mode, v)) return fail(error, ManifestError::WrongType, indexed("wrong type: files[", i, "].mode"));
                if (v < 0 || v > INT32_MAX) return fail(error, ManifestError::BadMode, indexed("bad mode: files[", i, "].mode"));
                f.mode = static_cast<int32_t>(v);
            }
            m.files.push_back(std::move(f));
        }
    }

    if (auto it = doc.find("delete"); it != doc.end()) {
        if (!it->is_array()) return fail(error, ManifestError::WrongType, "wrong type: delete");
        for (size_t i = 0; i < it->size(); ++i) {
            if (!(*it)[i].is_string()) return fail(error, ManifestError::WrongType, indexed("wrong type: delete[", i, "]"));
            m.deletePaths.push_back((*it)[i].get<std::string>());
        }
    }

    if (auto it = doc.find("package"); it == doc.end()) {
        if (m.kind == ReleaseKind::InPlace) return fail(error, ManifestError::MissingField, "missing field: package");
    } else {
        if (!it->is_object()) return fail(error, ManifestError::WrongType, "wrong type: package");
        m.hasPackage = true;
        CV_TRY(readRequiredString(*it, "name", m.packageName, error));
        auto size = it->find("size");
        if (size == it->end()) return fail(error, ManifestError::MissingField, "missing field: package.size");
        if (!jsonInteger(*size, m.packageSize)) return fail(error, ManifestError::WrongType, "wrong type: package.size");
        if (m.packageSize < 0) return fail(error, ManifestError::SizeRange, "size out of range: package.size");
        m.hasPackageSize = true;
        CV_TRY(readRequiredString(*it, "sha256", m.packageSha256, error));
    }

    CV_TRY(readOptionalString(doc, "min_base_version", m.minBaseVersion, error));
    CV_TRY(readOptionalString(doc, "min_installer_version", m.minInstallerVersion, error));
    CV_TRY(readBuildField(doc, "min_base_build", false, m.minBaseBuild, m.hasMinBaseBuild, error));
    CV_TRY(readBuildField(doc, "min_installer_build", false, m.minInstallerBuild, m.hasMinInstallerBuild, error));

    if (auto it = doc.find("layout_change"); it != doc.end()) {
        if (!it->is_boolean()) return fail(error, ManifestError::WrongType, "wrong type: layout_change");
        m.layoutChange = it->get<bool>();
    }

    for (const char* key : kInstallerKeys)
        if (doc.contains(key)) m.hasInstallerInfo = true;

    CV_TRY(readOptionalString(doc, "installer_url", m.installerUrl, error));
    CV_TRY(readOptionalString(doc, "installer_version", m.installerVersion, error));
    CV_TRY(readBuildField(doc, "installer_build", false, m.installerBuild, m.hasInstallerBuild, error));
    if (auto it = doc.find("installer_size"); it != doc.end()) {
        if (!jsonInteger(*it, m.installerSize)) return fail(error, ManifestError::WrongType, "wrong type: installer_size");
        if (m.installerSize < 0) return fail(error, ManifestError::SizeRange, "size out of range: installer_size");
        m.hasInstallerSize = true;
    }
    CV_TRY(readOptionalString(doc, "installer_sha256", m.installerSha256, error));
    CV_TRY(readOptionalString(doc, "installer_channel", m.installerChannel, error));
    if (auto it = doc.find("installer_is_full"); it != doc.end()) {
        if (!it->is_boolean()) return fail(error, ManifestError::WrongType, "wrong type: installer_is_full");
        m.installerIsFull = it->get<bool>();
        m.hasInstallerIsFull = true;
    }
#undef CV_TRY
    return ManifestError::Ok;
}

ManifestError validateManifest(const ReleaseManifest& m, std::string* error) {
    ManifestError r;
#define CV_TRY(expr)                                 \
    if ((r = (expr)) != ManifestError::Ok) return r;

    const std::pair<const char*, const std::string*> required[] = {
        {"app", &m.app},         {"channel", &m.channel},      {"version", &m.version},
        {"build", &m.buildText}, {"os-arch", &m.osArch},       {"entry", &m.entry},
        {"sig_key_id", &m.sigKeyId}, {"release_time", &m.releaseTime}};
    for (const auto& f : required) CV_TRY(checkRequiredField(f.first, *f.second, error));

    if (!isKnownChannel(m.channel)) return fail(error, ManifestError::UnknownValue, "unknown channel: " + m.channel);
    if (!isKnownOsArch(m.osArch)) return fail(error, ManifestError::UnknownValue, "unknown os-arch: " + m.osArch);
    CV_TRY(checkVersionField("version", m.version, error));
    int64_t build = 0;
    if (!cv_common::parseNonNegativeInt64(m.buildText, &build))
        return fail(error, ManifestError::BadBuild, "bad build: " + m.buildText);
    CV_TRY(checkOptionalVersion("min_agent_version", m.minAgentVersion, error));
    CV_TRY(checkOptionalVersion("min_base_version", m.minBaseVersion, error));
    CV_TRY(checkOptionalVersion("min_installer_version", m.minInstallerVersion, error));

    const bool singleFile = m.kind == ReleaseKind::SingleFile;
    if (singleFile) {
        if (m.files.empty())
            return fail(error, ManifestError::FileCount, "single_file requires one files[] element");
        if (m.files.size() > 1)
            return fail(error, ManifestError::SingleFileCount, "single_file requires exactly one files[] element");
        if (!m.deletePaths.empty())
            return fail(error, ManifestError::PathConflict, "single_file must not carry delete[]");
    } else if (m.kind == ReleaseKind::InPlace && m.files.empty()) {
        return fail(error, ManifestError::FileCount, "empty files list");
    }

    if (m.files.size() + m.deletePaths.size() > kMaxManifestEntries)
        return fail(error, ManifestError::TooManyEntries, "too many files/delete entries");

    const std::string entryLower = asciiLower(m.entry);
    for (const std::string& d : m.deletePaths)
        if (asciiLower(d) == entryLower)
            return fail(error, ManifestError::EntryDeleted, "entry must not be in delete[]: " + m.entry);

    std::set<std::string> seen;
    CV_TRY(validateManifestPaths(m, singleFile, seen, error));

    if (!(singleFile ? isSafeFileName(m.entry) : isSafeRelativePath(m.entry)))
        return fail(error, ManifestError::UnsafePath, "unsafe path: " + m.entry);

    if (m.kind == ReleaseKind::InPlace && !m.hasPackage)
        return fail(error, ManifestError::MissingField, "missing field: package");

    if (m.hasPackage) {
        CV_TRY(checkRequiredField("package.name", m.packageName, error));
        if (!isSafeFileName(m.packageName))
            return fail(error, ManifestError::UnsafePath, "unsafe path: package.name=" + m.packageName);
        if (!m.hasPackageSize) return fail(error, ManifestError::MissingField, "missing field: package.size");
        if (!isSha256Hex(m.packageSha256)) return fail(error, ManifestError::BadSha256, "bad sha256: package.sha256");
    }

    if (m.kind == ReleaseKind::InPlace || m.kind == ReleaseKind::Reinstall) {
        if (!m.hasInstallerInfo) return fail(error, ManifestError::MissingField, "missing field: installer_url");
        CV_TRY(checkRequiredField("installer_url", m.installerUrl, error));
        bool urlOk = m.installerUrl.size() > 8 && startsWith(asciiLower(m.installerUrl), "https://");
        for (unsigned char c : m.installerUrl)
            if (c <= 0x20 || c == 0x7f) urlOk = false;
        if (!urlOk) return fail(error, ManifestError::BadInstallerUrl, "bad installer_url: " + m.installerUrl);
        CV_TRY(checkRequiredField("installer_version", m.installerVersion, error));
        CV_TRY(checkVersionField("installer_version", m.installerVersion, error));
        if (!m.installerSha256.empty() && !isSha256Hex(m.installerSha256))
            return fail(error, ManifestError::BadSha256, "bad sha256: installer_sha256");
        if (m.kind == ReleaseKind::Reinstall) {
            CV_TRY(checkRequiredField("installer_channel", m.installerChannel, error));
            if (!m.hasInstallerIsFull)
                return fail(error, ManifestError::MissingField, "missing field: installer_is_full");
        }
        if (!m.installerChannel.empty() && !isKnownChannel(m.installerChannel))
            return fail(error, ManifestError::UnknownValue, "unknown installer_channel: " + m.installerChannel);
    }

    if (m.notes.size() > kMaxNotesBytes) return fail(error, ManifestError::FieldTooLong, "field too long: notes");
#undef CV_TRY
    return ManifestError::Ok;
}

ManifestError validateManifestPaths(const ReleaseManifest& m, bool singleFile, std::set<std::string>& seen,
                                    std::string* error) {
    for (size_t i = 0; i < m.files.size(); ++i) {
        const ReleaseFile& f = m.files[i];
        const std::string label = indexed("files[", i, "].path");
        if (f.path.empty()) return fail(error, ManifestError::EmptyField, "empty field: " + label);
        if (f.path.size() > kMaxPathBytes) return fail(error, ManifestError::FieldTooLong, "field too long: " + label);
        if (!(singleFile ? isSafeFileName(f.path) : isSafeRelativePath(f.path)))
            return fail(error, ManifestError::UnsafePath, "unsafe path: " + f.path);
        if (f.mode < 0) return fail(error, ManifestError::BadMode, indexed("bad mode: files[", i, "].mode"));
        if (f.size < 0 || f.size > kMaxReleaseFileSize)
            return fail(error, ManifestError::SizeRange, indexed("size out of range: files[", i, "].size"));
        if (!isSha256Hex(f.sha256)) return fail(error, ManifestError::BadSha256, indexed("bad sha256: files[", i, "].sha256"));
        if (!seen.insert(asciiLower(f.path)).second)
            return fail(error, ManifestError::DuplicatePath, "duplicate path: " + f.path);
    }
    for (size_t i = 0; i < m.deletePaths.size(); ++i) {
        const std::string& d = m.deletePaths[i];
        const std::string label = indexed("delete[", i, "]");
        if (d.empty()) return fail(error, ManifestError::EmptyField, "empty field: " + label);
        if (d.size() > kMaxPathBytes) return fail(error, ManifestError::FieldTooLong, "field too long: " + label);
        if (!isSafeRelativePath(d)) return fail(error, ManifestError::UnsafePath, "unsafe path: " + d);
        if (!seen.insert(asciiLower(d)).second)
            return fail(error, ManifestError::PathConflict, "files/delete overlap: " + d);
    }
    for (const std::string& p : seen) {
        for (size_t slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1))
            if (seen.count(p.substr(0, slash)))
                return fail(error, ManifestError::PathConflict, "path prefix conflict: " + p);
    }
    return ManifestError::Ok;
}

} // namespace cv_update

// The release manifest parser: every result code with its message, the edge cases of the format,
// and the path predicates.
#include "common/update/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace cv_update;
using nlohmann::json;

namespace {

const std::string kSha(64, 'a');

json singleFile() {
    return {{"schema", 1},
            {"kind", "single_file"},
            {"app", "cv_agent_mivo"},
            {"channel", "stable"},
            {"version", "3.0.1"},
            {"build", "20261201000000"},
            {"os-arch", "uos-amd64"},
            {"entry", "cv_agent_mivo"},
            {"sig_key_id", "k1"},
            {"release_time", "2026-12-01T00:00:00Z"},
            {"files", json::array({{{"path", "cv_agent_mivo"}, {"size", 10}, {"sha256", kSha}}})}};
}

json inPlace() {
    json m = singleFile();
    m["kind"] = "in_place";
    m["entry"] = "bin/cv_mivo";
    m["files"] = json::array({{{"path", "bin/cv_mivo"}, {"size", 10}, {"sha256", kSha}},
                              {{"path", "res/a.txt"}, {"size", 0}, {"sha256", kSha}, {"mode", 420}}});
    m["package"] = {{"name", "pkg.zip"}, {"size", 100}, {"sha256", kSha}};
    m["installer_url"] = "https://releases.example.invalid/setup.exe";
    m["installer_version"] = "3.0.1";
    return m;
}

json reinstall() {
    json m = singleFile();
    m["kind"] = "reinstall";
    m.erase("files");
    m["entry"] = "bin/cv_mivo";
    m["installer_url"] = "https://releases.example.invalid/setup.exe";
    m["installer_version"] = "3.1.0";
    m["installer_channel"] = "stable";
    m["installer_is_full"] = true;
    return m;
}

struct Outcome {
    ManifestError code;
    std::string message;
};

Outcome parseText(const std::string& text, ReleaseManifest* out = nullptr) {
    ReleaseManifest m;
    std::string err;
    const ManifestError code = parseManifest(text, out ? *out : m, &err);
    return {code, code == ManifestError::Ok ? std::string() : err};
}

Outcome parse(const json& doc, ReleaseManifest* out = nullptr) { return parseText(doc.dump(), out); }

struct Case {
    const char* name;
    std::function<json()> doc;
    ManifestError code;
    std::string message;
};

void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = parse(c.doc());
        EXPECT_EQ(static_cast<int>(o.code), static_cast<int>(c.code));
        EXPECT_EQ(o.message, c.message);
    }
}

json with(json m, const std::string& key, const json& v) {
    m[key] = v;
    return m;
}

json without(json m, const std::string& key) {
    m.erase(key);
    return m;
}

json withFile(json m, size_t i, const std::string& key, const json& v) {
    m["files"][i][key] = v;
    return m;
}

} // namespace

TEST(ReleaseManifest, TheBaseDocumentsOfEachKindAreAccepted) {
    ReleaseManifest m;
    ASSERT_EQ(parse(singleFile(), &m).code, ManifestError::Ok);
    EXPECT_EQ(m.schemaVersion, 1);
    EXPECT_EQ(m.kind, ReleaseKind::SingleFile);
    EXPECT_EQ(m.build, 20261201000000);
    EXPECT_EQ(m.policy, UpdatePolicy::Prompt);
    ASSERT_EQ(m.files.size(), 1u);
    EXPECT_EQ(m.files[0].size, 10);

    ASSERT_EQ(parse(inPlace(), &m).code, ManifestError::Ok);
    EXPECT_EQ(m.kind, ReleaseKind::InPlace);
    EXPECT_TRUE(m.hasPackage);
    EXPECT_TRUE(m.hasPackageSize);
    EXPECT_EQ(m.packageSize, 100);
    EXPECT_EQ(m.files[1].mode, 420);
    EXPECT_TRUE(m.hasInstallerInfo);

    ASSERT_EQ(parse(reinstall(), &m).code, ManifestError::Ok);
    EXPECT_EQ(m.kind, ReleaseKind::Reinstall);
    EXPECT_TRUE(m.files.empty());
    EXPECT_TRUE(m.hasInstallerIsFull);
    EXPECT_TRUE(m.installerIsFull);
}

TEST(ReleaseManifest, DocumentSchemaAndSize) {
    runCases({
        {"not JSON", [] { return json(); }, ManifestError::NotObject, "top level is not an object"},
        {"array", [] { return json::array(); }, ManifestError::NotObject, "top level is not an object"},
        {"only schema_version", [] { return with(without(singleFile(), "schema"), "schema_version", 1); },
         ManifestError::Ok, ""},
        {"both equal", [] { return with(singleFile(), "schema_version", 1); }, ManifestError::Ok, ""},
        {"schema_version a string", [] { return with(singleFile(), "schema_version", "1"); }, ManifestError::Schema,
         "schema/schema_version mismatch"},
        {"both differ", [] { return with(singleFile(), "schema_version", 2); }, ManifestError::Schema,
         "schema/schema_version mismatch"},
        {"schema a string", [] { return with(singleFile(), "schema", "1"); }, ManifestError::WrongType,
         "wrong type: schema_version"},
        {"schema a float", [] { return with(singleFile(), "schema", 1.0); }, ManifestError::WrongType,
         "wrong type: schema_version"},
        {"schema 2", [] { return with(singleFile(), "schema", 2); }, ManifestError::Schema,
         "unsupported schema_version"},
        {"neither", [] { return without(singleFile(), "schema"); }, ManifestError::MissingField,
         "missing field: schema_version"},
    });
    for (const char* text : {"{", "{\"a\":1,}", "// note\n{}", "{\"a\":\"\xff\"}", ""}) {
        SCOPED_TRACE(text);
        const Outcome o = parseText(text);
        EXPECT_EQ(o.code, ManifestError::InvalidJson);
        EXPECT_EQ(o.message, "invalid json");
    }

    // Exactly 4 MiB is parsed; one byte more is refused before parsing.
    std::string doc = singleFile().dump();
    doc.pop_back();
    doc += ",\"pad\":\"";
    doc += std::string(kMaxManifestBytes - doc.size() - 2, 'x') + "\"}";
    ASSERT_EQ(doc.size(), kMaxManifestBytes);
    EXPECT_EQ(parseText(doc).code, ManifestError::Ok);
    const Outcome big = parseText(doc + " ");
    EXPECT_EQ(big.code, ManifestError::TooLarge);
    EXPECT_EQ(big.message, "manifest exceeds 4 MiB");
}

TEST(ReleaseManifest, TheRecordIsKeptForEarlyFailuresAndResetAfterThem) {
    ReleaseManifest m;
    m.app = "kept";
    EXPECT_EQ(parseText("[1]", &m).code, ManifestError::NotObject);
    EXPECT_EQ(parseText("{", &m).code, ManifestError::InvalidJson);
    EXPECT_EQ(m.app, "kept");
    EXPECT_EQ(parse(without(singleFile(), "app"), &m).code, ManifestError::MissingField);
    EXPECT_EQ(m.app, "");
}

TEST(ReleaseManifest, RequiredStringsAndTheirTypes) {
    std::vector<Case> cases;
    for (const char* key : {"kind", "app", "channel", "version", "build", "os-arch", "entry", "sig_key_id",
                            "release_time"}) {
        const std::string k = key;
        cases.push_back({key, [k] { return without(singleFile(), k); }, ManifestError::MissingField,
                         "missing field: " + k});
        cases.push_back({key, [k] { return with(singleFile(), k, 7); }, ManifestError::WrongType, "wrong type: " + k});
    }
    for (const char* key : {"app", "channel", "version", "os-arch", "sig_key_id", "release_time"}) {
        const std::string k = key;
        cases.push_back({key, [k] { return with(singleFile(), k, ""); }, ManifestError::EmptyField,
                         "empty field: " + k});
        cases.push_back({key, [k] { return with(singleFile(), k, std::string(257, 'a')); }, ManifestError::FieldTooLong,
                         "field too long: " + k});
    }
    for (const char* key : {"min_agent_version", "notes", "min_base_version", "min_installer_version",
                            "installer_url", "installer_version", "installer_sha256", "installer_channel"}) {
        const std::string k = key;
        cases.push_back({key, [k] { return with(singleFile(), k, 1); }, ManifestError::WrongType, "wrong type: " + k});
    }
    runCases(cases);
}

TEST(ReleaseManifest, KindChannelPlatformVersionAndBuild) {
    runCases({
        {"kind case", [] { return with(singleFile(), "kind", "Single_File"); }, ManifestError::UnknownValue,
         "unknown kind: Single_File"},
        {"channel case", [] { return with(singleFile(), "channel", "Stable"); }, ManifestError::UnknownValue,
         "unknown channel: Stable"},
        {"os-arch case", [] { return with(singleFile(), "os-arch", "WIN-X86"); }, ManifestError::UnknownValue,
         "unknown os-arch: WIN-X86"},
        {"every os-arch", [] { return with(singleFile(), "os-arch", "kylin-arm64"); }, ManifestError::Ok, ""},
        {"two-part version", [] { return with(singleFile(), "version", "3.0"); }, ManifestError::BadVersion,
         "bad version: version=3.0"},
        {"four-digit part", [] { return with(singleFile(), "version", "1000.0.0"); }, ManifestError::BadVersion,
         "bad version: version=1000.0.0"},
        {"build a number", [] { return with(singleFile(), "build", 42); }, ManifestError::WrongType,
         "wrong type: build"},
        {"build empty", [] { return with(singleFile(), "build", ""); }, ManifestError::BadBuild, "bad build: "},
        {"build signed", [] { return with(singleFile(), "build", "+1"); }, ManifestError::BadBuild, "bad build: +1"},
        {"build above int64", [] { return with(singleFile(), "build", "9223372036854775808"); },
         ManifestError::BadBuild, "bad build: 9223372036854775808"},
        {"min_agent_version", [] { return with(singleFile(), "min_agent_version", "x"); }, ManifestError::BadVersion,
         "bad version: min_agent_version=x"},
        {"min_base_version long", [] { return with(singleFile(), "min_base_version", std::string(257, '1')); },
         ManifestError::FieldTooLong, "field too long: min_base_version"},
        {"min_installer_version", [] { return with(singleFile(), "min_installer_version", "1.2"); },
         ManifestError::BadVersion, "bad version: min_installer_version=1.2"},
        {"policy type", [] { return with(singleFile(), "policy", 1); }, ManifestError::WrongType, "wrong type: policy"},
        {"policy case", [] { return with(singleFile(), "policy", "Force"); }, ManifestError::UnknownValue,
         "unknown policy: Force"},
        {"layout_change", [] { return with(singleFile(), "layout_change", "yes"); }, ManifestError::WrongType,
         "wrong type: layout_change"},
        {"notes 4096", [] { return with(singleFile(), "notes", std::string(4096, 'n')); }, ManifestError::Ok, ""},
        {"notes 4097", [] { return with(singleFile(), "notes", std::string(4097, 'n')); }, ManifestError::FieldTooLong,
         "field too long: notes"},
    });
    ReleaseManifest m;
    ASSERT_EQ(parse(with(with(singleFile(), "build", "042"), "policy", "silent"), &m).code, ManifestError::Ok);
    EXPECT_EQ(m.build, 42);
    EXPECT_EQ(m.policy, UpdatePolicy::Silent);
}

TEST(ReleaseManifest, BuildValues) {
    runCases({
        {"negative", [] { return with(singleFile(), "min_base_build", -1); }, ManifestError::BadBuild,
         "bad build (negative): min_base_build"},
        {"float", [] { return with(singleFile(), "min_base_build", 1.5); }, ManifestError::WrongType,
         "wrong type: min_base_build"},
        {"text", [] { return with(singleFile(), "min_installer_build", "7a"); }, ManifestError::BadBuild,
         "bad build: min_installer_build=7a"},
        {"installer_build bool", [] { return with(singleFile(), "installer_build", true); }, ManifestError::WrongType,
         "wrong type: installer_build"},
        {"revoked not array", [] { return with(singleFile(), "revoked_builds", "1"); }, ManifestError::WrongType,
         "wrong type: revoked_builds"},
        {"revoked text", [] { return with(singleFile(), "revoked_builds", json::array({"1", 2, "12a"})); },
         ManifestError::BadBuild, "revoked_builds[2]: bad build: v=12a"},
        {"revoked negative", [] { return with(singleFile(), "revoked_builds", json::array({-1})); },
         ManifestError::BadBuild, "revoked_builds[0]: bad build (negative): v"},
        {"revoked float", [] { return with(singleFile(), "revoked_builds", json::array({1.5})); },
         ManifestError::WrongType, "revoked_builds[0]: wrong type: v"},
    });
    ReleaseManifest m;
    ASSERT_EQ(parse(with(with(with(singleFile(), "min_base_build", 7), "min_installer_build", "8"), "revoked_builds",
                         json::array({"3", 4})),
                    &m)
                  .code,
              ManifestError::Ok);
    EXPECT_TRUE(m.hasMinBaseBuild);
    EXPECT_EQ(m.minBaseBuild, 7);
    EXPECT_EQ(m.minInstallerBuild, 8);
    EXPECT_FALSE(m.hasInstallerBuild);
    EXPECT_EQ(m.revokedBuilds, (std::vector<int64_t>{3, 4}));
}

TEST(ReleaseManifest, FileEntriesAndDeletions) {
    runCases({
        {"files missing", [] { return without(singleFile(), "files"); }, ManifestError::MissingField,
         "missing field: files"},
        {"files missing in_place", [] { return without(inPlace(), "files"); }, ManifestError::MissingField,
         "missing field: files"},
        {"files not array", [] { return with(singleFile(), "files", json::object()); }, ManifestError::WrongType,
         "wrong type: files"},
        {"element not object", [] { return with(singleFile(), "files", json::array({1})); }, ManifestError::WrongType,
         "wrong type: files[0]"},
        {"path missing", [] { json m = singleFile(); m["files"][0].erase("path"); return m; },
         ManifestError::MissingField, "missing field: path"},
        {"path type", [] { return withFile(singleFile(), 0, "path", 1); }, ManifestError::WrongType, "wrong type: path"},
        {"size missing", [] { json m = inPlace(); m["files"][1].erase("size"); return m; },
         ManifestError::MissingField, "missing field: files[1].size"},
        {"size text", [] { return withFile(singleFile(), 0, "size", "1"); }, ManifestError::WrongType,
         "wrong type: files[0].size"},
        {"size negative", [] { return withFile(singleFile(), 0, "size", -1); }, ManifestError::SizeRange,
         "size out of range: files[0].size"},
        {"size at the limit", [] { return withFile(singleFile(), 0, "size", 209715200); }, ManifestError::Ok, ""},
        {"size above", [] { return withFile(singleFile(), 0, "size", 209715201); }, ManifestError::SizeRange,
         "size out of range: files[0].size"},
        {"sha256 missing", [] { json m = singleFile(); m["files"][0].erase("sha256"); return m; },
         ManifestError::MissingField, "missing field: sha256"},
        {"sha256 upper", [] { return withFile(singleFile(), 0, "sha256", std::string(63, 'a') + "A"); },
         ManifestError::BadSha256, "bad sha256: files[0].sha256"},
        {"mode text", [] { return withFile(singleFile(), 0, "mode", "x"); }, ManifestError::WrongType,
         "wrong type: files[0].mode"},
        {"mode negative", [] { return withFile(singleFile(), 0, "mode", -1); }, ManifestError::BadMode,
         "bad mode: files[0].mode"},
        {"mode above int32", [] { return withFile(singleFile(), 0, "mode", 2147483648LL); }, ManifestError::BadMode,
         "bad mode: files[0].mode"},
        {"delete not array", [] { return with(inPlace(), "delete", "x"); }, ManifestError::WrongType,
         "wrong type: delete"},
        {"delete element", [] { return with(inPlace(), "delete", json::array({"a", 1})); }, ManifestError::WrongType,
         "wrong type: delete[1]"},
        {"single_file no file", [] { return with(singleFile(), "files", json::array()); }, ManifestError::FileCount,
         "single_file requires one files[] element"},
        {"single_file two", [] {
             json m = singleFile();
             m["files"].push_back({{"path", "b"}, {"size", 1}, {"sha256", kSha}});
             return m;
         },
         ManifestError::SingleFileCount, "single_file requires exactly one files[] element"},
        {"single_file delete", [] { return with(singleFile(), "delete", json::array({"old"})); },
         ManifestError::PathConflict, "single_file must not carry delete[]"},
        {"single_file path with /", [] { return withFile(singleFile(), 0, "path", "bin/cv_agent_mivo"); },
         ManifestError::UnsafePath, "unsafe path: bin/cv_agent_mivo"},
        {"single_file entry with /", [] { return with(singleFile(), "entry", "bin/x"); }, ManifestError::UnsafePath,
         "unsafe path: bin/x"},
        {"in_place empty files", [] { return with(inPlace(), "files", json::array()); }, ManifestError::FileCount,
         "empty files list"},
        {"empty path", [] { return withFile(inPlace(), 1, "path", ""); }, ManifestError::EmptyField,
         "empty field: files[1].path"},
        {"long path", [] { return withFile(inPlace(), 0, "path", std::string(513, 'p')); }, ManifestError::FieldTooLong,
         "field too long: files[0].path"},
        {"duplicate", [] { return withFile(inPlace(), 1, "path", "BIN/cv_mivo"); }, ManifestError::DuplicatePath,
         "duplicate path: BIN/cv_mivo"},
        {"delete overlaps", [] { return with(inPlace(), "delete", json::array({"Res/A.txt"})); },
         ManifestError::PathConflict, "files/delete overlap: Res/A.txt"},
        {"delete twice", [] { return with(inPlace(), "delete", json::array({"old/x", "old/x"})); },
         ManifestError::PathConflict, "files/delete overlap: old/x"},
        {"delete empty", [] { return with(inPlace(), "delete", json::array({""})); }, ManifestError::EmptyField,
         "empty field: delete[0]"},
        {"delete long", [] { return with(inPlace(), "delete", json::array({std::string(513, 'd')})); },
         ManifestError::FieldTooLong, "field too long: delete[0]"},
        {"delete unsafe", [] { return with(inPlace(), "delete", json::array({"../x"})); }, ManifestError::UnsafePath,
         "unsafe path: ../x"},
        {"prefix conflict", [] {
             json m = inPlace();
             m["files"][1]["path"] = "Bin/cv_mivo/x.dll";
             return m;
         },
         ManifestError::PathConflict, "path prefix conflict: bin/cv_mivo/x.dll"},
        {"entry deleted", [] { return with(inPlace(), "delete", json::array({"BIN/CV_MIVO"})); },
         ManifestError::EntryDeleted, "entry must not be in delete[]: bin/cv_mivo"},
        {"entry unsafe", [] { return with(inPlace(), "entry", "/abs"); }, ManifestError::UnsafePath,
         "unsafe path: /abs"},
        {"reinstall without files", [] { return reinstall(); }, ManifestError::Ok, ""},
    });
}

TEST(ReleaseManifest, TheEntryLimitCountsFilesAndDeletions) {
    json m = inPlace();
    json del = json::array();
    for (int i = 0; i < 8190; ++i) del.push_back("old/f" + std::to_string(i));
    m["delete"] = del;
    EXPECT_EQ(parse(m).code, ManifestError::Ok);   // 2 files + 8190 deletions
    m["delete"].push_back("old/one-more");
    const Outcome o = parse(m);
    EXPECT_EQ(o.code, ManifestError::TooManyEntries);
    EXPECT_EQ(o.message, "too many files/delete entries");
}

TEST(ReleaseManifest, PackageAndInstaller) {
    const std::string https = "https://releases.example.invalid/x";
    runCases({
        {"package missing", [] { return without(inPlace(), "package"); }, ManifestError::MissingField,
         "missing field: package"},
        {"package type", [] { return with(inPlace(), "package", "p"); }, ManifestError::WrongType,
         "wrong type: package"},
        {"package name missing", [] { json m = inPlace(); m["package"].erase("name"); return m; },
         ManifestError::MissingField, "missing field: name"},
        {"package size missing", [] { json m = inPlace(); m["package"].erase("size"); return m; },
         ManifestError::MissingField, "missing field: package.size"},
        {"package size text", [] { json m = inPlace(); m["package"]["size"] = "1"; return m; },
         ManifestError::WrongType, "wrong type: package.size"},
        {"package size negative", [] { json m = inPlace(); m["package"]["size"] = -1; return m; },
         ManifestError::SizeRange, "size out of range: package.size"},
        {"package sha missing", [] { json m = inPlace(); m["package"].erase("sha256"); return m; },
         ManifestError::MissingField, "missing field: sha256"},
        {"package sha bad", [] { json m = inPlace(); m["package"]["sha256"] = "00"; return m; },
         ManifestError::BadSha256, "bad sha256: package.sha256"},
        {"package name empty", [] { json m = inPlace(); m["package"]["name"] = ""; return m; },
         ManifestError::EmptyField, "empty field: package.name"},
        {"package name unsafe", [] { json m = inPlace(); m["package"]["name"] = "a/b.zip"; return m; },
         ManifestError::UnsafePath, "unsafe path: package.name=a/b.zip"},
        {"package on single_file", [] { return with(singleFile(), "package", {{"name", "p.zip"}, {"size", 1}, {"sha256", "x"}}); },
         ManifestError::BadSha256, "bad sha256: package.sha256"},
        {"no installer keys", [] { return without(without(inPlace(), "installer_url"), "installer_version"); },
         ManifestError::MissingField, "missing field: installer_url"},
        {"installer_url empty", [] { return without(with(inPlace(), "installer_url", ""), "installer_version"); },
         ManifestError::EmptyField, "empty field: installer_url"},
        {"installer_url http", [] { return with(inPlace(), "installer_url", "http://releases.example.invalid/x"); },
         ManifestError::BadInstallerUrl, "bad installer_url: http://releases.example.invalid/x"},
        {"installer_url bare", [] { return with(inPlace(), "installer_url", "https://"); },
         ManifestError::BadInstallerUrl, "bad installer_url: https://"},
        {"installer_url blank", [] { return with(inPlace(), "installer_url", "https://a b"); },
         ManifestError::BadInstallerUrl, "bad installer_url: https://a b"},
        {"installer_url upper", [] { return with(inPlace(), "installer_url", "HTTPS://releases.example.invalid/x"); },
         ManifestError::Ok, ""},
        {"installer_url 257", [https] { return with(inPlace(), "installer_url", https + std::string(257 - https.size(), 'u')); },
         ManifestError::FieldTooLong, "field too long: installer_url"},
        {"installer_version empty", [] { return with(inPlace(), "installer_version", ""); }, ManifestError::EmptyField,
         "empty field: installer_version"},
        {"installer_version bad", [] { return with(inPlace(), "installer_version", "x"); }, ManifestError::BadVersion,
         "bad version: installer_version=x"},
        {"installer_sha256", [] { return with(inPlace(), "installer_sha256", "ABC"); }, ManifestError::BadSha256,
         "bad sha256: installer_sha256"},
        {"installer_size text", [] { return with(inPlace(), "installer_size", "1"); }, ManifestError::WrongType,
         "wrong type: installer_size"},
        {"installer_size negative", [] { return with(inPlace(), "installer_size", -1); }, ManifestError::SizeRange,
         "size out of range: installer_size"},
        {"installer_is_full type", [] { return with(reinstall(), "installer_is_full", "y"); }, ManifestError::WrongType,
         "wrong type: installer_is_full"},
        {"reinstall without is_full", [] { return without(reinstall(), "installer_is_full"); },
         ManifestError::MissingField, "missing field: installer_is_full"},
        {"reinstall without channel", [] { return with(reinstall(), "installer_channel", ""); },
         ManifestError::EmptyField, "empty field: installer_channel"},
        {"installer channel case", [] { return with(inPlace(), "installer_channel", "Beta"); },
         ManifestError::UnknownValue, "unknown installer_channel: Beta"},
        {"reinstall without installer", [] {
             json m = reinstall();
             for (const char* k : {"installer_url", "installer_version", "installer_channel", "installer_is_full"}) m.erase(k);
             return m;
         },
         ManifestError::MissingField, "missing field: installer_url"},
        // single_file carries installer keys with their types, but their values are not checked.
        {"single_file installer values", [] { return with(with(singleFile(), "installer_url", "http://x"), "installer_version", "x"); },
         ManifestError::Ok, ""},
        {"single_file installer type", [] { return with(singleFile(), "installer_size", "x"); }, ManifestError::WrongType,
         "wrong type: installer_size"},
    });
}

TEST(ReleasePaths, Predicates) {
    struct PathCase {
        std::string path;
        bool relative;
        bool fileName;
    };
    const PathCase cases[] = {
        {"app/logs/x", true, false},      {"console.txt", true, true},  {"com0.txt", true, true},
        {"a..b/c", true, false},          {"...", true, false},         {"\xe6\x96\x87\xe4\xbb\xb6.txt", true, true},
        {"Logs/app.txt", false, false},   {"CONFIG/x", false, false},   {".cv_tx", false, true},
        {"con.txt", false, false},        {"LPT1", false, false},       {"a/aux.b/c", false, false},
        {"a/./b", false, false},          {"a/../b", false, false},     {"a//b", false, false},
        {"a/", false, false},             {"/a", false, false},         {"c:x", false, false},
        {"a\\b", false, false},           {" a", false, false},         {"a ", false, false},
        {"a\x7f", false, false},          {"a/b\x01", false, false},     {"", false, false},
        {".", false, false},              {"..", false, false},         {"name.", true, true},
        {"cv_data", false, true},         {"a b", true, true},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isSafeRelativePath(c.path), c.relative);
        EXPECT_EQ(isSafeFileName(c.path), c.fileName);
    }
    for (const char* reserved : {"con", "PRN", "Aux", "nul", "com1", "COM9", "lpt5"}) EXPECT_TRUE(isReservedDeviceName(reserved)) << reserved;
    for (const char* plain : {"com0", "com10", "lpt", "cons", "", "nul1"}) EXPECT_FALSE(isReservedDeviceName(plain)) << plain;

    EXPECT_TRUE(isSha256Hex(kSha));
    EXPECT_TRUE(isSha256Hex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(isSha256Hex(std::string(63, 'a')));
    EXPECT_FALSE(isSha256Hex(std::string(65, 'a')));
    EXPECT_FALSE(isSha256Hex(std::string(64, 'A')));
    EXPECT_FALSE(isSha256Hex(std::string(64, 'g')));

    EXPECT_EQ(knownChannels(), (std::vector<std::string>{"stable", "beta", "alpha"}));
    for (const char* c : {"stable", "beta", "alpha"}) EXPECT_TRUE(isKnownChannel(c));
    for (const char* c : {"", "Stable", "beta ", "dev"}) EXPECT_FALSE(isKnownChannel(c)) << c;

    EXPECT_EQ(asciiLower("AbC-\xc3\x84Z"), "abc-\xc3\x84z");
}

// status.json as the console reads it and decision.json as it writes it.
#include "common/update/handoff_files.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <functional>

using namespace cv_update;
using nlohmann::json;

namespace {

json sample() {
    return {{"schema", 1},
            {"app", "cv_mivo"},
            {"txid", "tx-1"},
            {"phase", "downloading"},
            {"kind", "in_place"},
            {"message", "m"},
            {"error", ""},
            {"current", {{"version", "3.0.0"}, {"build", "1"}}},
            {"target", {{"version", "3.0.1"}, {"build", "2"}}},
            {"package", {{"size", 100}, {"downloaded", 40}}},
            {"installer", {{"url", "https://x/i"}, {"version", "3.0.1"}, {"build", "2"}, {"size", 7}, {"sha256", "ab"}}},
            {"progress", {{"received", 40}, {"total", 100}, {"bytesPerSec", 5}, {"percent", 40}}},
            {"updated_at", 1700000000},
            {"update_base_used", "http://b"},
            {"update_tier_used", 2},
            {"update_tier_name", "configured"}};
}

class StatusFile : public ::testing::Test {
protected:
    StatusReadStatus read(const std::string& text, UpdateStatus* out, std::string* err) {
        EXPECT_TRUE(cv_test::writeFile(path, text));
        return readStatus(path, out, err);
    }
    cv_test::TempDir dir;
    const std::string path = dir.file("status.json");
};

} // namespace

TEST_F(StatusFile, AFullSampleIsRead) {
    UpdateStatus st;
    std::string err = "old";
    ASSERT_EQ(read(sample().dump(), &st, &err), StatusReadStatus::Ok);
    EXPECT_EQ(err, "");
    EXPECT_EQ(st.app, "cv_mivo");
    EXPECT_EQ(st.txid, "tx-1");
    EXPECT_EQ(st.phase, "downloading");
    EXPECT_EQ(st.current.version, "3.0.0");
    EXPECT_EQ(st.target.build, "2");
    EXPECT_EQ(st.packageSize, 100);
    EXPECT_EQ(st.packageDownloaded, 40);
    EXPECT_EQ(st.installerUrl, "https://x/i");
    EXPECT_EQ(st.installerSize, 7);
    EXPECT_TRUE(st.hasProgress);
    EXPECT_EQ(st.progressPercent, 40);
    EXPECT_EQ(st.progressBytesPerSec, 5);
    EXPECT_EQ(st.updatedAt, 1700000000);
    EXPECT_EQ(st.updateBaseUsed, "http://b");
    EXPECT_EQ(st.updateTierUsed, 2);
    EXPECT_EQ(st.updateTierName, "configured");
}

TEST_F(StatusFile, ReadCases) {
    struct Case {
        const char* name;
        std::function<json()> doc;
        StatusReadStatus want;
        std::string error;
        std::function<void(const UpdateStatus&)> check;
    };
    auto with = [](const std::string& k, const json& v) {
        return [k, v] {
            json j = sample();
            j[k] = v;
            return j;
        };
    };
    auto without = [](const std::string& k) {
        return [k] {
            json j = sample();
            j.erase(k);
            return j;
        };
    };
    auto nested = [](const std::string& k, const std::string& m, const json* v) {
        return [k, m, v] {
            json j = sample();
            if (v) j[k][m] = *v;
            else j[k].erase(m);
            return j;
        };
    };
    const json text = "x", num = 1.5, above = 250, below = -3;
    const std::vector<Case> cases = {
        {"schema 2", with("schema", 2), StatusReadStatus::Invalid, "unsupported status schema: 2", nullptr},
        {"schema text", with("schema", "1"), StatusReadStatus::Invalid, "schema missing or not an integer", nullptr},
        {"schema missing", without("schema"), StatusReadStatus::Invalid, "schema missing or not an integer", nullptr},
        {"app missing", without("app"), StatusReadStatus::Invalid, "app missing", nullptr},
        {"txid type", with("txid", 5), StatusReadStatus::Invalid, "txid is not a string", nullptr},
        {"error missing", without("error"), StatusReadStatus::Invalid, "error missing", nullptr},
        {"phase case", with("phase", "Done"), StatusReadStatus::Invalid, "unknown status phase: Done", nullptr},
        {"current missing", without("current"), StatusReadStatus::Invalid, "current missing", nullptr},
        {"target type", with("target", "3.0.1"), StatusReadStatus::Invalid, "target is not an object", nullptr},
        {"current build", nested("current", "build", nullptr), StatusReadStatus::Invalid, "build missing", nullptr},
        {"target version type", nested("target", "version", &num), StatusReadStatus::Invalid,
         "version is not a string", nullptr},
        {"package missing", without("package"), StatusReadStatus::Invalid, "package missing or not an object", nullptr},
        {"package size float", nested("package", "size", &num), StatusReadStatus::Invalid, "size is not an integer",
         nullptr},
        {"downloaded missing", nested("package", "downloaded", nullptr), StatusReadStatus::Invalid,
         "downloaded missing", nullptr},
        {"installer type", with("installer", 1), StatusReadStatus::Invalid, "installer missing or not an object",
         nullptr},
        {"installer sha", nested("installer", "sha256", nullptr), StatusReadStatus::Invalid, "sha256 missing", nullptr},
        {"installer size text", nested("installer", "size", &text), StatusReadStatus::Invalid,
         "size is not an integer", nullptr},
        {"progress type", with("progress", 3), StatusReadStatus::Invalid, "progress is not an object", nullptr},
        {"progress member", nested("progress", "bytesPerSec", nullptr), StatusReadStatus::Invalid,
         "bytesPerSec missing", nullptr},
        {"updated_at float", with("updated_at", 1.5), StatusReadStatus::Invalid, "updated_at is not an integer",
         nullptr},
        {"updated_at missing", without("updated_at"), StatusReadStatus::Invalid, "updated_at missing", nullptr},
        {"percent above", nested("progress", "percent", &above), StatusReadStatus::Ok, "",
         [](const UpdateStatus& s) { EXPECT_EQ(s.progressPercent, 100); }},
        {"percent below", nested("progress", "percent", &below), StatusReadStatus::Ok, "",
         [](const UpdateStatus& s) { EXPECT_EQ(s.progressPercent, 0); }},
        {"no progress", without("progress"), StatusReadStatus::Ok, "",
         [](const UpdateStatus& s) {
             EXPECT_FALSE(s.hasProgress);
             EXPECT_EQ(s.progressTotal, 0);
         }},
        {"tier negative", with("update_tier_used", -2), StatusReadStatus::Ok, "",
         [](const UpdateStatus& s) { EXPECT_EQ(s.updateTierUsed, 0); }},
        {"tier text ignored", with("update_tier_used", "2"), StatusReadStatus::Ok, "",
         [](const UpdateStatus& s) { EXPECT_EQ(s.updateTierUsed, 0); }},
        {"base not a string", with("update_base_used", 3), StatusReadStatus::Ok, "",
         [](const UpdateStatus& s) { EXPECT_EQ(s.updateBaseUsed, ""); }},
        {"every terminal phase", with("phase", "rolled_back"), StatusReadStatus::Ok, "", nullptr},
        {"empty txid", with("txid", ""), StatusReadStatus::Ok, "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateStatus st;
        st.app = "untouched";
        std::string err;
        EXPECT_EQ(read(c.doc().dump(), &st, &err), c.want);
        EXPECT_EQ(err, c.error);
        if (c.want != StatusReadStatus::Ok) EXPECT_EQ(st.app, "untouched");
        if (c.check) c.check(st);
    }
}

TEST_F(StatusFile, FilesThatAreNotASample) {
    UpdateStatus st;
    std::string err;
    EXPECT_EQ(readStatus(dir.file("none.json"), &st, &err), StatusReadStatus::NotFound);
    EXPECT_EQ(err, "status file not found: " + dir.file("none.json"));
    EXPECT_EQ(readStatus(path, nullptr, &err), StatusReadStatus::Invalid);
    EXPECT_EQ(err, "output pointer is null");
    EXPECT_EQ(read("", &st, &err), StatusReadStatus::Invalid);
    EXPECT_EQ(err.rfind("status JSON parse error: ", 0), 0u) << err;
    EXPECT_EQ(read("// c\n{}", &st, &err), StatusReadStatus::Invalid);
    EXPECT_EQ(err.rfind("status JSON parse error: ", 0), 0u) << err;
    EXPECT_EQ(read("[]", &st, &err), StatusReadStatus::Invalid);
    EXPECT_EQ(err, "status root is not an object");
    EXPECT_EQ(readStatus(dir.path(), &st, &err), StatusReadStatus::Invalid);   // a folder cannot be read
    EXPECT_EQ(err, "failed to read status file: " + dir.path());
    EXPECT_EQ(read(sample().dump(), &st, nullptr), StatusReadStatus::Ok);   // the error output may be absent

    int known = 0;
    for (const char* p : {"idle", "recovering", "checking", "no_update", "downloading", "verifying", "extracting",
                          "validating", "ready", "awaiting_decision", "applying", "smoke_testing", "health_pending",
                          "healthy", "committing", "committed", "relaunching", "cleanup", "done", "cancelled", "failed",
                          "reinstall_required", "rolled_back", "commit_blocked", "relaunch_failed"})
        known += isKnownPhase(p) ? 1 : 0;
    EXPECT_EQ(known, 25);
    EXPECT_FALSE(isKnownPhase(""));
    EXPECT_FALSE(isKnownPhase("DONE"));
}

TEST(DecisionFile, WritesTheExactTextAndRefusesOtherActions) {
    cv_test::TempDir dir;
    const std::string path = dir.file("update/cv_mivo/decision.json");
    Decision d;
    d.app = "cv_mivo";
    d.txid = "tx-9";
    d.action = "apply";
    d.at = 1700000001;
    std::string err = "old";
    ASSERT_TRUE(writeDecision(path, d, &err));
    EXPECT_EQ(err, "");
    EXPECT_EQ(cv_test::readFile(path),
              "{\n  \"schema\": 1,\n  \"app\": \"cv_mivo\",\n  \"txid\": \"tx-9\",\n  \"action\": \"apply\",\n"
              "  \"at\": 1700000001\n}\n");

    d.action = "cancel";
    ASSERT_TRUE(writeDecision(path, d, nullptr));
    EXPECT_NE(cv_test::readFile(path).find("\"action\": \"cancel\""), std::string::npos);

    const std::string before = cv_test::readFile(path);
    d.action = "Apply";
    EXPECT_FALSE(writeDecision(path, d, &err));
    EXPECT_EQ(err, "refusing to write invalid decision action: Apply");
    EXPECT_FALSE(writeDecision(dir.file("other.json"), d, nullptr));
    EXPECT_FALSE(cv_test::fileExists(dir.file("other.json")));
    d.action = "apply";
    d.schema = 2;
    EXPECT_FALSE(writeDecision(path, d, &err));
    EXPECT_EQ(err, "refusing to write unsupported decision schema");
    EXPECT_EQ(cv_test::readFile(path), before);

    // A destination that cannot be replaced (a folder) fails and leaves nothing behind.
    d.schema = 1;
    const std::string folder = dir.file("update/cv_mivo/blocked.json");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    EXPECT_FALSE(writeDecision(folder, d, &err));
    EXPECT_EQ(err.rfind("failed to write decision file " + folder + ": ", 0), 0u) << err;
}

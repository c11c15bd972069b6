// Opening an office question up to the relay: the refusals in their order, what each leaves
// behind, the add-in address check and the failures of the registration and the relay start.
#include "op/driver/wps_driver.h"
#include "op/driver/wps_files.h"
#include "op/session/vdisk.h"
#include "op/wpssdk/plugin_xml_utils.h"
#include "op/wpssdk/wps_sdk.h"
#include "tests/op/wpsdriver/wps_driver_test_support.h"
#include "tools/office-host-sim/host_install.h"

#include <gtest/gtest.h>

using cv_op::WpsDriver;
using nlohmann::json;
using wpsdriver_test::DriverLog;
using wpsdriver_test::OwnRoot;

namespace {

class WpsOpen : public ::testing::Test {
protected:
    WpsOpen() {
        vdisk_ = root_.file("vdisk");
        material_ = root_.file("in/material.docx");
        cv_test::writeFile(material_, "material");
        stddoc_ = root_.file("in/std.docx");
        cv_test::writeFile(stddoc_, "stddoc");
    }
    ~WpsOpen() override {
        std::string ignored;
        cv_op::vdisk::unmount("X", &ignored);
    }
    std::shared_ptr<WpsDriver> driver(const std::string& pluginUrl = "http://10.0.0.5:29292/web_wps",
                                      const std::string& drive = "X") {
        cv_op::WpsDriverSettings s;
        s.vdiskRoot = vdisk_;
        s.drive = drive;
        s.pluginName = "DorIvuvuro";
        s.pluginUrl = pluginUrl;
        return std::dynamic_pointer_cast<WpsDriver>(cv_op::makeWpsDriver(s));
    }
    cv_op::OpenRequest request(int32_t mode = 3) const {
        cv_op::OpenRequest r;
        r.sid = "S01_abc";
        r.questionType = 21;
        r.questionId = "Q9";
        r.questionName = "题目 one";
        r.materialPath = material_;
        r.stddocPath = stddoc_;
        r.ruleString = "rule";
        r.mode = mode;
        return r;
    }
    cv_op::OpResult open(WpsDriver& d, const cv_op::OpenRequest& r) {
        cv_op::OpResult result;
        int calls = 0;
        d.open(r, [&](cv_op::OpResult got) {
            result = got;
            ++calls;
        });
        EXPECT_EQ(calls, 1);
        return result;
    }
    static bool mapped() {
        std::string target;
        return cv_op::vdisk::queryTarget("X", &target);
    }
    // The roaming folder cannot be made: the registration's first file fails.
    void breakRoaming() {
        cv_test::writeFile(root_.file("roamfile"), "x");
        brokenRoaming_ = std::make_unique<cv_test::ScopedEnv>("APPDATA", root_.file("roamfile/roaming"));
    }

    DriverLog log_;
    OwnRoot root_;
    std::string vdisk_, material_, stddoc_;
    std::unique_ptr<cv_test::ScopedEnv> brokenRoaming_;
};

} // namespace

TEST_F(WpsOpen, RequestsRefusedBeforeAnythingIsTouched) {
    auto d = driver();
    struct Row {
        std::function<void(cv_op::OpenRequest&)> change;
        std::string msgKey, detail;
    } rows[] = {
        {[](cv_op::OpenRequest& r) { r.questionType = 24; }, "apiOpQuestionTypeUnsupported", "questionType=24"},
        {[](cv_op::OpenRequest& r) { r.questionType = 24; r.sid.clear(); }, "apiOpQuestionTypeUnsupported", "questionType=24"},
        {[](cv_op::OpenRequest& r) { r.sid.clear(); }, "apiOpInvalidRequest", "key empty"},
        {[](cv_op::OpenRequest& r) { r.sid = "../../x"; }, "apiOpInvalidRequest", "invalid sid"},
        {[](cv_op::OpenRequest& r) { r.sid = "a/b"; }, "apiOpInvalidRequest", "invalid sid"},
        {[](cv_op::OpenRequest& r) { r.questionId = "../etc"; }, "apiOpInvalidRequest", "invalid questionId"},
        {[](cv_op::OpenRequest& r) { r.questionId = ".."; }, "apiOpInvalidRequest", "invalid questionId"},
        {[](cv_op::OpenRequest& r) { r.questionId = "a\\b"; }, "apiOpInvalidRequest", "invalid questionId"},
        {[](cv_op::OpenRequest& r) { r.ruleString = json(); }, "apiOpRuleMissing", "questionRuleString empty"},
        {[](cv_op::OpenRequest& r) { r.ruleString = ""; }, "apiOpRuleMissing", "questionRuleString empty"},
        {[](cv_op::OpenRequest& r) { r.ruleString = json::object(); }, "apiOpRuleMissing", "questionRuleString empty"},
        {[](cv_op::OpenRequest& r) { r.ruleString = json::array(); }, "apiOpRuleMissing", "questionRuleString empty"},
    };
    log_.mark();
    for (const Row& row : rows) {
        cv_op::OpenRequest r = request();
        row.change(r);
        const cv_op::OpResult got = open(*d, r);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.msgKey, row.msgKey) << row.detail;
        EXPECT_EQ(got.detail, row.detail);
        EXPECT_FALSE(got.retryable);
    }
    // An empty work-area root, in the settings and the request.
    cv_op::WpsDriverSettings s;
    auto noRoot = std::dynamic_pointer_cast<WpsDriver>(cv_op::makeWpsDriver(s));
    const cv_op::OpResult got = open(*noRoot, request());
    EXPECT_EQ(got.msgKey, "apiOpInvalidRequest");
    EXPECT_EQ(got.detail, "vdiskRoot empty");

    EXPECT_FALSE(cv_test::fileExists(vdisk_));
    EXPECT_FALSE(log_.has("wps driver: recycled"));
    EXPECT_FALSE(mapped());
}

TEST_F(WpsOpen, MissingDocumentsAndResourcesFailAfterTheFoldersWereEmptied) {
    auto d = driver();
    cv_test::writeFile(vdisk_ + "/material/old.docx", "old");
    cv_test::writeFile(vdisk_ + "/wps/resource/old.png", "old");
    struct Row {
        int32_t mode;
        std::function<void(cv_op::OpenRequest&)> change;
        std::string msgKey, detail;
    } rows[] = {
        {3, [](cv_op::OpenRequest& r) { r.materialPath.clear(); }, "apiOpInvalidRequest", "materialPath empty"},
        {3, [](cv_op::OpenRequest& r) { r.questionId.clear(); }, "apiOpInvalidRequest", "questionId empty"},
        {1, [](cv_op::OpenRequest& r) { r.stddocPath.clear(); }, "apiOpInvalidRequest", "stddocPath empty"},
        {1, [](cv_op::OpenRequest& r) { r.questionId.clear(); }, "apiOpInvalidRequest", "questionId empty"},
        {0, [this](cv_op::OpenRequest& r) { r.materialPath = root_.file("in/missing.docx"); }, "apiOpDownloadFailed",
         "copy material failed: " + vdisk_ + "/material/Q9_题目one_1.docx"},
        {1, [this](cv_op::OpenRequest& r) { r.stddocPath = root_.file("in/missing.docx"); }, "apiOpDownloadFailed",
         "copy stddoc failed: " + vdisk_ + "/stddoc/Q9_题目one_2.docx"},
        {3, [this](cv_op::OpenRequest& r) { r.resourceDir = material_; }, "apiOpInternal",
         "copy resource failed: " + vdisk_ + "/resource"},
    };
    for (const Row& row : rows) {
        cv_op::OpenRequest r = request(row.mode);
        row.change(r);
        const cv_op::OpResult got = open(*d, r);
        EXPECT_EQ(got.msgKey, row.msgKey) << row.detail;
        EXPECT_EQ(got.detail, row.detail);
    }
    EXPECT_FALSE(cv_test::fileExists(vdisk_ + "/material/old.docx"));
    EXPECT_FALSE(cv_test::fileExists(vdisk_ + "/wps/resource/old.png"));
    EXPECT_FALSE(mapped());
}

TEST_F(WpsOpen, FailuresFromTheDriveOnReleaseIt) {
    // A letter the drive table refuses.
    {
        auto d = driver("http://10.0.0.5:29292/web_wps", "Q");
        const cv_op::OpResult got = open(*d, request());
        EXPECT_EQ(got.msgKey, "apiOpVdiskUnavailable");
        EXPECT_EQ(got.detail, "invalid_drive");
    }
    // No add-in address anywhere.
    {
        auto d = driver("");
        const cv_op::OpResult got = open(*d, request());
        EXPECT_EQ(got.msgKey, "apiOpPluginUnavailable");
        EXPECT_EQ(got.detail, "addin: pluginName or pluginUrl empty");
        EXPECT_FALSE(mapped());
        EXPECT_FALSE(d->impl()->mounted);
    }
    // The relay cannot be launched: no launch protocol is registered; the add-in files were written.
    {
        auto d = driver();
        log_.mark();
        const cv_op::OpResult got = open(*d, request());
        EXPECT_EQ(got.msgKey, "apiOpPluginUnavailable");
        EXPECT_NE(got.detail.find("Cloud service init failed"), std::string::npos) << got.detail;
        EXPECT_TRUE(cv_test::fileExists(root_.jsaddons() + "/publish.xml"));
        EXPECT_TRUE(log_.has("wps driver: addin deployed name= DorIvuvuro  url= http://10.0.0.5:29292/web_wps"));
        EXPECT_TRUE(log_.has("wps driver: start relay for addin name= DorIvuvuro"));
        EXPECT_FALSE(mapped());
        EXPECT_FALSE(d->impl()->mounted);
    }
    // A launch protocol that names a program which is not there.
    {
        std::string err;
        ASSERT_TRUE(cv_office_host_sim::setRegistryString("HKEY_CLASSES_ROOT", "ksoWPSCloudSvr\\shell\\open\\command", "",
                                                          "\"" + root_.file("missing/wpscloudsvr.exe") + "\" \"%1\"", &err))
            << err;
        auto d = driver();
        const cv_op::OpResult got = open(*d, request());
        EXPECT_EQ(got.msgKey, "apiOpPluginUnavailable");
        EXPECT_EQ(got.detail, "Cloud service init failed: failed to launch cloud service");
        EXPECT_FALSE(mapped());
    }
    // The second registration file cannot be written.
    {
        cv_wpssdk::PluginXmlUtils::setFileWriterForTest(
            [](const std::string& path, const std::string& bytes, std::string* err) {
                if (path.find("authwebsite.xml") != std::string::npos) return false;
                return cv_common::CvFile::writeFileAtomic(path, bytes, err);
            });
        auto d = driver();
        const cv_op::OpResult got = open(*d, request());
        cv_wpssdk::PluginXmlUtils::setFileWriterForTest(nullptr);
        EXPECT_EQ(got.msgKey, "apiOpPluginUnavailable");
        EXPECT_EQ(got.detail, "addin: authwebsite.xml failed: createAuthwebsiteXml failed");
        EXPECT_FALSE(mapped());
    }
    // Without a roaming folder the first one cannot be written either.
    {
        breakRoaming();
        auto d = driver();
        const cv_op::OpResult got = open(*d, request());
        EXPECT_EQ(got.msgKey, "apiOpPluginUnavailable");
        EXPECT_EQ(got.detail, "addin: publish.xml failed: createPublishXml failed");
        EXPECT_FALSE(mapped());
    }
}

TEST_F(WpsOpen, TheAddinComesOnlyFromTheTeachersHostOrThisMachine) {
    // Past the check, the registration fails on the missing roaming folder; refused, nothing is
    // written at all.
    breakRoaming();
    const std::string passed = "addin: publish.xml failed: createPublishXml failed";
    const std::string refused = "addin: pluginUrl host not allowed";
    struct Row {
        std::string configured, requested, detail;
    } rows[] = {
        {"http://10.0.0.5:29292/web_wps", "", passed},
        {"http://10.0.0.5:29292/web_wps", "http://10.0.0.5:8080/other/", passed},
        {"http://10.0.0.5:29292/web_wps", "https://10.0.0.5/web_wps", passed},
        {"http://Teacher.School:29292/web_wps", "http://teacher.school/web_wps", passed},
        {"http://10.0.0.5:29292/web_wps", "http://127.0.0.1:29295/addin/", passed},
        {"http://10.0.0.5:29292/web_wps", "http://localhost/addin/", passed},
        {"http://10.0.0.5:29292/web_wps", "http://10.0.0.6:29292/web_wps", refused},
        {"http://10.0.0.5:29292/web_wps", "https://addins.example.org/web_wps", refused},
        {"http://10.0.0.5:29292/web_wps", "ftp://10.0.0.5/web_wps", refused},
        {"http://10.0.0.5:29292/web_wps", "file:///tmp/addin", refused},
        {"http://10.0.0.5:29292/web_wps", "not a url", refused},
        // An agent with no teacher yet: the engine's own check of the request decides.
        {"/web_wps", "https://addins.example.org/web_wps", passed},
    };
    for (const Row& row : rows) {
        auto d = driver(row.configured);
        cv_op::OpenRequest r = request();
        r.pluginUrl = row.requested;
        log_.mark();
        const cv_op::OpResult got = open(*d, r);
        EXPECT_EQ(got.msgKey, "apiOpPluginUnavailable") << row.requested;
        EXPECT_EQ(got.detail, row.detail) << row.requested;
        EXPECT_FALSE(mapped()) << row.requested;
        if (row.detail == refused)
            EXPECT_TRUE(log_.has("wps driver: addin pluginUrl host not allowed origin=")) << row.requested;
    }
    log_.mark();
    auto d = driver();
    cv_op::OpenRequest r = request();
    r.pluginUrl = "https://addins.example.org:8443/x/y";
    open(*d, r);
    EXPECT_TRUE(log_.has("origin= https://addins.example.org:8443 ")) << log_.text();
}

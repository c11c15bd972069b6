// The S3-compatible storage against s3rver (a real S3-compatible server on Node.js) behind the
// simulator's S3 front, which checks POST policies and header signatures as the real store does
// and forwards the rest: uploads, their refusals, and the bucket check with its SDK log lines.
//
// s3rver is installed into the build tree by the ctest fixture "s3rver_install" (npm ci of
// tests/tools/s3rver). Without it, or without node, the tests end skipped; with CI=true they fail.
#include "console/cloud/aws_sdk.h"
#include "console/cloud/cloud_clock.h"
#include "console/cloud/ctyun_storage.h"

#include "common/path_cfg.h"
#include "tests/console/cloud/cloud_test_support.h"
#include "tests/console/cloud/s3rver_process.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <cstdlib>

using namespace cloud_test;
using cv_cloud::CloudConfig;
using cv_cloud::CtyunStorage;

namespace {

const char* const kBucket = kS3Bucket;

} // namespace

class CtyunS3 : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string missing = missingStore();
        if (!missing.empty()) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true") FAIL() << missing;
            GTEST_SKIP() << missing;
        }
        initHttp();
        // The SDK log goes below a data root of this test.
        setenv("LOCALAPPDATA", root.path().c_str(), 1);
        ASSERT_TRUE(cv_common::PathCfg::instance().init("corvelware", "cv_mivo"));
        std::string error;
        ASSERT_TRUE(store.start(root.file("s3rver"), &error)) << error;
        cv_central_sim::SimOptions opt;
        opt.s3Port = 0;
        opt.s3Upstream = "http://127.0.0.1:" + std::to_string(store.port());
        sim = std::make_unique<SimHost>(opt);
        ASSERT_TRUE(sim->started);
        front = std::make_unique<httplib::Client>("127.0.0.1", sim->sim->s3Port());
        ASSERT_TRUE(storage.init(config()));
        ASSERT_TRUE(cv_test::writeFile(root.file("paper.enz"), std::string("encrypted\x00paper bytes", 21)));
        file = q(root.file("paper.enz"));
    }
    void TearDown() override {
        front.reset();
        sim.reset();
    }

    CloudConfig config(const std::string& secret = "S3RVER", const std::string& bucket = kBucket) const {
        const json c = {{"type", "ctyun"},
                        {"data",
                         {{"serverName", bucket},
                          {"accessKey", "S3RVER"},
                          {"secretKey", secret},
                          {"endpoint", sim->sim->s3BaseUrl()}}}};
        return CloudConfig::fromJson(QJsonDocument::fromJson(QByteArray::fromStdString(c.dump())).object());
    }
    std::string sdkLog() const { return cv_test::readFile(s(cv_cloud::AwsSdk::logFilePath())); }

    cv_test::TempDir root{"cvs3"};
    S3rverProcess store;
    std::unique_ptr<SimHost> sim;
    std::unique_ptr<httplib::Client> front;
    CtyunStorage storage;
    QString file;
};

TEST_F(CtyunS3, UploadStoresTheObjectAtEndpointBucketKey) {
    const std::string key = "/cv_mivo/paper/2026/12/T2026001/26121501/paper_S2026001.json.enz";
    LogCapture cap;
    const cv_cloud::CloudUploadResult r = storage.upload(file, q(key), cv_cloud::CloudClock::serverSecs(), 20000);
    const std::string log = cap.take();
    ASSERT_TRUE(r.ok) << s(r.error) << log;
    EXPECT_TRUE(r.reached);
    EXPECT_EQ(s(r.url), sim->sim->s3BaseUrl() + "/" + kBucket + key);   // one slash between bucket and key
    EXPECT_NE(log.find("[CtyunStorage] upload success, url: " + s(r.url)), std::string::npos);

    // Publicly readable at the returned URL.
    httplib::Result got = front->Get((std::string("/") + kBucket + key).c_str());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, std::string("encrypted\x00paper bytes", 21));

    // The form as the front saw it: parts in order, the policy it accepted.
    const json entries = sim->journal("?front=s3&path=/" + std::string(kBucket));
    ASSERT_EQ(entries.size(), 1u);
    std::string order;
    for (const json& p : entries[0]["parts"]) order += p["name"].get<std::string>() + " ";
    EXPECT_EQ(order, "acl key AWSAccessKeyId policy signature file ");
    EXPECT_EQ(entries[0]["parts"][1]["value"], key.substr(1));
    EXPECT_EQ(entries[0]["parts"][0]["value"], "public-read");
    const json policy = entries[0]["decoded"]["policy"];
    EXPECT_EQ(policy["conditions"], json::array({{{"bucket", kBucket}}, {{"key", key.substr(1)}}, {{"acl", "public-read"}}}));
    EXPECT_EQ(entries[0]["status"], 204);
}

TEST_F(CtyunS3, AWrongSecretOrA403StoresNothing) {
    const std::string key = "/cv_mivo/refused.enz";
    for (const bool fault : {false, true}) {
        SCOPED_TRACE(fault ? "403 of the store" : "wrong secret");
        CtyunStorage st;
        ASSERT_TRUE(st.init(config(fault ? "S3RVER" : "not-the-secret")));
        if (fault) sim->fault({{"front", "s3"}, {"path", std::string("/") + kBucket}, {"status", 403}});
        LogCapture cap;
        const cv_cloud::CloudUploadResult r = st.upload(file, q(key), cv_cloud::CloudClock::serverSecs(), 20000);
        const std::string log = cap.take();
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.reached);
        EXPECT_EQ(s(r.error), "ctyun上传失败");
        EXPECT_NE(log.find("ctyun上传失败: HTTP 403"), std::string::npos) << log;
        EXPECT_NE(log.find("[CtyunStorage] upload failed: ctyun上传失败"), std::string::npos) << log;
        EXPECT_EQ(front->Get((std::string("/") + kBucket + key).c_str())->status, 404);
    }
}

TEST_F(CtyunS3, BucketCheckAndItsSdkLogLines) {
    EXPECT_TRUE(storage.bucketExists());
    EXPECT_NE(sdkLog().find("FileLogger Bucket exists: cv-sim-s3"), std::string::npos) << sdkLog();
    EXPECT_EQ(storage.client(), storage.client());   // built once

    {
        CtyunStorage other;
        ASSERT_TRUE(other.init(config("S3RVER", "other-bucket")));
        LogCapture cap;
        EXPECT_FALSE(other.bucketExists());
        EXPECT_NE(cap.take().find("[CtyunCloudSdk] bucket is not exist: other-bucket"), std::string::npos);
        EXPECT_NE(sdkLog().find("[WARN] "), std::string::npos);
        EXPECT_NE(sdkLog().find("FileLogger Bucket does not exist: other-bucket"), std::string::npos) << sdkLog();
    }
    {
        CtyunStorage wrong;
        ASSERT_TRUE(wrong.init(config("not-the-secret")));
        EXPECT_FALSE(wrong.bucketExists());
        const std::string log = sdkLog();
        EXPECT_NE(log.find("FileLogger ERROR:\n HttpCode=403\n ErrorType=12\n Message=HTTP 403 Forbidden\n Exception=\n"),
                  std::string::npos)
            << log;
    }
    // The front checked the header signatures: the good one went through, the wrong one did not.
    const json heads = sim->journal("?front=s3");
    int forwarded = 0;
    for (const json& e : heads) forwarded += e["method"] == "HEAD" && e["status"] == 200 ? 1 : 0;
    EXPECT_EQ(forwarded, 1);
}

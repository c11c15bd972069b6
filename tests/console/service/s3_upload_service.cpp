// The student result upload to an S3-compatible cloud: s3rver behind the simulator's S3 front,
// which checks POST policies as the real store does. Without node or the installed s3rver the
// tests end skipped (failed when CI is "true").
#include "upload_service_fixture.h"

#include "tests/console/cloud/s3rver_process.h"

#include <httplib.h>

using namespace uploadtest;

namespace {

class UploadServiceS3Test : public UploadServiceTest {
protected:
    void SetUp() override {
        const std::string missing = cloud_test::missingStore();
        if (!missing.empty()) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true") FAIL() << missing;
            GTEST_SKIP() << missing;
        }
        std::string error;
        ASSERT_TRUE(store.start(storeDir.path(), &error)) << error;
        UploadServiceTest::SetUp();
        if (HasFatalFailure()) return;
        front = std::make_unique<httplib::Client>("127.0.0.1", sim->sim->s3Port());
    }
    void TearDown() override {
        front.reset();
        UploadServiceTest::TearDown();
    }

    cv_central_sim::SimOptions simOptions() override {
        cv_central_sim::SimOptions opt;
        opt.s3Port = 0;
        opt.s3Upstream = "http://127.0.0.1:" + std::to_string(store.port());
        return opt;
    }
    cv_cloud::CloudConfig cloudConfig() override {
        const json c = {{"type", "ctyun"},
                        {"data",
                         {{"serverName", cloud_test::kS3Bucket},
                          {"accessKey", "S3RVER"},
                          {"secretKey", "S3RVER"},
                          {"endpoint", sim->sim->s3BaseUrl()}}}};
        return cv_cloud::CloudConfig::fromJson(QJsonDocument::fromJson(QByteArray::fromStdString(c.dump())).object());
    }
    std::string cloudBase() override { return sim->sim->s3BaseUrl() + "/" + cloud_test::kS3Bucket; }
    // s3rver keeps each object in a file named after its key.
    std::map<std::string, std::string> storeListing() override {
        return listFiles(storeDir.path() + "/" + cloud_test::kS3Bucket, "._S3rver_object");
    }
    json storeFault() override {
        return {{"front", "s3"}, {"path", std::string("/") + cloud_test::kS3Bucket + "*"}};
    }
    // Read back through the front, as anyone with the public URL would.
    std::string storedObject(const std::string& url) override {
        const std::string base = sim->sim->s3BaseUrl();
        EXPECT_EQ(url.rfind(cloudBase() + "/", 0), 0u) << url;
        if (url.rfind(base, 0) != 0) return std::string();
        httplib::Result got = front->Get(url.substr(base.size()).c_str());
        EXPECT_TRUE(got) << url;
        if (!got) return std::string();
        EXPECT_EQ(got->status, 200) << url;
        return got->body;
    }

    cv_test::TempDir storeDir{"cvs3up"};
    cloud_test::S3rverProcess store;
    std::unique_ptr<httplib::Client> front;
};

} // namespace

TEST_F(UploadServiceS3Test, ASubmittedStudentsResultsAreStoredAndRegistered) {
    checkDelivery();
}

TEST_F(UploadServiceS3Test, EveryDocumentThePaperTheParsedResultAndEveryMediaFileIsInTheStore) {
    checkEveryObjectStored();
}

TEST_F(UploadServiceS3Test, AnOutageMidPassLeavesTheRestPendingForTheNextPass) {
    checkOutageMidPass();
}

TEST_F(UploadServiceS3Test, ARefusalOfTheStoreLeavesTheTaskPendingAndTheNextCallDelivers) {
    submitted(kS1);
    sim->fault({{"front", "s3"}, {"path", std::string("/") + cloud_test::kS3Bucket + "*"}, {"status", 503}, {"times", 20}});
    const Outcome o = upload(kS1);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error.rfind("paper cloud upload failed", 0), 0u) << o.error;
    EXPECT_EQ(o.cls, UploadFailureClass::Transient) << uploadFailureClassName(o.cls);
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(svc.scalar("SELECT state FROM upload_task WHERE student_code = ?", {kS1}).toInt(), 0);

    sim->control("DELETE", "/__sim/faults");
    const Outcome again = upload(kS1);
    EXPECT_TRUE(again.ok) << again.error << again.log;
    EXPECT_EQ(records().size(), 1u);
}

// The local storage and the cloud service's states, without any network.
#include "console/cloud/cloud_service.h"
#include "console/cloud/local_storage.h"

#include "tests/console/cloud/cloud_test_support.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

using namespace cloud_test;
using cv_cloud::CloudConfig;
using cv_cloud::CloudService;

namespace {


const char kUpyun[] =
    R"({"type":"upyun","data":{"serverName":"b","serverKey":"k","resUrl":"http://127.0.0.1:9/cdn","operatorName":"o",)"
    R"("operatorPassword":"p","apiUsername":"u","apiPassword":"w"}})";

} // namespace

TEST(LocalStorage, AcceptsAnythingAndStoresNothing) {
    cv_cloud::LocalStorage local;
    LogCapture cap;
    EXPECT_TRUE(local.init(CloudConfig()));
    EXPECT_NE(cap.take().find("[LocalStorage] initialized"), std::string::npos);
    EXPECT_EQ(local.type(), 0);

    LogCapture quiet;
    const cv_cloud::CloudUploadResult up = local.upload(QStringLiteral("/no/such/file"), QStringLiteral("/k"), 0, 1000);
    EXPECT_FALSE(up.ok);
    EXPECT_FALSE(up.reached);
    EXPECT_TRUE(up.url.isEmpty());
    EXPECT_EQ(s(up.error), "暂不支持本地存储上传");
    EXPECT_EQ(quiet.take(), "");   // an upload writes no line

    const cv_cloud::CdnPurgeResult purge = local.purgeCdn({QStringLiteral("http://x/a")}, 1000);
    EXPECT_TRUE(purge.ok);
    EXPECT_TRUE(purge.pending.isEmpty());
    EXPECT_TRUE(purge.error.isEmpty());
    EXPECT_TRUE(local.publicBaseUrl().isEmpty());
    EXPECT_FALSE(local.bucketExists());
}

TEST(CloudService, UploadBeforeInitializeFailsWithoutALine) {
    CloudService service;
    EXPECT_FALSE(service.isInitialized());
    EXPECT_EQ(service.type(), 3);
    LogCapture cap;
    const cv_cloud::CloudUploadResult r = service.upload(QStringLiteral("/tmp/x"), QStringLiteral("/k"), 0, 1000);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.reached);
    EXPECT_EQ(s(r.error), "云服务配置缺失");
    EXPECT_EQ(cap.take(), "");
}

TEST(CloudService, InitializeChoosesTheStorageAndKeepsItOnFailure) {
    CloudService service;
    {
        LogCapture cap;
        EXPECT_FALSE(service.initialize(parse(R"({"type":"LOCAL"})")));
        EXPECT_NE(cap.take().find("[CloudService] unknown cloud type"), std::string::npos);
        EXPECT_FALSE(service.isInitialized());
    }
    {
        LogCapture cap;
        ASSERT_TRUE(service.initialize(parse(R"({"type":"local"})")));
        EXPECT_NE(cap.take().find("[CloudService] initialized with type: 0"), std::string::npos);
    }
    EXPECT_TRUE(service.isInitialized());
    EXPECT_EQ(service.type(), 0);
    EXPECT_EQ(s(service.upload(QStringLiteral("/tmp/x"), QStringLiteral("/k"), 0, 1000).error), "暂不支持本地存储上传");

    {
        LogCapture cap;
        ASSERT_TRUE(service.initialize(parse(R"({"type":"local"})")));
        EXPECT_NE(cap.take().find("[CloudService] re-initializing (same type 0 ), refreshing config"), std::string::npos);
    }
    {
        // An incomplete record is refused by its storage; the local storage stays.
        LogCapture cap;
        EXPECT_FALSE(service.initialize(parse(R"({"type":"upyun","data":{"serverName":"b"}})")));
        const std::string log = cap.take();
        EXPECT_NE(log.find("[UpyunStorage] config incomplete, missing: apiKey, resUrl, operatorName, "
                           "operatorPassword, apiUsername, apiPassword"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("[CloudService] storage init failed, type: 1"), std::string::npos);
        EXPECT_EQ(service.type(), 0);
    }
    {
        LogCapture cap;
        ASSERT_TRUE(service.initialize(parse(kUpyun)));
        EXPECT_NE(cap.take().find("[CloudService] re-initializing, previous type: 0  new type: 1"), std::string::npos);
        EXPECT_EQ(service.type(), 1);
    }
    {
        // The S3 storage is chosen for "ctyun"; init contacts nothing.
        LogCapture cap;
        ASSERT_TRUE(service.initialize(parse(R"({"type":"ctyun","data":{"serverName":"b","accessKey":"a","secretKey":"s"}})")));
        EXPECT_EQ(service.type(), 2);
    }
}

TEST(CloudService, TheProcessWideInstanceIsOne) {
    EXPECT_EQ(&CloudService::instance(), &CloudService::instance());
}

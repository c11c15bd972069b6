// The S3-compatible storage's texts without the network: the POST policy and its signature (the
// signature against AWS's published browser-POST example), the key's slash rules, init.
#include "console/cloud/ctyun_storage.h"

#include "tests/console/cloud/cloud_test_support.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

using namespace cloud_test;
using cv_cloud::CloudConfig;
using cv_cloud::CtyunStorage;

TEST(CtyunPolicy, SignatureMatchesThePublishedBrowserPostExample) {
    const json v = loadJson("aws-sigv2-browser-post.json");
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(s(CtyunStorage::signPolicy(q(v["policy"]), q(v["secretKey"]))), v["signature"].get<std::string>());
    // One character more in the policy or the key changes it.
    EXPECT_NE(s(CtyunStorage::signPolicy(q(v["policy"].get<std::string>() + "="), q(v["secretKey"]))),
              v["signature"].get<std::string>());
    EXPECT_NE(s(CtyunStorage::signPolicy(q(v["policy"]), q(v["secretKey"].get<std::string>() + "x"))),
              v["signature"].get<std::string>());
}

TEST(CtyunPolicy, ConditionsInOrderAndExpirationAnHourLaterInUtc) {
    const struct {
        int64_t secs;
        const char* expiration;
    } rows[] = {
        {0, "1970-01-01T01:00:00Z"},
        {1741356309, "2025-03-07T15:05:09Z"},
        {1735689599, "2025-01-01T00:59:59Z"},
    };
    for (const auto& row : rows) {
        cv_test::ScopedEnv tz("TZ", std::string("Asia/Shanghai"));
        tzset();
        const QString policy = CtyunStorage::buildPolicy(QStringLiteral("bk"), QStringLiteral("a/b c.enz"), row.secs);
        EXPECT_EQ(QByteArray::fromBase64(policy.toLatin1()).toStdString(),
                  std::string(R"({"conditions":[{"bucket":"bk"},{"key":"a/b c.enz"},{"acl":"public-read"}],"expiration":")") +
                      row.expiration + "\"}");
        // Standard alphabet with padding.
        EXPECT_EQ(policy.size() % 4, 0);
    }
    tzset();
}

TEST(CtyunPolicy, OneLeadingSlashIsDropped) {
    const struct {
        const char* key;
        const char* form;
    } rows[] = {{"/cv_mivo/a.enz", "cv_mivo/a.enz"}, {"cv_mivo/a.enz", "cv_mivo/a.enz"}, {"//a", "/a"}, {"/", ""}, {"", ""}};
    for (const auto& row : rows) EXPECT_EQ(s(CtyunStorage::formKey(QString::fromUtf8(row.key))), row.form) << row.key;
}

TEST(CtyunInit, MissingNamesWarningsAndTheEmptyEndpoint) {
    {
        CtyunStorage st;
        LogCapture cap;
        EXPECT_FALSE(st.init(parse(R"({"type":"ctyun","data":{"accessKey":"a"}})")));
        EXPECT_NE(cap.take().find("[CtyunStorage] config incomplete, missing: bucket, secretKey "), std::string::npos);
    }
    {
        CtyunStorage st;
        LogCapture cap;
        ASSERT_TRUE(st.init(parse(R"({"type":"ctyun","data":{"serverName":"bk","accessKey":"a","secretKey":"s"}})")));
        const std::string log = cap.take();
        EXPECT_NE(log.find("[CtyunStorage] initialized, bucket: bk"), std::string::npos);
        EXPECT_EQ(log.find("not https"), std::string::npos);
        EXPECT_EQ(log.find("TLS verification off"), std::string::npos);
        // Path-style base URL, not the virtual-host one of the built-in list.
        EXPECT_EQ(s(st.publicBaseUrl()), std::string(CloudConfig::kDefaultCtyunEndpoint) + "/bk");
        EXPECT_TRUE(st.purgeCdn({QStringLiteral("x")}, 10).ok);
    }
    {
        CtyunStorage st;
        LogCapture cap;
        ASSERT_TRUE(st.init(parse(R"({"type":"ctyun","data":{"serverName":"bk","accessKey":"a","secretKey":"s",)"
                                  R"("endpoint":"http://127.0.0.1:9","verifySSL":false}})")));
        const std::string log = cap.take();
        EXPECT_NE(log.find("[CtyunStorage] endpoint is not https: http://127.0.0.1:9"), std::string::npos) << log;
        EXPECT_NE(log.find("[CtyunStorage] TLS verification off, bucket: bk"), std::string::npos) << log;
    }
    {
        // A present but empty endpoint is accepted, and every upload then fails before sending.
        CtyunStorage st;
        ASSERT_TRUE(st.init(parse(R"({"type":"ctyun","data":{"serverName":"bk","accessKey":"a","secretKey":"s","endpoint":""}})")));
        LogCapture cap;
        const cv_cloud::CloudUploadResult r = st.upload(QStringLiteral("/tmp/none"), QStringLiteral("/k"), 0, 1000);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.reached);
        EXPECT_EQ(s(r.error), "配置信息缺失");
        EXPECT_NE(cap.take().find("[CtyunStorage] upload failed: 配置信息缺失"), std::string::npos);
    }
    {
        CtyunStorage uninitialised;
        LogCapture cap;
        EXPECT_EQ(s(uninitialised.upload(QStringLiteral("/tmp/x"), QStringLiteral("/k"), 0, 1000).error), "云服务配置缺失");
        EXPECT_NE(cap.take().find("[CtyunStorage] 云服务配置缺失"), std::string::npos);
        EXPECT_FALSE(uninitialised.bucketExists());
    }
}

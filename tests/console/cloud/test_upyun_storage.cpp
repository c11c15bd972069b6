// The Upyun storage's texts without the network: the form-API policy and signature, reading the
// upload's answer, init's missing names, the purge token request and the task tables.
#include "console/cloud/upyun_api.h"
#include "console/cloud/upyun_storage.h"

#include "tests/console/cloud/cloud_test_support.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>

#include <clocale>
#include <ctime>

using namespace cloud_test;
using cv_cloud::CloudConfig;
using cv_cloud::UpyunStorage;

namespace {

constexpr int64_t kFri = 1741356309;   // Fri, 07 Mar 2025 14:05:09 UTC

using cv_test::obj;

using cv_test::compact;

} // namespace

TEST(UpyunPolicy, EnglishUtcDateWhateverTheZoneAndLocale) {
    const char* const zones[] = {"Asia/Shanghai", "America/New_York"};
    const QLocale savedLocale;
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    std::setlocale(LC_ALL, "zh_CN.UTF-8");   // when the system has it
    for (const char* zone : zones) {
        SCOPED_TRACE(zone);
        cv_test::ScopedEnv tz("TZ", std::string(zone));
        tzset();
        EXPECT_EQ(s(UpyunStorage::gmtDate(kFri)), "Fri, 07 Mar 2025 14:05:09 GMT");
        const QString policy = UpyunStorage::buildPolicy(QStringLiteral("bk"), QStringLiteral("0123abcd"), kFri,
                                                         QStringLiteral("/cv_mivo/a b/紙.enz"));
        EXPECT_EQ(QByteArray::fromBase64(policy.toLatin1()).toStdString(),
                  R"({"bucket":"bk","content-md5":"0123abcd","date":"Fri, 07 Mar 2025 14:05:09 GMT",)"
                  R"("expiration":"1741358109","save-key":"/cv_mivo/a b/紙.enz"})");
    }
    tzset();
    std::setlocale(LC_ALL, "C");
    QLocale::setDefault(savedLocale);

    // Single-digit days and the ends of the week and year.
    EXPECT_EQ(s(UpyunStorage::gmtDate(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(s(UpyunStorage::gmtDate(1735689599)), "Tue, 31 Dec 2024 23:59:59 GMT");
    EXPECT_EQ(s(UpyunStorage::gmtDate(1740960000)), "Mon, 03 Mar 2025 00:00:00 GMT");
}

TEST(UpyunPolicy, SignatureIsTheMd5OfPolicyAmpersandKey) {
    const QString policy = UpyunStorage::buildPolicy(QStringLiteral("bk"), QStringLiteral("m"), kFri, QStringLiteral("/k"));
    const QByteArray expected =
        QCryptographicHash::hash((policy + QStringLiteral("&secret-key")).toUtf8(), QCryptographicHash::Md5).toHex();
    EXPECT_EQ(s(UpyunStorage::signature(policy, QStringLiteral("secret-key"))), expected.toStdString());
    EXPECT_NE(UpyunStorage::signature(policy, QStringLiteral("other")), UpyunStorage::signature(policy, QStringLiteral("secret-key")));
}

TEST(UpyunReply, OnlyTheNumber200IsSuccess) {
    const struct {
        const char* body;
        const char* code;
        const char* msg;
        const char* url;
        const char* log;
    } rows[] = {
        {R"({"code":200,"url":"/a/b.enz"})", "0", "upyun上传成功", "https://res.test/a/b.enz", ""},
        {R"({"code":200})", "0", "upyun上传成功", "https://res.test", ""},
        {R"({"code":"200","url":"/a"})", "1", "upyun上传失败", nullptr, "upyun upload failed: code= -1  httpStatus= 200"},
        {R"({"code":403,"message":"x"})", "1", "upyun上传失败", nullptr, "upyun upload failed: code= 403"},
        {R"({"url":"/a"})", "1", "upyun上传失败", nullptr, "upyun upload failed: code= -1"},
        {"<html>gateway</html>", "1", "upyun上传失败", nullptr, "upyun upload failed: invalid json, httpStatus= 200"},
        {"[1,2]", "1", "upyun上传失败", nullptr, "invalid json"},
        {"", "1", "upyun上传失败", nullptr, "invalid json"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        LogCapture cap;
        const QJsonObject reply =
            UpyunStorage::readUploadReply(200, 0, QString(), QByteArray(row.body), QStringLiteral("https://res.test"));
        const std::string log = cap.take();
        EXPECT_EQ(s(reply.value("code").toString()), row.code);
        EXPECT_EQ(s(reply.value("msg").toString()), row.msg);
        if (row.url)
            EXPECT_EQ(s(reply.value("url").toString()), row.url);
        else
            EXPECT_FALSE(reply.contains("url"));
        EXPECT_NE(log.find(row.log), std::string::npos) << log;
    }
}

TEST(UpyunInit, NamesTheMissingFieldsInOrder) {
    const struct {
        const char* data;
        const char* missing;   // nullptr: accepted
    } rows[] = {
        {R"({"serverName":"b","serverKey":"k","resUrl":"r","operatorName":"o","operatorPassword":"p","apiUsername":"u","apiPassword":"w"})", nullptr},
        {R"({})", "bucket, apiKey, resUrl, operatorName, operatorPassword, apiUsername, apiPassword"},
        {R"({"serverName":"b","serverKey":"k","resUrl":"r","operatorName":"o","operatorPassword":"p","apiUsername":"u"})", "apiPassword"},
        {R"({"serverKey":"k","resUrl":"r","operatorName":"o","operatorPassword":"","apiUsername":"u","apiPassword":"w"})", "bucket, operatorPassword"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.data);
        QJsonObject cfg = obj(R"({"type":"upyun"})");
        cfg.insert(QStringLiteral("data"), obj(row.data));
        UpyunStorage storage;
        LogCapture cap;
        EXPECT_EQ(storage.init(CloudConfig::fromJson(cfg)), row.missing == nullptr);
        const std::string log = cap.take();
        if (row.missing)
            EXPECT_NE(log.find(std::string("[UpyunStorage] config incomplete, missing: ") + row.missing + " "),
                      std::string::npos)
                << log;
        else
            EXPECT_NE(log.find("[UpyunStorage] initialized, bucket: b"), std::string::npos) << log;
    }
}

TEST(UpyunUpload, RefusedBeforeAnyRequest) {
    cv_test::TempDir dir;
    ASSERT_TRUE(cv_test::writeFile(dir.file("f.bin"), "abc"));
    UpyunStorage uninitialised;
    {
        LogCapture cap;
        const auto r = uninitialised.upload(q(dir.file("f.bin")), QStringLiteral("/k"), kFri, 1000);
        EXPECT_EQ(s(r.error), "云服务配置缺失");
        EXPECT_FALSE(r.reached);
        EXPECT_NE(cap.take().find("[UpyunStorage] 云服务配置缺失"), std::string::npos);
        LogCapture cap2;
        EXPECT_EQ(s(uninitialised.purgeCdn({QStringLiteral("u")}, 0).error), "云服务配置缺失");
        EXPECT_FALSE(uninitialised.bucketExists());
    }
    const struct {
        QString path;
        QString key;
        QString resUrl;
        const char* msg;
        const char* log;
    } rows[] = {
        {q(dir.file("f.bin")), QString(), QStringLiteral("r"), "输入参数缺失", "upyun request params missing"},
        {q(dir.file("f.bin")), QStringLiteral("/k"), QString(), "输入参数缺失", "upyun request params missing"},
        {q(dir.file("none.bin")), QStringLiteral("/k"), QStringLiteral("r"), "上传文件不存在", "upyun upload file not found:"},
        {q(dir.path()), QStringLiteral("/k"), QStringLiteral("r"), "上传文件不存在", "upyun upload file not found:"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.msg);
        LogCapture cap;
        bool reached = true;
        const QJsonObject reply = UpyunStorage::formUpload(row.path, row.key, QStringLiteral("b"), QStringLiteral("k"),
                                                           row.resUrl, kFri, QStringLiteral("http://127.0.0.1:9"), 1000,
                                                           &reached);
        EXPECT_EQ(s(reply.value("code").toString()), "1");
        EXPECT_EQ(s(reply.value("msg").toString()), row.msg);
        EXPECT_FALSE(reached);
        EXPECT_NE(cap.take().find(row.log), std::string::npos);
    }
}

TEST(UpyunApiTexts, TokenRequestFromTheTimeText) {
    cv_cloud::UpyunApi api;
    api.username = QStringLiteral("user");
    api.password = QStringLiteral("pw");
    api.scope = QStringLiteral("cache");
    // 14:05:09 on 7 March 2025 in the console's zone.
    EXPECT_EQ(compact(api.tokenRequest(QStringLiteral("2025-0307-140509"), kFri)),
              R"({"code":"tarnCode-2025-0307-140509","expired_at":1741363509,"name":"tarn-0307-140509",)"
              R"("password":"pw","scope":"cache","username":"user"})");
    EXPECT_TRUE(cv_cloud::UpyunApi::answerObject("not json").isEmpty());
    EXPECT_TRUE(cv_cloud::UpyunApi::answerObject("[1]").isEmpty());
}

TEST(UpyunApiTexts, TaskTables) {
    const QJsonObject answer = obj(R"({"result":[{"task_id":12,"url":"u12","progress":100},)"
                                   R"({"task_id":"7","url":"u7","progress":60},{"task_id":12,"url":"u12b","progress":40},)"
                                   R"({"task_id":3.5,"url":"u3","progress":"100"},{"task_id":9,"url":"u9"}]})");
    const QMap<QString, QString> all = UpyunStorage::taskTable(answer, false);
    EXPECT_EQ(all.keys().join(',').toStdString(), "12,3.500000,7,9");
    EXPECT_EQ(s(all.value("12")), "u12b");   // a repeated id keeps the last URL
    const QMap<QString, QString> open = UpyunStorage::taskTable(answer, true);
    // 100 is done; a progress that is missing or not a number counts as 0.
    EXPECT_EQ(open.keys().join(',').toStdString(), "12,3.500000,7,9");
    EXPECT_EQ(s(open.value("12")), "u12b");
    EXPECT_EQ(UpyunStorage::taskTable(obj(R"({"result":[{"task_id":1,"url":"a","progress":100}]})"), true).size(), 0);
    EXPECT_TRUE(UpyunStorage::taskTable(obj(R"({"result":"x"})"), false).isEmpty());
}

TEST(UpyunApiTexts, AnEmptyApiBaseUrlMeansTheVendorsPurgeRoot) {
    EXPECT_EQ(s(UpyunStorage::purgeApiBase(QString())), "https://api.upyun.com/");
    EXPECT_EQ(s(UpyunStorage::purgeApiBase(QStringLiteral("http://127.0.0.1:9/upyun/"))), "http://127.0.0.1:9/upyun/");
}

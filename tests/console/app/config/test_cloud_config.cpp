#include "console/app/config/cloud_config.h"
#include "console/app/config/deployment_file.h"

#include "tests/support/test_support.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

using cv_cloud::CloudConfig;
using cv_cloud::EmbeddedCloudConfig;

namespace {

using cv_test::s;

CloudConfig parse(const char* json) {
    return CloudConfig::fromJson(QJsonDocument::fromJson(QByteArray(json)).object());
}

const char* kUpyun =
    R"({"type":"upyun","data":{"serverName":"svc","serverKey":"k","resUrl":"https://res.test/ ","operatorName":"op",)"
    R"("operatorPassword":"pw","apiUsername":"api","apiPassword":"apw"}})";

TEST(CloudConfig, ParsesEachTypeAndChecksCompleteness) {
    struct Case {
        const char* json;
        int type;
        bool valid;
    };
    const Case cases[] = {
        {R"({"type":"local"})", CloudConfig::Local, true},
        {R"({"type":"LOCAL"})", CloudConfig::None, false},
        {R"({})", CloudConfig::None, false},
        {kUpyun, CloudConfig::Upyun, true},
        {R"({"type":"upyun","data":{"serverName":"svc","serverKey":"k","resUrl":"u","operatorName":"op",)"
         R"("operatorPassword":"pw","apiUsername":"api","apiPassword":""}})",
         CloudConfig::Upyun, false},
        {R"({"type":"ctyun","data":{"serverName":"b","accessKey":"a","secretKey":"s"}})", CloudConfig::Ctyun, true},
        {R"({"type":"ctyun","data":{"serverName":"b","accessKey":"a"}})", CloudConfig::Ctyun, false},
        {R"({"type":"ctyun","data":"not an object"})", CloudConfig::Ctyun, false},
    };
    for (const Case& c : cases) {
        const CloudConfig cfg = parse(c.json);
        EXPECT_EQ(cfg.type, c.type) << c.json;
        EXPECT_EQ(cfg.isValid(), c.valid) << c.json;
    }
}

TEST(CloudConfig, DefaultsApplyUnlessTheKeyIsPresent) {
    const CloudConfig up = parse(kUpyun);
    EXPECT_EQ(s(up.apiBaseUrl), CloudConfig::kDefaultUpyunApiBaseUrl);
    EXPECT_EQ(s(up.uploadUrl), CloudConfig::kDefaultUpyunUploadUrl);
    EXPECT_EQ(s(up.endpoint), CloudConfig::kDefaultCtyunEndpoint);
    EXPECT_EQ(s(up.bucket), "");   // only the record's own type is read

    const CloudConfig over = parse(R"({"type":"upyun","data":{"apiBaseUrl":"","uploadUrl":"https://up.test"}})");
    EXPECT_EQ(s(over.apiBaseUrl), "");
    EXPECT_EQ(s(over.uploadUrl), "https://up.test");

    EXPECT_EQ(s(up.restUrl), CloudConfig::kDefaultUpyunRestUrl);
    EXPECT_EQ(s(parse(R"({"type":"upyun","data":{"restUrl":"http://127.0.0.1:9/upyun"}})").restUrl),
              "http://127.0.0.1:9/upyun");
    EXPECT_EQ(s(parse(R"({"type":"upyun","data":{"restUrl":""}})").restUrl), "");
    // restUrl belongs to Upyun records only.
    EXPECT_EQ(s(parse(R"({"type":"ctyun","data":{"restUrl":"http://x"}})").restUrl), CloudConfig::kDefaultUpyunRestUrl);

    // TLS verification is off only for a JSON false.
    const struct {
        const char* data;
        bool verify;
    } ssl[] = {
        {R"({})", true},
        {R"({"verifySSL":true})", true},
        {R"({"verifySSL":false})", false},
        {R"({"verifySSL":"false"})", true},
        {R"({"verifySSL":"true"})", true},
        {R"({"verifySSL":0})", true},
        {R"({"verifySSL":null})", true},
    };
    for (const auto& row : ssl) {
        const std::string json = std::string(R"({"type":"ctyun","data":)") + row.data + "}";
        EXPECT_EQ(parse(json.c_str()).verifySSL, row.verify) << row.data;
    }
    const CloudConfig ct = parse(R"({"type":"ctyun","data":{"serverName":"bk","endpoint":"https://s3.test"}})");
    EXPECT_EQ(s(ct.bucket), "bk");
    EXPECT_EQ(s(ct.endpoint), "https://s3.test");
}

TEST(CloudConfig, UnknownTypeIsLogged) {
    testing::internal::CaptureStderr();
    parse(R"({"type":"LOCAL"})");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[CloudConfig] unknown cloud type: LOCAL"), std::string::npos);
}

class EmbeddedTest : public ::testing::Test {
protected:
    // Files of the configuration folder are written owner-only, as a deployment must.
    void put(const cv_test::TempDir& dir, const std::string& name, const std::string& json, mode_t mode = 0600) {
        ASSERT_TRUE(cv_test::writeFile(dir.file(name), json));
        ASSERT_EQ(::chmod(dir.file(name).c_str(), mode), 0);
    }
    QList<EmbeddedCloudConfig> load(bool withOverrides = false) {
        return cv_cloud::loadEmbeddedCloudConfigs(QString::fromStdString(res_.path()),
                                                  withOverrides ? QString::fromStdString(cfg_.path()) : QString());
    }
    static std::string ctyun(const std::string& bucket, const std::string& extra = "") {
        return R"({"type":"ctyun","data":{"serverName":")" + bucket +
               R"(","accessKey":"a","secretKey":"s","endpoint":"https://oos.test:8443/x")" + extra + "}}";
    }
    cv_test::TempDir res_;
    cv_test::TempDir cfg_;
};

TEST_F(EmbeddedTest, OrderNamesAndPublicBaseUrls) {
    put(res_, "cloud-zeta.json", ctyun("z"));
    put(res_, "cloud-alpha.json", ctyun("a", R"(,"publicBaseUrl":"  https://cdn.test/a// ")"));
    put(res_, "cloud-ctyun.json", ctyun("bk", R"(,"publicBaseUrl":"  ")"));
    put(res_, "cloud-upyun.json", kUpyun);
    put(res_, "cloud-.json", ctyun("empty-name"));
    put(res_, "cloud-broken.json", "{not json");
    put(res_, "cloud-half.json", R"({"type":"ctyun","data":{"serverName":"h"}})");
    put(res_, "cloud-local.json", R"({"type":"local"})");
    put(res_, "other.json", ctyun("ignored"));

    testing::internal::CaptureStderr();
    const auto list = load();
    const std::string log = testing::internal::GetCapturedStderr();

    std::string got;
    for (const auto& e : list)
        got += s(e.name) + "=" + s(e.publicBaseUrl) + "(" + s(e.kind) + ") ";
    EXPECT_EQ(got,
              "upyun=https://res.test(upyun) ctyun=https://bk.oos.test(ctyun) alpha=https://cdn.test/a(ctyun) "
              "zeta=https://z.oos.test(ctyun) ");
    EXPECT_NE(log.find("[cloud] embedded cloud config is not a JSON object: cloud-broken.json"), std::string::npos);
    EXPECT_NE(log.find("[cloud] embedded cloud config incomplete: cloud-half.json"), std::string::npos);
    EXPECT_NE(log.find("[cloud] no public base URL derivable for embedded cloud: local"), std::string::npos);
    EXPECT_EQ(log.find("empty-name"), std::string::npos);
}

TEST_F(EmbeddedTest, ConfigurationFolderFileTakesThePlaceOfTheBuiltInOne) {
    put(res_, "cloud-upyun.json", R"({"type":"upyun","data":{"serverName":"","serverKey":""}})");
    put(res_, "cloud-ctyun.json", ctyun("bk"));
    EXPECT_EQ(load().size(), 1);   // the built-in upyun file carries no account

    put(cfg_, "cloud-upyun.json", kUpyun);
    ASSERT_EQ(::chmod(cfg_.file("cloud-upyun.json").c_str(), 0600), 0);
    put(cfg_, "cloud-extra.json", ctyun("not-listed"));   // only built-in names are overridden
    const auto list = load(true);
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(s(list[0].name), "upyun");
    EXPECT_EQ(s(list[0].publicBaseUrl), "https://res.test");
}

TEST_F(EmbeddedTest, ConfigurationFolderFileThatIsNotOwnerOnlyLeavesItsNameWithoutConfiguration) {
    put(res_, "cloud-upyun.json", kUpyun);   // a complete built-in one: it must not stand in
    put(res_, "cloud-ctyun.json", ctyun("bk"));
    put(cfg_, "cloud-upyun.json", kUpyun, 0644);
    put(cfg_, "cloud-ctyun.json", ctyun("mine"));

    testing::internal::CaptureStderr();
    const auto list = load(true);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(s(list[0].name), "ctyun");
    EXPECT_EQ(s(list[0].publicBaseUrl), "https://mine.oos.test");
    EXPECT_NE(log.find("[cloud] deployment cloud config refused (must be an owner-only file, mode 0600): " +
                       cfg_.file("cloud-upyun.json") + " readable by others (mode 0644, needs 0600)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("unreadable"), std::string::npos) << log;
}

TEST(DeploymentFile, OnlyAnOwnerOnlyRegularFileIsAdmitted) {
    cv_test::TempDir dir;
    const std::string target = dir.file("target.json");
    ASSERT_TRUE(cv_test::writeFile(target, "{}"));
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    const struct {
        const char* what;
        int mode;          // a file of this mode; -1 a link to the owner-only file, -2 a folder, -3 nothing
        bool admitted;
        const char* reason;
    } rows[] = {
        {"0600", 0600, true, ""},
        {"0400", 0400, true, ""},
        {"0700", 0700, true, ""},
        {"0644", 0644, false, "readable by others (mode 0644"},
        {"0640", 0640, false, "readable by others (mode 0640"},
        {"0660", 0660, false, "readable by others (mode 0660"},
        {"0602", 0602, false, "readable by others (mode 0602"},
        {"0601", 0601, false, "readable by others (mode 0601"},
        {"link", -1, false, "a symbolic link"},
        {"folder", -2, false, "not a regular file"},
        {"missing", -3, false, "stat failed"},
    };
    for (const auto& row : rows) {
        const std::string path = dir.file(std::string("entry-") + row.what);
        if (row.mode >= 0) {
            ASSERT_TRUE(cv_test::writeFile(path, "{}"));
            ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(row.mode)), 0);
        } else if (row.mode == -1) {
            ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        } else if (row.mode == -2) {
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        }
        QString reason = QStringLiteral("stale");
        EXPECT_EQ(cv_cloud::admitDeploymentFile(QString::fromStdString(path), &reason), row.admitted) << row.what;
        if (row.admitted)
            EXPECT_TRUE(reason.isEmpty()) << row.what;
        else
            EXPECT_EQ(s(reason).rfind(row.reason, 0), 0u) << row.what << ": " << s(reason);
    }
    EXPECT_FALSE(cv_cloud::admitDeploymentFile(QString()));
}

TEST(DeploymentFile, AFileOfAnotherOwnerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
    cv_test::TempDir dir;
    const std::string path = dir.file("cloud-upyun.json");
    ASSERT_TRUE(cv_test::writeFile(path, "{}"));
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    QString reason;
    EXPECT_FALSE(cv_cloud::admitDeploymentFile(QString::fromStdString(path), &reason));
    EXPECT_EQ(s(reason), "owned by uid 65534, not the current user");
}

TEST(EmbeddedResources, ShippedFilesParseButCarryNoAccount) {
    for (const char* name : {"upyun", "ctyun"}) {
        QFile f(QStringLiteral(":/config/cloud-%1.json").arg(QLatin1String(name)));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name;
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &err);
        ASSERT_EQ(err.error, QJsonParseError::NoError) << name;
        const CloudConfig cfg = CloudConfig::fromJson(doc.object());
        EXPECT_NE(cfg.type, CloudConfig::None) << name;
        EXPECT_FALSE(cfg.isValid()) << name;
    }
}

TEST(CheckUpdateBaseHosts, WarnsAboutForeignHostsAndPaths) {
    struct Case {
        std::vector<std::string> bases;
        bool hostWarning;
        bool pathWarning;
    };
    const QStringList embedded = {"https://cdn.test", "https://bk.oos.test"};
    const Case cases[] = {
        {{"https://CDN.test/folder"}, false, true},
        {{"https://cdn.test/"}, false, false},
        {{"https://cdn.test"}, false, false},
        {{"https://elsewhere.test"}, true, false},
        {{}, false, false},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        cv_cloud::checkUpdateBaseHosts(c.bases, embedded);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("[update] update_base host(s)") != std::string::npos, c.hostWarning) << log;
        EXPECT_EQ(log.find("[update] update_base should be the bucket root (no path suffix):") != std::string::npos,
                  c.pathWarning)
            << log;
    }
    testing::internal::CaptureStderr();
    cv_cloud::checkUpdateBaseHosts({"https://elsewhere.test/x"}, {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace

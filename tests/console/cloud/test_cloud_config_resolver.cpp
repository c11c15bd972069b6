// The cloud configuration at start-up and login: the platform's override (filter and merge), the
// encrypted cache (its refusals and write failures, its modes), the deployment file's admission,
// and the start-up and login paths against the simulated platform in-process, with the cloud
// handed to a CloudService of the test's own.
#include "console/cloud/cloud_config_resolver.h"

#include "common/cv_encrypt.h"
#include "common/cv_file.h"
#include "common/key_store.h"
#include "console/app/config/mivo_path_cfg.h"
#include "console/cloud/cloud_service.h"
#include "tests/console/cloud/platform_test_support.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

using namespace cloudtest;
using cv_cloud::CloudConfig;
using cv_cloud::CloudService;

namespace {

QJsonObject obj(const std::string& text) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}
using cv_test::compact;

int modeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

const QByteArray kKey = QByteArray::fromHex("00112233445566778899aabbccddeeff");

const char* const kUpyunBase =
    R"({"type":"upyun","note":"kept","data":{"serverName":"svc","serverKey":"a2V5LW9mLXRoZS1kZWZhdWx0LTAwMDA=",)"
    R"("resUrl":"https://res.default","operatorName":"op","operatorPassword":"pw","apiUsername":"api",)"
    R"("apiPassword":"apw","apiBaseUrl":"https://api.test/"}})";

// ---- filter and merge -----------------------------------------------------------------------------

TEST(CloudOverride, FilterKeepsTheThreeOverridableMembersUnchanged) {
    const struct {
        const char* in;
        const char* out;
    } rows[] = {
        {R"({})", R"({})"},
        {R"({"operatorName":"op","bucket":"b","ServerName":"case"})", R"({})"},
        {R"({"serverName":"b","other":1})", R"({"serverName":"b"})"},
        {R"({"resUrl":5,"serverKey":null,"serverName":{"x":1}})", R"({"resUrl":5,"serverKey":null,"serverName":{"x":1}})"},
        {R"({"serverName":"b","serverKey":"k","resUrl":"r","apiPassword":"p"})",
         R"({"resUrl":"r","serverKey":"k","serverName":"b"})"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(compact(cv_mivo::filterAllowedCloudKeys(obj(row.in))), compact(obj(row.out))) << row.in;
}

TEST(CloudOverride, MergePutsTheOverrideIntoDataAndKeepsEverythingElse) {
    const CloudConfig base = CloudConfig::fromJson(obj(kUpyunBase));
    const struct {
        const char* override;
        const char* name;
        const char* key;
        const char* res;
    } rows[] = {
        {R"({})", "svc", "a2V5LW9mLXRoZS1kZWZhdWx0LTAwMDA=", "https://res.default"},
        {R"({"resUrl":"https://res.platform"})", "svc", "a2V5LW9mLXRoZS1kZWZhdWx0LTAwMDA=", "https://res.platform"},
        {R"({"serverName":"b2","serverKey":"k2","resUrl":"r2"})", "b2", "k2", "r2"},
        // Only the three members are taken, whatever else the override holds.
        {R"({"operatorName":"evil","apiBaseUrl":"https://evil.test/","serverName":"b3"})", "b3",
         "a2V5LW9mLXRoZS1kZWZhdWx0LTAwMDA=", "https://res.default"},
    };
    for (const auto& row : rows) {
        const CloudConfig m = cv_mivo::mergeServerCloudConfig(base, obj(row.override));
        EXPECT_EQ(m.type, CloudConfig::Upyun) << row.override;
        EXPECT_EQ(s(m.serverName), row.name) << row.override;
        EXPECT_EQ(s(m.serverKey), row.key) << row.override;
        EXPECT_EQ(s(m.resUrl), row.res) << row.override;
        EXPECT_EQ(s(m.operatorName), "op");
        EXPECT_EQ(s(m.apiBaseUrl), "https://api.test/");
        EXPECT_EQ(s(m.raw.value("note").toString()), "kept");
        EXPECT_TRUE(m.isValid()) << row.override;
    }
    // An S3-compatible default takes the platform's serverName as its bucket.
    const CloudConfig ct = cv_mivo::mergeServerCloudConfig(
        CloudConfig::fromJson(obj(R"({"type":"ctyun","data":{"serverName":"b","accessKey":"a","secretKey":"s"}})")),
        obj(R"({"serverName":"platform-bucket","serverKey":"ignored"})"));
    EXPECT_EQ(ct.type, CloudConfig::Ctyun);
    EXPECT_EQ(s(ct.bucket), "platform-bucket");
    EXPECT_EQ(s(ct.accessKey), "a");
    // A default without a data object gets one.
    const CloudConfig none = cv_mivo::mergeServerCloudConfig(CloudConfig::fromJson(obj(R"({"type":"upyun"})")),
                                                             obj(R"({"resUrl":"r"})"));
    EXPECT_EQ(s(none.resUrl), "r");
}

// ---- the cache file -------------------------------------------------------------------------------

class CloudCacheFile : public ::testing::Test {
protected:
    void SetUp() override { ensureApp(); }

    std::string blobOf(const std::string& plain, const QByteArray& key = kKey) {
        return cv_common::CvEncrypt::encryptGcmBytes(QByteArray::fromStdString(plain), key).toStdString();
    }

    cv_test::TempDir dir{"cvcloudcache"};
    std::string path = dir.path() + "/cloud/cloud-upyun.resolved.json";
};

TEST_F(CloudCacheFile, EachRefusalHasItsLineAndLeavesTheFileInPlace) {
    const struct {
        const char* what;
        std::string content;   // empty: no file
        const char* line;      // empty: nothing logged
    } rows[] = {
        {"missing", "", ""},
        {"not encrypted", "{\"schema\":1}", "loadCloudConfigCache: decrypt failed:"},
        {"another key", blobOf(R"({"schema":1,"baseUrl":"http://p","data":{"resUrl":"r"}})",
                               QByteArray(16, '\x07')),
         "loadCloudConfigCache: decrypt failed:"},
        {"not JSON", blobOf("not json"), "loadCloudConfigCache: invalid JSON:"},
        {"JSON array", blobOf("[1,2]"), "loadCloudConfigCache: invalid JSON:"},
        {"schema 2", blobOf(R"({"schema":2,"baseUrl":"http://p","data":{"resUrl":"r"}})"),
         "loadCloudConfigCache: unsupported schema:"},
        {"schema missing", blobOf(R"({"baseUrl":"http://p","data":{"resUrl":"r"}})"),
         "loadCloudConfigCache: unsupported schema:"},
        {"schema as text", blobOf(R"({"schema":"1","baseUrl":"http://p","data":{"resUrl":"r"}})"),
         "loadCloudConfigCache: unsupported schema:"},
        {"empty baseUrl", blobOf(R"({"schema":1,"baseUrl":"","data":{"resUrl":"r"}})"),
         "loadCloudConfigCache: empty baseUrl:"},
        {"none of the three keys", blobOf(R"({"schema":1,"baseUrl":"http://p","data":{"operatorName":"x"}})"),
         "loadCloudConfigCache: no override fields:"},
        {"data not an object", blobOf(R"({"schema":1,"baseUrl":"http://p","data":"resUrl"})"),
         "loadCloudConfigCache: no override fields:"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        cv_test::TempDir d{"cvcloudcache"};
        const std::string p = d.path() + "/cache.json";
        if (!row.content.empty()) ASSERT_TRUE(cv_test::writeFile(p, row.content));
        QJsonObject data{{"stale", 1}};
        QString base = "stale";
        LogCapture cap;
        EXPECT_FALSE(cv_mivo::loadCloudConfigCache(q(p), kKey, &data, &base));
        const std::string log = cap.take();
        EXPECT_TRUE(data.isEmpty());
        EXPECT_TRUE(base.isEmpty());
        if (*row.line) {
            EXPECT_NE(log.find(std::string(row.line) + " " + p), std::string::npos) << log;
            EXPECT_EQ(cv_test::readFile(p), row.content);   // left in place, unchanged
        } else {
            EXPECT_EQ(log, "");
        }
    }

    // A folder where the file should be cannot be opened.
    ASSERT_TRUE(cv_common::CvFile::mkdirs(path));
    LogCapture cap;
    EXPECT_FALSE(cv_mivo::loadCloudConfigCache(q(path), kKey, nullptr, nullptr));
    EXPECT_NE(cap.take().find("loadCloudConfigCache: open failed: " + path), std::string::npos);
}

TEST_F(CloudCacheFile, WrittenOwnerOnlyAndReadBackUnfiltered) {
    ASSERT_TRUE(cv_common::CvFile::mkdirs(dir.path() + "/cloud"));
    ASSERT_EQ(::chmod((dir.path() + "/cloud").c_str(), 0755), 0);
    ASSERT_TRUE(cv_test::writeFile(path, "older"));
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

    const QJsonObject data = obj(R"({"serverName":"b","serverKey":"c2VjcmV0LWZvcm0ta2V5LXZhbHVlLTE=","extra":[1]})");
    LogCapture cap;
    ASSERT_TRUE(cv_mivo::writeCloudConfigCache(q(path), kKey, data, "http://plat.test"));
    EXPECT_NE(cap.take().find("writeCloudConfigCache: cached server cloud override at " + path), std::string::npos);

    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_EQ(modeOf(dir.path() + "/cloud"), 0700);
    const std::string bytes = cv_test::readFile(path);
    EXPECT_EQ(bytes.find("c2VjcmV0LWZvcm0ta2V5LXZhbHVlLTE="), std::string::npos);
    EXPECT_EQ(bytes.find("plat.test"), std::string::npos);
    QByteArray plain;
    ASSERT_TRUE(cv_common::CvEncrypt::decryptGcmBytes(QByteArray::fromStdString(bytes), kKey, plain));
    EXPECT_EQ(compact(QJsonDocument::fromJson(plain).object()),
              compact(QJsonObject{{"schema", 1}, {"baseUrl", "http://plat.test"}, {"data", data}}));

    QJsonObject back;
    QString base;
    ASSERT_TRUE(cv_mivo::loadCloudConfigCache(q(path), kKey, &back, &base));
    EXPECT_EQ(compact(back), compact(data));   // "extra" too: the merge filters, the reader does not
    EXPECT_EQ(s(base), "http://plat.test");

    // A new file in a new folder, under a permissive umask.
    const std::string fresh = dir.path() + "/a/b/cache.json";
    const mode_t old = ::umask(0);
    EXPECT_TRUE(cv_mivo::writeCloudConfigCache(q(fresh), kKey, data, "http://plat.test"));
    ::umask(old);
    EXPECT_EQ(modeOf(fresh), 0600);
    EXPECT_EQ(modeOf(dir.path() + "/a/b"), 0700);
}

TEST_F(CloudCacheFile, EachWriteFailureHasItsLineAndKeepsTheOldFile) {
    const QJsonObject data{{"resUrl", "https://r"}};
    ASSERT_TRUE(cv_test::writeFile(dir.file("plain-file"), "x"));

    const std::string longName = dir.path() + "/" + std::string(250, 'c');   // the temporary name is too long
    const std::string folderTarget = dir.path() + "/target";
    ASSERT_TRUE(cv_common::CvFile::mkdirs(folderTarget + "/inside"));         // cannot be replaced by a file
    const struct {
        const char* what;
        std::string path;
        QByteArray key;
        std::string line;
    } rows[] = {
        {"no path", "", kKey, "writeCloudConfigCache: empty cache path (PathCfg uninitialized)"},
        {"no key", path, QByteArray(), "writeCloudConfigCache: encrypt failed"},
        {"parent is a file", dir.file("plain-file") + "/cache.json", kKey,
         "writeCloudConfigCache: mkpath failed: " + dir.file("plain-file")},
        {"temporary file not created", longName, kKey, "writeCloudConfigCache: open failed: " + longName},
        {"rename refused", folderTarget, kKey, "writeCloudConfigCache: commit failed: " + folderTarget},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        LogCapture cap;
        EXPECT_FALSE(cv_mivo::writeCloudConfigCache(q(row.path), row.key, data, "http://p"));
        EXPECT_NE(cap.take().find(row.line), std::string::npos);
    }
    EXPECT_FALSE(cv_test::fileExists(path));
    EXPECT_TRUE(cv_test::fileExists(folderTarget + "/inside"));

    // A short write: the file-size limit stops the temporary file halfway; the old cache stays.
    ASSERT_TRUE(cv_mivo::writeCloudConfigCache(q(path), kKey, data, "http://p"));
    const std::string before = cv_test::readFile(path);
    const QJsonObject big{{"resUrl", QString(1 << 20, QLatin1Char('r'))}};
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    bool wrote = true;
    std::string log;
    {
        LogCapture cap;
        struct rlimit limited = saved;
        limited.rlim_cur = 256 * 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        wrote = cv_mivo::writeCloudConfigCache(q(path), kKey, big, "http://p");
        ::setrlimit(RLIMIT_FSIZE, &saved);
        log = cap.take();
    }
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(wrote);
    EXPECT_NE(log.find("writeCloudConfigCache: write failed: " + path), std::string::npos) << log;
    EXPECT_EQ(cv_test::readFile(path), before);
    EXPECT_EQ(QDir(q(dir.path() + "/cloud")).entryList(QDir::Files).size(), 1);   // no temporary file left
}

// ---- against the simulated platform -----------------------------------------------------------------

class CloudResolveTest : public CloudSimTest {
protected:
    void SetUp() override {
        CloudSimTest::SetUp();
        cfgDir = s(appRoot) + "/cv_cfg";
        ASSERT_TRUE(cv_common::CvFile::mkdirs(cfgDir));
        ASSERT_TRUE(cv_common::KeyStore::instance().init(cfgDir));
        cv_mivo::resetCloudResolveForTest();
        useService(service);
        cachePath = s(cv_mivo::MivoPathCfg::instance().cloudConfigCachePath());
    }
    void TearDown() override {
        cv_mivo::resetCloudResolveForTest();
        CloudSimTest::TearDown();
    }

    // Every configuration handed to the cloud goes to `svc` (a restart: a new one).
    void useService(CloudService& svc) {
        cv_mivo::setCloudInitializeForTest([&svc](const CloudConfig& c) { return svc.initialize(c); });
    }

    std::string simRes() const { return base() + "/cdn/cv-sim-bucket"; }

    // The simulator's Upyun account; bucket, form-API key and resource URL as given.
    json upyunDeployment(const std::string& bucket, const std::string& key, const std::string& res) const {
        return {{"type", "upyun"},
                {"data",
                 {{"serverName", bucket},
                  {"serverKey", key},
                  {"resUrl", res},
                  {"operatorName", "cvsimop"},
                  {"operatorPassword", "SimOperator0Password0ForDemo0001"},
                  {"apiUsername", "cvsimapi"},
                  {"apiPassword", "Sim0Api8"},
                  {"apiBaseUrl", base() + "/upyun/"},
                  {"uploadUrl", base() + "/upyun"},
                  {"restUrl", base() + "/upyun"}}}};
    }
    // A default whose bucket, key and resource URL the platform must replace for uploads to work.
    json placeholderDeployment() const {
        return upyunDeployment("deploy-bucket", "ZGVwbG95LWRlZmF1bHQta2V5LTAwMDA=", "https://deploy.invalid/res");
    }
    json simDeployment() const { return upyunDeployment("cv-sim-bucket", "Y3Ytc2ltLXVweXVuLWZvcm0ta2V5", simRes()); }

    void writeDeployment(const json& doc, mode_t mode = 0600) {
        const std::string p = cfgDir + "/cloud-upyun.json";
        ASSERT_TRUE(cv_test::writeFile(p, doc.dump()));
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    }
    void writeCache(const std::string& baseUrl, const QJsonObject& data) {
        ASSERT_TRUE(cv_mivo::writeCloudConfigCache(data, q(baseUrl)));
    }
    QJsonObject simOverride() const {
        return {{"serverName", "cv-sim-bucket"}, {"serverKey", "Y3Ytc2ltLXVweXVuLWZvcm0ta2V5"}, {"resUrl", q(simRes())}};
    }

    // The cache decrypted with the key store's document key.
    QJsonObject cacheContent() {
        QByteArray plain;
        const std::vector<uint8_t> k = cv_common::KeyStore::instance().documentKey();
        const QByteArray key(reinterpret_cast<const char*>(k.data()), static_cast<int>(k.size()));
        if (!cv_common::CvEncrypt::decryptGcmBytes(QByteArray::fromStdString(cv_test::readFile(cachePath)), key, plain))
            return QJsonObject();
        return QJsonDocument::fromJson(plain).object();
    }

    std::string refresh() {
        LogCapture cap;
        onThread([] { cv_mivo::refreshCloudConfigFromServer(); });
        return cap.take();
    }
    std::string startUp() {
        LogCapture cap;
        cv_mivo::initCloudAtStartup();
        return cap.take();
    }
    size_t pulls() { return calls("/sys/getUpYunConfig").size(); }

    cv_cloud::CloudUploadResult upload(CloudService& svc, const std::string& key) {
        const std::string local = dataRoot.path() + "/paper.enz";
        EXPECT_TRUE(cv_test::writeFile(local, std::string("encrypted\x00paper", 15)));
        cv_cloud::CloudUploadResult r;
        onThread([&] { r = svc.upload(q(local), q(key), static_cast<int64_t>(std::time(nullptr)), 10000); });
        return r;
    }

    std::string cfgDir;
    std::string cachePath;
    CloudService service;
};

TEST_F(CloudResolveTest, FirstStartLoginSecondLoginAndTheNextStartFromTheCache) {
    writeDeployment(placeholderDeployment());

    std::string log = startUp();
    EXPECT_EQ(cv_mivo::cloudResolveState(), cv_mivo::kCloudDeferred);
    EXPECT_FALSE(service.isInitialized());
    EXPECT_NE(log.find("startup: no usable cloud config (server configured, cache missing/stale), "
                       "uploads deferred until next successful login refresh"),
              std::string::npos)
        << log;
    EXPECT_EQ(pulls(), 0u);

    // The first login asks the platform once, caches its override and turns the cloud on.
    log = refresh();
    EXPECT_EQ(pulls(), 1u);
    EXPECT_EQ(cv_mivo::cloudResolveState(), cv_mivo::kCloudResolved);
    ASSERT_TRUE(service.isInitialized()) << log;
    EXPECT_EQ(service.type(), CloudConfig::Upyun);
    EXPECT_EQ(s(service.publicBaseUrl()), simRes());
    EXPECT_NE(log.find("loadCloudConfigFromServer: refreshed serverName/serverKey/resUrl from /sys/getUpYunConfig"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("loadCloudConfigFromServer: server config serverName=cv-sim-bucket serverKey=***a2V5 resUrl=" +
                       simRes()),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("writeCloudConfigCache: cached server cloud override at " + cachePath), std::string::npos);
    EXPECT_NE(log.find("refreshCloudConfigFromServer: cloud re-initialized from server, type= 1"), std::string::npos);
    EXPECT_EQ(log.find("Y3Ytc2ltLXVweXVuLWZvcm0ta2V5"), std::string::npos) << "the form-API key in a log line";

    EXPECT_EQ(modeOf(cachePath), 0600);
    EXPECT_EQ(modeOf(s(QFileInfo(q(cachePath)).absolutePath())), 0700);
    EXPECT_EQ(cv_test::readFile(cachePath).find("Y3Ytc2ltLXVweXVuLWZvcm0ta2V5"), std::string::npos);
    EXPECT_EQ(compact(cacheContent()),
              compact(QJsonObject{{"schema", 1}, {"baseUrl", q(base())}, {"data", simOverride()}}));

    const std::string key = "/cv_mivo/paper/2026/12/T2026001/26121501/paper_S2026001.json.enz";
    const cv_cloud::CloudUploadResult up = upload(service, key);
    EXPECT_TRUE(up.ok) << s(up.error);
    EXPECT_EQ(s(up.url), simRes() + key);
    EXPECT_EQ(cv_test::readFile(storage.path() + "/upyun/cv-sim-bucket" + key), std::string("encrypted\x00paper", 15));

    // A second login only says so.
    log = refresh();
    EXPECT_NE(log.find("refreshCloudConfigFromServer: already resolved this process, skip"), std::string::npos);
    EXPECT_EQ(pulls(), 1u);

    // The next start with the same address: the cloud is on before anyone logs in.
    cv_mivo::resetCloudResolveForTest();
    CloudService next;
    useService(next);
    log = startUp();
    EXPECT_EQ(cv_mivo::cloudResolveState(), cv_mivo::kCloudFromCache);
    ASSERT_TRUE(next.isInitialized()) << log;
    EXPECT_EQ(s(next.publicBaseUrl()), simRes());
    EXPECT_NE(log.find("startup cloud initialized from cache serverName=cv-sim-bucket resUrl=" + simRes() +
                       " serverKey=***a2V5"),
              std::string::npos)
        << log;
    EXPECT_EQ(pulls(), 1u);
    EXPECT_TRUE(upload(next, key + ".2").ok);

    // Its first login asks again.
    refresh();
    EXPECT_EQ(pulls(), 2u);
    EXPECT_EQ(cv_mivo::cloudResolveState(), cv_mivo::kCloudResolved);
}

TEST_F(CloudResolveTest, StartUpWithoutAUsableCache) {
    const struct {
        const char* what;
        bool deployment;        // a complete deployment file
        bool configured;        // the platform address is set
        std::string cacheBase;  // empty: no cache
        QJsonObject cacheData;
        bool cacheKept;
        std::vector<std::string> lines;
    } rows[] = {
        {"the address changed", true, true, "http://127.0.0.1:1", simOverride(), false,
         {"startup: removed stale cloud config cache (baseUrl mismatch): " + cachePath,
          "startup: no usable cloud config (server configured, cache missing/stale), "
          "uploads deferred until next successful login refresh"}},
        {"no address", true, false, base(), simOverride(), true,
         {"startup: server not configured, cloud disabled (fail-closed)"}},
        {"no address, no cache", true, false, "", {}, false,
         {"startup: server not configured, cloud disabled (fail-closed)"}},
        {"incomplete default", false, true, base(), simOverride(), true,
         {"startup: no usable cloud config (server configured, cache missing/stale)"}},
        {"the merged configuration is refused", true, true, base(), QJsonObject{{"serverKey", ""}}, true,
         {"startup: cloud initialize from cache failed, uploads deferred until next login refresh"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        QFile::remove(q(cfgDir + "/cloud-upyun.json"));
        QFile::remove(q(cachePath));
        if (row.deployment) writeDeployment(simDeployment());
        if (!row.cacheBase.empty()) writeCache(row.cacheBase, row.cacheData);
        cv_mivo::ServerConfig::instance().setBaseUrl(row.configured ? q(base()) : QString());
        cv_mivo::resetCloudResolveForTest();
        CloudService svc;
        useService(svc);

        const std::string log = startUp();
        EXPECT_EQ(cv_mivo::cloudResolveState(), cv_mivo::kCloudDeferred);
        EXPECT_FALSE(svc.isInitialized());
        for (const std::string& line : row.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        EXPECT_EQ(cv_test::fileExists(cachePath), row.cacheKept);
    }
    EXPECT_EQ(pulls(), 0u);
}

// Every refresh transition: from 0 and from 2 with each outcome, and from 1.
TEST_F(CloudResolveTest, RefreshTransitions) {
    enum Event { Invalid, PullFailed, InitializeFailed, Succeeds };
    const struct {
        int from;
        Event event;
        int to;
        const char* line;
    } rows[] = {
        {0, Invalid, 2, "refreshCloudConfigFromServer: cloud config invalid, cloud disabled"},
        {2, Invalid, 2, "refreshCloudConfigFromServer: cloud config invalid, cloud disabled"},
        {0, PullFailed, 2, "refreshCloudConfigFromServer: server pull failed, defer cloud initialization"},
        {2, PullFailed, 2, "refreshCloudConfigFromServer: server pull failed, defer cloud initialization"},
        {0, InitializeFailed, 2, "refreshCloudConfigFromServer: cloud initialize failed"},
        {2, InitializeFailed, 2, "refreshCloudConfigFromServer: cloud initialize failed"},
        {0, Succeeds, 1, "refreshCloudConfigFromServer: cloud re-initialized from server, type= 1"},
        {2, Succeeds, 1, "refreshCloudConfigFromServer: cloud re-initialized from server, type= 1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.from) + " event " + std::to_string(row.event));
        control("DELETE", "/__sim/faults");
        writeDeployment(simDeployment());
        QFile::remove(q(cachePath));
        cv_mivo::resetCloudResolveForTest();
        CloudService svc;
        useService(svc);
        if (row.from == 0) {
            writeCache(base(), simOverride());
            startUp();
        }
        ASSERT_EQ(cv_mivo::cloudResolveState(), row.from);

        if (row.event == Invalid) QFile::remove(q(cfgDir + "/cloud-upyun.json"));
        if (row.event == PullFailed) fault({{"path", "/sys/getUpYunConfig"}, {"status", 500}});
        if (row.event == InitializeFailed) cv_mivo::setCloudInitializeForTest([](const CloudConfig&) { return false; });
        const std::string log = refresh();
        EXPECT_EQ(cv_mivo::cloudResolveState(), row.to);
        EXPECT_NE(log.find(row.line), std::string::npos) << log;
    }

    // From 1 nothing is asked any more.
    const size_t before = pulls();
    const std::string log = refresh();
    EXPECT_EQ(cv_mivo::cloudResolveState(), cv_mivo::kCloudResolved);
    EXPECT_NE(log.find("refreshCloudConfigFromServer: already resolved this process, skip"), std::string::npos);
    EXPECT_EQ(pulls(), before);
}

TEST_F(CloudResolveTest, AFailedPullKeepsTheStorageInUseAndTheNextLoginTriesAgain) {
    writeDeployment(placeholderDeployment());
    writeCache(base(), simOverride());
    startUp();
    ASSERT_EQ(cv_mivo::cloudResolveState(), cv_mivo::kCloudFromCache);
    const std::string cacheBefore = cv_test::readFile(cachePath);

    fault({{"path", "/sys/getUpYunConfig"}, {"status", 500}});
    const std::string log = refresh();
    EXPECT_EQ(cv_mivo::cloudResolveState(), cv_mivo::kCloudDeferred);
    EXPECT_NE(log.find("loadCloudConfigFromServer: getUpYunConfig failed, keep QRC default:"), std::string::npos) << log;
    EXPECT_NE(log.find("refreshCloudConfigFromServer: server pull failed, defer cloud initialization"), std::string::npos);
    EXPECT_TRUE(service.isInitialized());
    EXPECT_EQ(s(service.publicBaseUrl()), simRes());   // still the cached configuration
    EXPECT_TRUE(upload(service, "/after/failed/pull.enz").ok);
    EXPECT_EQ(cv_test::readFile(cachePath), cacheBefore);

    refresh();
    EXPECT_EQ(pulls(), 2u);
    EXPECT_EQ(cv_mivo::cloudResolveState(), cv_mivo::kCloudResolved);
}

TEST_F(CloudResolveTest, APlatformReplyWithoutTheThreeKeysKeepsTheDefaultAndTheCache) {
    writeDeployment(simDeployment());
    writeCache("http://earlier.test", QJsonObject{{"resUrl", "https://earlier.test/res"}});
    const std::string cacheBefore = cv_test::readFile(cachePath);
    fault({{"path", "/sys/getUpYunConfig"},
           {"reply", "raw"},
           {"body", R"({"code":"0","msg":"ok","data":{"bucket":"x","operatorName":"y"}})"}});

    const std::string log = refresh();
    EXPECT_EQ(cv_mivo::cloudResolveState(), cv_mivo::kCloudResolved);
    EXPECT_NE(log.find("loadCloudConfigFromServer: response ok but no serverName/serverKey/resUrl in data, "
                       "keep QRC default"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("refreshCloudConfigFromServer: server consulted, QRC config authoritative, type= 1"),
              std::string::npos);
    EXPECT_EQ(s(service.publicBaseUrl()), simRes());
    EXPECT_EQ(cv_test::readFile(cachePath), cacheBefore);
}

TEST_F(CloudResolveTest, OnlyResUrlFromThePlatformKeepsTheOtherTwo) {
    // The default's bucket and key are the simulator's; only its resource URL is not.
    writeDeployment(upyunDeployment("cv-sim-bucket", "Y3Ytc2ltLXVweXVuLWZvcm0ta2V5", "https://deploy.invalid/res"));
    const std::string res = simRes();
    fault({{"path", "/sys/getUpYunConfig"},
           {"reply", "raw"},
           {"body", json({{"code", "0"}, {"msg", "ok"}, {"data", {{"resUrl", res}}}}).dump()}});

    const std::string log = refresh();
    EXPECT_NE(log.find("loadCloudConfigFromServer: server config serverName=<unchanged> serverKey=<unchanged> resUrl=" +
                       res),
              std::string::npos)
        << log;
    EXPECT_EQ(s(service.publicBaseUrl()), res);
    EXPECT_EQ(compact(cacheContent().value("data").toObject()), compact(QJsonObject{{"resUrl", q(res)}}));
    EXPECT_TRUE(upload(service, "/only/res/url.enz").ok);   // the default's bucket and key still hold
}

TEST_F(CloudResolveTest, AnS3DefaultTakesThePlatformsBucketAndWritesNoCache) {
    writeDeployment({{"type", "ctyun"},
                     {"data",
                      {{"serverName", "deploy-bucket"},
                       {"accessKey", "AK"},
                       {"secretKey", "SK"},
                       {"endpoint", "https://oos.test"}}}});
    const std::string log = refresh();
    EXPECT_EQ(pulls(), 1u);
    EXPECT_EQ(cv_mivo::cloudResolveState(), cv_mivo::kCloudResolved);
    EXPECT_EQ(service.type(), CloudConfig::Ctyun);
    EXPECT_EQ(s(service.publicBaseUrl()), "https://oos.test/cv-sim-bucket");
    EXPECT_NE(log.find("refreshCloudConfigFromServer: cloud re-initialized from server, type= 2"), std::string::npos);
    EXPECT_FALSE(cv_test::fileExists(cachePath));
}

TEST_F(CloudResolveTest, ConcurrentLoginsAskThePlatformOnce) {
    writeDeployment(simDeployment());
    fault({{"path", "/sys/getUpYunConfig"}, {"delayMs", 300}});
    LogCapture cap;
    std::vector<std::thread> logins;
    for (int i = 0; i < 4; ++i) logins.emplace_back([] { cv_mivo::refreshCloudConfigFromServer(); });
    for (std::thread& t : logins) t.join();
    const std::string log = cap.take();
    EXPECT_EQ(pulls(), 1u);
    EXPECT_EQ(countOf(log, "refreshCloudConfigFromServer: already resolved this process, skip"), 3) << log;
    EXPECT_EQ(cv_mivo::cloudResolveState(), cv_mivo::kCloudResolved);
}

// The deployment file is read only when it is owner-only; otherwise there is no cloud at all, and
// the platform is not asked.
TEST_F(CloudResolveTest, DeploymentFileThatIsNotOwnerOnlyIsRefused) {
    const std::string file = cfgDir + "/cloud-upyun.json";
    const std::string elsewhere = dataRoot.path() + "/elsewhere.json";
    ASSERT_TRUE(cv_test::writeFile(elsewhere, simDeployment().dump()));
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0600), 0);
    const struct {
        const char* what;
        int mode;   // -1: a symbolic link to an owner-only file
    } rows[] = {{"mode 0644", 0644}, {"mode 0640", 0640}, {"mode 0604", 0604}, {"link", -1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        QFile::remove(q(file));
        if (row.mode < 0) {
            ASSERT_EQ(::symlink(elsewhere.c_str(), file.c_str()), 0);
        } else {
            writeDeployment(simDeployment(), static_cast<mode_t>(row.mode));
        }
        cv_mivo::resetCloudResolveForTest();
        CloudService svc;
        useService(svc);

        LogCapture cap;
        const CloudConfig def = cv_mivo::loadQrcDefaultConfig();
        onThread([] { cv_mivo::refreshCloudConfigFromServer(); });
        const std::string log = cap.take();
        EXPECT_EQ(def.type, CloudConfig::None);
        EXPECT_NE(log.find("[cloud] deployment cloud config refused (must be an owner-only file, mode 0600): " + file),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("loadQrcDefaultConfig: no QRC cloud-upyun.json, cloud disabled"), std::string::npos);
        EXPECT_NE(log.find("refreshCloudConfigFromServer: cloud config invalid, cloud disabled"), std::string::npos);
        EXPECT_EQ(cv_mivo::cloudResolveState(), cv_mivo::kCloudDeferred);
        EXPECT_FALSE(svc.isInitialized());
    }
    EXPECT_EQ(pulls(), 0u);

    // The same file owner-only is taken.
    QFile::remove(q(file));
    writeDeployment(simDeployment(), 0600);
    EXPECT_EQ(s(cv_mivo::loadQrcDefaultConfig().serverName), "cv-sim-bucket");
    writeDeployment(simDeployment(), 0400);
    EXPECT_TRUE(cv_mivo::loadQrcDefaultConfig().isValid());
}

TEST_F(CloudResolveTest, DeploymentFileOfAnotherOwnerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
    writeDeployment(simDeployment());
    const std::string file = cfgDir + "/cloud-upyun.json";
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    LogCapture cap;
    onThread([] { cv_mivo::refreshCloudConfigFromServer(); });
    const std::string log = cap.take();
    EXPECT_NE(log.find("[cloud] deployment cloud config refused (must be an owner-only file, mode 0600): " + file +
                       " owned by uid 65534"),
              std::string::npos)
        << log;
    EXPECT_FALSE(service.isInitialized());
    EXPECT_EQ(pulls(), 0u);
}

TEST_F(CloudResolveTest, DefaultWithoutADeploymentFileIsTheResourceWithoutAnAccount) {
    const struct {
        const char* what;
        const char* content;   // nullptr: no file
        const char* line;
    } rows[] = {
        {"no file", nullptr, nullptr},
        {"not JSON", "{not json", "loadQrcDefaultConfig: empty QRC cloud config"},
        {"empty object", "{}", "loadQrcDefaultConfig: empty QRC cloud config"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string file = cfgDir + "/cloud-upyun.json";
        QFile::remove(q(file));
        if (row.content) {
            ASSERT_TRUE(cv_test::writeFile(file, row.content));
            ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
        }
        LogCapture cap;
        const CloudConfig def = cv_mivo::loadQrcDefaultConfig();
        const std::string log = cap.take();
        EXPECT_FALSE(def.isValid());
        if (row.line) {
            EXPECT_NE(log.find(row.line), std::string::npos) << log;
        } else {
            EXPECT_EQ(def.type, CloudConfig::Upyun);   // the shipped resource
        }
        cv_mivo::resetCloudResolveForTest();
        useService(service);
        refresh();
        EXPECT_EQ(cv_mivo::cloudResolveState(), cv_mivo::kCloudDeferred);
    }
    EXPECT_EQ(pulls(), 0u);   // an incomplete default sends nothing
    EXPECT_FALSE(service.isInitialized());
}

TEST(CloudServiceBase, PublicBaseUrlIsTheCurrentStoragesOrEmpty) {
    ensureApp();
    CloudService svc;
    EXPECT_EQ(s(svc.publicBaseUrl()), "");
    ASSERT_TRUE(svc.initialize(CloudConfig::fromJson(obj(kUpyunBase))));
    EXPECT_EQ(s(svc.publicBaseUrl()), "https://res.default");
    ASSERT_TRUE(svc.initialize(CloudConfig::fromJson(obj(R"({"type":"local"})"))));
    EXPECT_EQ(s(svc.publicBaseUrl()), "");
}

} // namespace

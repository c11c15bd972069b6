// The Upyun storage and the cloud service against the simulated platform's Upyun side: uploads,
// their refusals and transport failures, the bucket check, CDN purges with their progress, and
// the service's re-initialisation under load.
#include "console/cloud/cloud_clock.h"
#include "console/cloud/cloud_service.h"
#include "console/cloud/upyun_api.h"
#include "console/cloud/upyun_storage.h"

#include "tests/console/cloud/cloud_test_support.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <atomic>
#include <chrono>
#include <ctime>
#include <regex>
#include <thread>

using namespace cloud_test;
using cv_cloud::CloudConfig;
using cv_cloud::UpyunStorage;

namespace {

const std::string kKey = "/cv_mivo/paper/2026/12/T2026001/26121501/paper_S2026001_261215_094000.json.enz";

CloudConfig withData(CloudConfig c, const char* key, const std::string& value) {
    QJsonObject raw = c.raw;
    QJsonObject data = raw.value("data").toObject();
    data.insert(QLatin1String(key), q(value));
    raw.insert("data", data);
    return CloudConfig::fromJson(raw);
}

std::string pathOf(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
}

} // namespace

class UpyunE2E : public ::testing::Test {
protected:
    void SetUp() override {
        initHttp();
        ASSERT_TRUE(sim.started);
        ASSERT_TRUE(storage.init(sim.upyunConfig()));
        storage.purgePollIntervalMs = 20;
        ASSERT_TRUE(cv_test::writeFile(dir.file("paper.enz"), std::string("encrypted\x00paper", 15)));
        file = q(dir.file("paper.enz"));
    }

    // The requests to the purge API, as "METHOD path?query".
    std::vector<std::string> purgeCalls() {
        std::vector<std::string> out;
        for (const json& e : sim.journal()) {
            const std::string p = e["path"];
            if (p.rfind("/upyun/oauth", 0) == 0 || p == "/upyun/purge")
                out.push_back(e["method"].get<std::string>() + " " + p +
                              (e["query"].get<std::string>().empty() ? "" : "?" + e["query"].get<std::string>()));
        }
        return out;
    }

    SimHost sim;
    UpyunStorage storage;
    cv_test::TempDir dir;
    QString file;
};

TEST_F(UpyunE2E, UploadStoresTheFileAndReturnsResUrlAndTheKey) {
    LogCapture cap;
    const cv_cloud::CloudUploadResult r = storage.upload(file, q(kKey), cv_cloud::CloudClock::serverSecs(), 10000);
    const std::string log = cap.take();
    ASSERT_TRUE(r.ok) << s(r.error) << log;
    EXPECT_TRUE(r.reached);
    EXPECT_EQ(s(r.url), sim.base() + "/cdn/cv-sim-bucket" + kKey);
    EXPECT_NE(log.find("[UpyunStorage] upload success, url: " + s(r.url)), std::string::npos);
    EXPECT_EQ(cv_test::readFile(sim.storedPath(kKey)), std::string("encrypted\x00paper", 15));
    httplib::Result served = sim.client->Get(pathOf(s(r.url)).c_str());
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, std::string("encrypted\x00paper", 15));

    // Two slashes after the bucket; parts policy, signature, file.
    const json e = sim.journal("?path=/upyun/cv-sim-bucket/" + cv_central_sim::formEncode(kKey))[0];
    std::string order;
    for (const json& p : e["parts"]) order += p["name"].get<std::string>() + " ";
    EXPECT_EQ(order, "policy signature file ");
    EXPECT_EQ(e["decoded"]["policy"]["save-key"], kKey);
}

TEST_F(UpyunE2E, RefusalsAndTransportFailures) {
    struct Case {
        const char* what;
        std::function<void(CloudConfig&, int64_t&)> setUp;
        bool reached;
        const char* log;
    };
    const std::vector<Case> cases = {
        {"bad signature", [](CloudConfig& c, int64_t&) { c = withData(c, "serverKey", "not-the-key"); }, true,
         "upyun upload HTTP failed: HTTP 401"},
        {"expired policy", [](CloudConfig&, int64_t& secs) { secs -= 3600; }, true, "upyun upload HTTP failed: HTTP 403"},
        {"unknown bucket", [](CloudConfig& c, int64_t&) { c = withData(c, "serverName", "other-bucket"); }, true,
         "upyun upload HTTP failed: HTTP 404"},
        {"5xx", [this](CloudConfig&, int64_t&) { sim.fault({{"path", "/upyun/*"}, {"status", 503}}); }, true,
         "upyun upload HTTP failed: HTTP 503"},
        {"answer code not 200", [this](CloudConfig&, int64_t&) {
             sim.fault({{"path", "/upyun/*"}, {"reply", "raw"}, {"body", R"({"code":500,"message":"busy"})"}});
         }, true, "upyun upload failed: code= 500"},
                // Qt sends a request again once when a kept-alive connection closes under it.
        {"dropped connection", [this](CloudConfig&, int64_t&) { sim.fault({{"path", "/upyun/*"}, {"drop", true}, {"times", 5}}); }, false,
         "upyun upload HTTP failed:"},
        {"nothing listening", [](CloudConfig& c, int64_t&) {
             c = withData(c, "uploadUrl", "http://127.0.0.1:" + std::to_string(cv_test::freeLoopbackPort()));
         }, false, "upyun upload HTTP failed:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CloudConfig cfg = sim.upyunConfig();
        int64_t secs = cv_cloud::CloudClock::serverSecs();
        c.setUp(cfg, secs);
        UpyunStorage st;
        ASSERT_TRUE(st.init(cfg));
        LogCapture cap;
        const cv_cloud::CloudUploadResult r = st.upload(file, q(kKey), secs, 5000);
        const std::string log = cap.take();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(s(r.error), "upyun上传失败");
        EXPECT_TRUE(r.url.isEmpty());
        EXPECT_EQ(r.reached, c.reached);
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_NE(log.find("[UpyunStorage] upload failed: upyun上传失败"), std::string::npos) << log;
        EXPECT_FALSE(cv_test::fileExists(sim.storedPath(kKey)));
        sim.control("POST", "/__sim/reset");
    }
}

TEST_F(UpyunE2E, BucketCheckWithTheOperatorAccount) {
    {
        LogCapture cap;
        EXPECT_TRUE(storage.bucketExists());
        EXPECT_NE(cap.take().find("[UpyunStorage] bucket verified: cv-sim-bucket"), std::string::npos);
    }
    const json e = sim.journal("?path=/upyun/cv-sim-bucket")[0];
    EXPECT_EQ(e["method"], "GET");
    for (const auto& change : {std::make_pair("operatorPassword", "wrong"), std::make_pair("serverName", "other-bucket")}) {
        SCOPED_TRACE(change.first);
        UpyunStorage st;
        ASSERT_TRUE(st.init(withData(sim.upyunConfig(), change.first, change.second)));
        LogCapture cap;
        EXPECT_FALSE(st.bucketExists());
        EXPECT_NE(cap.take().find("[UpyunStorage] bucket existence check failed: HTTP 4"), std::string::npos);
    }
}

TEST_F(UpyunE2E, PurgeFinishesAndDeletesItsToken) {
    sim.control("POST", "/__sim/upyun/purge", {{"urls", {{"http://cdn.test/b", 3}}}});
    LogCapture cap;
    const cv_cloud::CdnPurgeResult r = storage.purgeCdn({QStringLiteral("http://cdn.test/a"), QStringLiteral("http://cdn.test/b")}, 10000);
    const std::string log = cap.take();
    EXPECT_TRUE(r.ok) << s(r.error);
    EXPECT_TRUE(r.pending.isEmpty());
    EXPECT_NE(log.find("[UpyunStorage] all urls flushed"), std::string::npos);

    const std::vector<std::string> calls = purgeCalls();
    ASSERT_GE(calls.size(), 6u);
    EXPECT_EQ(calls[0], "POST /upyun/oauth/tokens");
    EXPECT_EQ(calls[1], "POST /upyun/purge");
    // Both tasks first; after the first finished only the second is asked for.
    EXPECT_EQ(calls[2], "GET /upyun/purge?task_ids=1,2");
    EXPECT_EQ(calls[3], "GET /upyun/purge?task_ids=2");
    EXPECT_EQ(calls[4], "GET /upyun/purge?task_ids=2");
    EXPECT_EQ(calls.back().substr(0, 37), "DELETE /upyun/oauth/tokens?name=tarn-");
    EXPECT_TRUE(sim.control("GET", "/__sim/upyun/purge")["tokens"].empty());

    // The token request: code and name from the console's clock, two hours of validity.
    const json req = json::parse(sim.journal("?path=/upyun/oauth/tokens")[0]["body"].get<std::string>());
    const std::string code = req["code"];
    EXPECT_TRUE(std::regex_match(code, std::regex(R"(tarnCode-\d{4}-\d{4}-\d{6})"))) << code;
    EXPECT_EQ(req["name"].get<std::string>(), "tarn-" + code.substr(code.size() - 11));
    EXPECT_NEAR(static_cast<double>(req["expired_at"].get<int64_t>()), static_cast<double>(std::time(nullptr) + 7200), 60);
    EXPECT_EQ(req["scope"], "cache");
    const json purge = json::parse(sim.journal("?path=/upyun/purge")[0]["body"].get<std::string>());
    EXPECT_EQ(purge["urls"], "http://cdn.test/a\nhttp://cdn.test/b");
    EXPECT_EQ(purge["bucket"], "cv-sim-bucket");
}

TEST_F(UpyunE2E, PurgeEndsAndAlwaysDeletesTheTokenOnceCreated) {
    struct Case {
        const char* what;
        std::function<void()> setUp;
        int64_t waitMs;
        bool ok;
        const char* error;
        int pending;
        const char* log;
        bool tokenCreated;
    };
    // The first /upyun/purge request (the purge itself) passes a delay-only fault; the progress
    // queries after it meet the failing one.
    auto failProgress = [this](int times) {
        sim.fault({{"path", "/upyun/purge"}, {"delayMs", 1}});
        sim.fault({{"path", "/upyun/purge"}, {"status", 500}, {"times", times}});
    };
    const std::vector<Case> cases = {
        {"wait time 0: no poll", [] {}, 0, false, "", 2, "[UpyunStorage] flush completed, pending: 2", true},
        {"time over with tasks open", [this] { sim.control("POST", "/__sim/upyun/purge", {{"pollsToFinish", 1000}}); }, 150,
         false, "", 2, "[UpyunStorage] flush completed, pending: 2", true},
        {"five failed queries in a row", [&] { failProgress(5); }, 10000, false, "刷新进度查询连续失败", 2,
         "[UpyunStorage] purgeProgress failed, attempt: 5", true},
        {"four failures then success", [&] { failProgress(4); }, 10000, true, "", 0,
         "[UpyunStorage] purgeProgress failed, attempt: 4", true},
        {"purge refused", [this] { sim.fault({{"path", "/upyun/purge"}, {"status", 403}}); }, 10000, false, "urls刷新失败", 0,
         "[UpyunStorage] purgeUrls, code: 1", true},
        {"token refused", [this] { sim.fault({{"path", "/upyun/oauth/tokens"}, {"status", 401}}); }, 10000, false,
         "创建token失败", 0, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim.control("POST", "/__sim/reset");
        c.setUp();
        LogCapture cap;
        const cv_cloud::CdnPurgeResult r = storage.purgeCdn({QStringLiteral("http://cdn.test/a"), QStringLiteral("http://cdn.test/b")}, c.waitMs);
        const std::string log = cap.take();
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(s(r.error), c.error);
        EXPECT_EQ(r.pending.size(), c.pending);
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        if (std::string(c.what) == "four failures then success")
            EXPECT_EQ(log.find("attempt: 5"), std::string::npos);
        const std::vector<std::string> calls = purgeCalls();
        const bool deleted = !calls.empty() && calls.back().rfind("DELETE /upyun/oauth/tokens?name=", 0) == 0;
        EXPECT_EQ(deleted, c.tokenCreated) << (calls.empty() ? "" : calls.back());
        EXPECT_TRUE(sim.control("GET", "/__sim/upyun/purge")["tokens"].empty());
        if (c.waitMs == 0)
            for (const std::string& call : calls) EXPECT_EQ(call.find("GET"), std::string::npos) << call;
    }
}

TEST_F(UpyunE2E, QueryValuesArePercentEncoded) {
    cv_cloud::UpyunApi api;
    api.baseUrl = q(sim.base() + "/upyun/");
    api.username = QStringLiteral("cvsimapi");
    api.password = QStringLiteral("Sim0Api8");
    api.scope = QStringLiteral("cache");
    ASSERT_EQ(s(api.createToken().value("code").toString()), "0");
    api.purgeProgress({QStringLiteral("1 2"), QStringLiteral("3&x=4"), QStringLiteral("5")});
    const std::string realName = s(api.tokenName);
    api.tokenName = QStringLiteral("tarn-0101&name=") + api.tokenName;
    EXPECT_EQ(s(api.deleteToken().value("code").toString()), "1");   // not that token's name
    const json entries = sim.journal();
    std::vector<std::string> queries;
    for (const json& e : entries) queries.push_back(e["query"]);
    ASSERT_EQ(queries.size(), 3u);
    EXPECT_EQ(queries[1], "task_ids=1%202,3%26x%3D4,5");
    EXPECT_EQ(queries[2], "name=tarn-0101%26name%3D" + realName);
    api.tokenName = q(realName);
    EXPECT_EQ(s(api.deleteToken().value("code").toString()), "0");   // an ordinary name goes as it is
    EXPECT_EQ(sim.journal().back()["query"], "name=" + realName);
}

// ---- the service -------------------------------------------------------------------------------

class ServiceE2E : public UpyunE2E {
protected:
    CloudConfig configWithResUrl(const std::string& tag) {
        return withData(sim.upyunConfig(), "resUrl", sim.base() + "/cdn/cv-sim-bucket#" + tag);
    }
    cv_cloud::CloudService service;
};

TEST_F(ServiceE2E, SecondRecordTakesEffectAndAnIncompleteOneIsRefused) {
    ASSERT_TRUE(service.initialize(configWithResUrl("first")));
    EXPECT_NE(s(service.upload(file, q(kKey), cv_cloud::CloudClock::serverSecs(), 5000).url).find("#first/"), std::string::npos);
    {
        LogCapture cap;
        ASSERT_TRUE(service.initialize(configWithResUrl("second")));
        EXPECT_NE(cap.take().find("[CloudService] re-initializing (same type 1 ), refreshing config"), std::string::npos);
    }
    EXPECT_NE(s(service.upload(file, q(kKey), cv_cloud::CloudClock::serverSecs(), 5000).url).find("#second/"), std::string::npos);
    EXPECT_FALSE(service.initialize(withData(sim.upyunConfig(), "apiPassword", "")));
    const cv_cloud::CloudUploadResult r = service.upload(file, q(kKey), cv_cloud::CloudClock::serverSecs(), 5000);
    EXPECT_TRUE(r.ok);
    EXPECT_NE(s(r.url).find("#second/"), std::string::npos);
}

TEST_F(ServiceE2E, AnUploadInFlightFinishesOnTheOldStorage) {
    ASSERT_TRUE(service.initialize(configWithResUrl("old")));
    const std::string heldKey = "/cv_mivo/held.enz";
    sim.fault({{"path", "/upyun/cv-sim-bucket/" + heldKey}, {"delayMs", 1500}});
    cv_cloud::CloudUploadResult held;
    std::thread uploader([&] { held = service.upload(file, q(heldKey), cv_cloud::CloudClock::serverSecs(), 10000); });
    // Wait until the simulator holds the request.
    for (int i = 0; i < 200 && sim.journal("?path=/upyun/cv-sim-bucket/" + cv_central_sim::formEncode(heldKey)).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(service.initialize(configWithResUrl("new")));
    uploader.join();
    EXPECT_TRUE(held.ok) << s(held.error);
    EXPECT_NE(s(held.url).find("#old/"), std::string::npos) << s(held.url);
    const cv_cloud::CloudUploadResult next = service.upload(file, q(kKey), cv_cloud::CloudClock::serverSecs(), 5000);
    EXPECT_NE(s(next.url).find("#new/"), std::string::npos) << s(next.url);
}

TEST_F(ServiceE2E, UploadsFromSeveralThreadsAtOnce) {
    ASSERT_TRUE(service.initialize(sim.upyunConfig()));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                const std::string key = "/cv_mivo/t" + std::to_string(t) + "/f" + std::to_string(i) + ".enz";
                if (service.upload(file, q(key), cv_cloud::CloudClock::serverSecs(), 10000).ok) ++ok;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 18);
    for (int t = 0; t < 6; ++t)
        EXPECT_TRUE(cv_test::fileExists(sim.storedPath("/cv_mivo/t" + std::to_string(t) + "/f2.enz")));
}

TEST(CloudClockSource, TheInstalledSourceIsRead) {
    EXPECT_NEAR(static_cast<double>(cv_cloud::CloudClock::serverSecs()), static_cast<double>(std::time(nullptr)), 2);
    cv_cloud::CloudClock::setSource([] { return int64_t(1741356309); });
    EXPECT_EQ(cv_cloud::CloudClock::serverSecs(), 1741356309);
    cv_cloud::CloudClock::setSource(nullptr);
    EXPECT_NEAR(static_cast<double>(cv_cloud::CloudClock::serverSecs()), static_cast<double>(std::time(nullptr)), 2);
}

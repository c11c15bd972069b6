// The two small JSON stores: the agent client configuration in the configuration folder and the
// per-service monitoring policy. Normalisation (applied, ignored, clamped), the size limits at
// their boundary, a broken file logged once per version, and concurrent saves leaving a whole
// file.
#include "console/service/agent_client_config_store.h"
#include "console/service/service_monitor_policy.h"

#include "tests/console/db/db_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <sys/time.h>

#include <thread>
#include <vector>

using cv_mivo::AgentClientConfigStore;
using cv_mivo::MonitorPolicy;
using cv_mivo::ServiceMonitorPolicy;

namespace {

using cv_test::obj;
using cv_test::compact;
using cv_test::countOf;

// Sets the file's modification time to `secs` (a new version of the file).
void touch(const QString& path, long secs) {
    const timeval times[2] = {{secs, 0}, {secs, 0}};
    ::utimes(QFile::encodeName(path).constData(), times);
}

class StoreTest : public ::testing::Test {
protected:
    StoreTest() : env_("LOCALAPPDATA", root_.path()) { cv_common::PathCfg::instance().init("corvelware", "cv_mivo"); }
    cv_test::TempDir root_{"cvstores"};
    cv_test::ScopedEnv env_;
};

} // namespace

TEST(AgentClientConfig, NormalisationKeepsTwoOptionsAndReportsTheRestInOrder) {
    QStringList applied, ignored;
    QJsonObject out = AgentClientConfigStore::normalize(
        obj(R"({"webpage":{"open_mode":"app","zoom":2},"service":{"shortcutKeyBlacklist":{"enabled":true,"keys":[]},)"
            R"("processBlacklist":{}},"x":1})"),
        &applied, &ignored);
    EXPECT_EQ(compact(out), R"({"service":{"shortcutKeyBlacklist":{"enabled":true}},"webpage":{"open_mode":"app"}})");
    EXPECT_EQ(applied, (QStringList{"webpage.open_mode", "service.shortcutKeyBlacklist.enabled"}));
    EXPECT_EQ(ignored, (QStringList{"webpage.zoom", "service.shortcutKeyBlacklist.keys", "service.processBlacklist", "x"}));

    const struct {
        const char* input;
        const char* output;
        QStringList ignored;
    } cases[] = {
        {R"({"webpage":{"open_mode":"Kiosk"}})", "{}", {"webpage.open_mode"}},
        {R"({"webpage":{"open_mode":"kiosk"}})", R"({"webpage":{"open_mode":"kiosk"}})", {}},
        {R"({"webpage":"app"})", "{}", {"webpage"}},
        {R"({"service":{"shortcutKeyBlacklist":{"enabled":"true","keys":1}}})", "{}",
         {"service.shortcutKeyBlacklist.enabled"}},
        {R"({"service":{"shortcutKeyBlacklist":true}})", "{}", {"service.shortcutKeyBlacklist"}},
        {R"({"service":[]})", "{}", {"service"}},
        {R"({})", "{}", {}},
    };
    for (const auto& c : cases) {
        ignored.clear();
        EXPECT_EQ(compact(AgentClientConfigStore::normalize(obj(c.input), nullptr, &ignored)), c.output) << c.input;
        EXPECT_EQ(ignored, c.ignored) << c.input;
    }
    EXPECT_TRUE(AgentClientConfigStore::isValidOpenMode("app"));
    EXPECT_FALSE(AgentClientConfigStore::isValidOpenMode("app "));
}

TEST_F(StoreTest, ClientConfigSavesNormalisedAndLoadsWithinTheSizeLimit) {
    cv_mivo::AgentClientConfigDoc doc = AgentClientConfigStore::load();
    EXPECT_FALSE(doc.exists);
    EXPECT_FALSE(doc.readError);
    EXPECT_TRUE(doc.config.isEmpty());
    EXPECT_EQ(doc.updatedAt, 0);

    const AgentClientConfigStore::SaveResult saved =
        AgentClientConfigStore::save(obj(R"({"webpage":{"open_mode":"kiosk"},"y":1})"), "T2026001");
    ASSERT_TRUE(saved.ok) << saved.error.toStdString();
    EXPECT_GT(saved.updatedAt, 0);
    EXPECT_EQ(saved.ignored, QStringList{"y"});
    const std::string file = cv_test::readFile(AgentClientConfigStore::filePath().toStdString());
    EXPECT_EQ(file, R"({"config":{"webpage":{"open_mode":"kiosk"}},"updatedAt":)" + std::to_string(saved.updatedAt) +
                        R"(,"updatedBy":"T2026001"})");
    doc = AgentClientConfigStore::load();
    EXPECT_TRUE(doc.exists);
    EXPECT_EQ(doc.updatedAt, saved.updatedAt);
    EXPECT_EQ(compact(doc.config), R"({"webpage":{"open_mode":"kiosk"}})");

    // A save whose options were all ignored replaces the earlier options.
    ASSERT_TRUE(AgentClientConfigStore::save(obj(R"({"webpage":{"open_mode":"tab"}})"), "T2").ok);
    EXPECT_TRUE(AgentClientConfigStore::load().config.isEmpty());

    // Hand-edited options are normalised on reading; a numeric text updatedAt is read.
    const QString path = AgentClientConfigStore::filePath();
    ASSERT_TRUE(cv_test::writeFile(path.toStdString(),
                                   R"({"updatedAt":"77","config":{"webpage":{"open_mode":"app","x":1},"z":2}})"));
    doc = AgentClientConfigStore::load();
    EXPECT_EQ(doc.updatedAt, 77);
    EXPECT_EQ(compact(doc.config), R"({"webpage":{"open_mode":"app"}})");

    // 16384 bytes are read, 16385 are not.
    auto padded = [](size_t size) {
        std::string body = R"({"config":{"webpage":{"open_mode":"app"}},"pad":")";
        body += std::string(size - body.size() - 2, 'p');
        return body + "\"}";
    };
    ASSERT_TRUE(cv_test::writeFile(path.toStdString(), padded(16384)));
    doc = AgentClientConfigStore::load();
    EXPECT_TRUE(doc.exists);
    EXPECT_FALSE(doc.readError);
    EXPECT_EQ(compact(doc.config), R"({"webpage":{"open_mode":"app"}})");
    ASSERT_TRUE(cv_test::writeFile(path.toStdString(), padded(16385)));
    doc = AgentClientConfigStore::load();
    EXPECT_FALSE(doc.exists);
    EXPECT_TRUE(doc.readError);
    EXPECT_EQ(doc.error.toStdString(), "agent_client_config.json too large");
    EXPECT_TRUE(doc.config.isEmpty());
}

TEST_F(StoreTest, ABrokenClientConfigIsLoggedOncePerVersion) {
    const QString path = AgentClientConfigStore::filePath();
    QDir().mkpath(QFileInfo(path).absolutePath());
    ASSERT_TRUE(cv_test::writeFile(path.toStdString(), "{broken"));
    touch(path, 1700000000);
    cv_test::LogCapture log;
    for (int i = 0; i < 1000; ++i) {
        const cv_mivo::AgentClientConfigDoc doc = AgentClientConfigStore::load();
        ASSERT_TRUE(doc.readError);
        ASSERT_FALSE(doc.error.isEmpty());
    }
    touch(path, 1700000001);
    AgentClientConfigStore::load();
    AgentClientConfigStore::load();
    EXPECT_EQ(countOf(log.take(), "client config invalid JSON: "), 2);
    EXPECT_EQ(cv_mivo::fileVersionKey(path), path + ":1700000001000");
}

TEST_F(StoreTest, ConcurrentClientConfigSavesLeaveAWholeFile) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i] {
            for (int k = 0; k < 20; ++k)
                AgentClientConfigStore::save(obj(i % 2 ? R"({"webpage":{"open_mode":"app"}})"
                                                       : R"({"webpage":{"open_mode":"kiosk"}})"),
                                             QStringLiteral("T%1").arg(i));
        });
    for (std::thread& t : threads)
        t.join();
    const cv_mivo::AgentClientConfigDoc doc = AgentClientConfigStore::load();
    EXPECT_TRUE(doc.exists);
    EXPECT_FALSE(doc.readError);
    EXPECT_EQ(doc.config.value("webpage").toObject().size(), 1);
    EXPECT_EQ(QDir(QFileInfo(AgentClientConfigStore::filePath()).absolutePath()).entryList(QDir::Files).size(), 1);
}

TEST(MonitorPolicyJson, DefaultsAndTheFileForm) {
    const MonitorPolicy p;
    EXPECT_EQ(compact(ServiceMonitorPolicy::toJson(p)),
              R"({"enabled":false,"record":{"bitrateKbps":250,"budgetMb":30,"cqLevel":44,"enabled":false,"fps":1,)"
              R"("keyframeSec":60,"maxMinutes":15,"scaleWidth":1280},"screenshot":{"enabled":false,"format":"jpeg",)"
              R"("intervalSecs":60,"quality":85},"shortcuts":{"enabled":false,"list":[]}})");
    bool structural = true;
    const MonitorPolicy back = ServiceMonitorPolicy::fromJson(ServiceMonitorPolicy::toJson(p), nullptr, nullptr, &structural);
    EXPECT_FALSE(structural);
    EXPECT_EQ(ServiceMonitorPolicy::toJson(back), ServiceMonitorPolicy::toJson(p));
    EXPECT_TRUE(back.clamped.isEmpty() && back.ignored.isEmpty());
}

TEST(MonitorPolicyJson, NormalisationAppliesIgnoresAndClamps) {
    const struct {
        const char* input;
        const char* field;   // the JSON path read back from toJson
        QJsonValue value;
        QStringList clamped;
        QStringList ignored;
    } cases[] = {
        {R"({"screenshot":{"intervalSecs":5}})", "screenshot.intervalSecs", 10, {"screenshot.intervalSecs"}, {}},
        {R"({"screenshot":{"intervalSecs":" 120 "}})", "screenshot.intervalSecs", 120, {}, {}},
        {R"({"screenshot":{"intervalSecs":"2m"}})", "screenshot.intervalSecs", 60, {}, {"screenshot.intervalSecs"}},
        {R"({"screenshot":{"intervalSecs":true}})", "screenshot.intervalSecs", 60, {}, {"screenshot.intervalSecs"}},
        {R"({"screenshot":{"intervalSecs":1e12}})", "screenshot.intervalSecs", 3600, {"screenshot.intervalSecs"}, {}},
        {R"({"screenshot":{"intervalSecs":-1e12}})", "screenshot.intervalSecs", 10, {"screenshot.intervalSecs"}, {}},
        {R"({"screenshot":{"intervalSecs":"99999999999999999999999"}})", "screenshot.intervalSecs", 3600,
         {"screenshot.intervalSecs"}, {}},
        {R"({"record":{"fps":2.9}})", "record.fps", 2, {}, {}},
        {R"({"record":{"budgetMb":500}})", "record.budgetMb", 200, {"record.budgetMb"}, {}},
        {R"({"screenshot":{"format":"JPG"}})", "screenshot.format", "jpeg", {}, {}},
        {R"({"screenshot":{"format":" WebP "}})", "screenshot.format", "webp", {}, {}},
        {R"({"screenshot":{"format":"gif"}})", "screenshot.format", "jpeg", {"screenshot.format"}, {}},
        {R"({"screenshot":{"format":7}})", "screenshot.format", "jpeg", {}, {"screenshot.format"}},
        {R"({"enabled":"Yes"})", "enabled", true, {}, {}},
        {R"({"enabled":null})", "enabled", false, {}, {"enabled"}},
        {R"({"enabled":1.5})", "enabled", false, {}, {}},
        {R"({"enabled":2})", "enabled", true, {}, {}},
        {R"({"enabled":false,"screenshot":{"enabled":true},"record":{"enabled":"on"},"shortcuts":{"enabled":true}})",
         "shortcuts.enabled", true, {}, {"screenshot.enabled:normalized", "record.enabled:normalized"}},
        {R"({"record":{"cpuUsed":4,"zz":1},"extra":0})", "record.fps", 1, {}, {"extra", "record.cpuUsed", "record.zz"}},
        {R"({"shortcuts":{"list":"Alt+Tab"}})", "shortcuts.list", QJsonArray(), {}, {"shortcuts.list"}},
        {R"({"shortcuts":{"list":[" Alt+Tab ","",1,2,"Win"]}})", "shortcuts.list", QJsonArray{"Alt+Tab", "Win"}, {},
         {"shortcuts.list[]"}},
    };
    for (const auto& c : cases) {
        QStringList clamped, ignored;
        bool structural = true;
        const MonitorPolicy p = ServiceMonitorPolicy::fromJson(obj(c.input), &clamped, &ignored, &structural);
        const QJsonObject json = ServiceMonitorPolicy::toJson(p);
        const QStringList path = QString::fromLatin1(c.field).split('.');
        const QJsonValue got = path.size() == 1 ? json.value(path[0]) : json.value(path[0]).toObject().value(path[1]);
        EXPECT_EQ(got, c.value) << c.input;
        EXPECT_EQ(clamped, c.clamped) << c.input;
        EXPECT_EQ(ignored, c.ignored) << c.input;
        EXPECT_EQ(p.clamped, clamped);
        EXPECT_EQ(p.ignored, ignored);
        EXPECT_FALSE(structural) << c.input;
    }
}

TEST(MonitorPolicyJson, StructuralErrorsListLimitsAndTheDeprecationNotice) {
    bool structural = false;
    MonitorPolicy p = ServiceMonitorPolicy::fromJson(obj(R"({"screenshot":1,"record":null,"shortcuts":[]})"), nullptr,
                                                     nullptr, &structural);
    EXPECT_TRUE(structural);
    EXPECT_EQ(p.intervalSecs, 60);
    EXPECT_EQ(p.format.toStdString(), "jpeg");

    QJsonArray list;
    for (int i = 0; i < 150; ++i)
        list.append(QStringLiteral("K%1").arg(i));
    QStringList clamped;
    p = ServiceMonitorPolicy::fromJson(QJsonObject{{"shortcuts", QJsonObject{{"list", list}}}}, &clamped, nullptr, nullptr);
    EXPECT_EQ(p.shortcutList.size(), 100);
    EXPECT_EQ(p.shortcutList.last().toStdString(), "K99");
    EXPECT_EQ(clamped, QStringList{"shortcuts.list"});

    cv_test::LogCapture log;
    ServiceMonitorPolicy::fromJson(obj(R"({"record":{"cpuUsed":1}})"), nullptr, nullptr, nullptr);
    ServiceMonitorPolicy::fromJson(obj(R"({"record":{"tuneContent":1}})"), nullptr, nullptr, nullptr);
    EXPECT_EQ(countOf(log.take(), "ServiceMonitorPolicy: deprecated keys ignored"), 1);
}

TEST(MonitorPolicyStore, LoadAndSaveOnAServiceFolder) {
    dbtest::ServiceDb svc;
    ASSERT_TRUE(svc.ok()) << svc.error();
    const QString user = svc.userCode();
    const QString service = svc.serviceId();

    ServiceMonitorPolicy::LoadResult r = ServiceMonitorPolicy::loadDetailed(user, service);
    EXPECT_FALSE(r.exists);
    EXPECT_FALSE(r.readError);
    EXPECT_EQ(ServiceMonitorPolicy::toJson(r.policy), ServiceMonitorPolicy::toJson(MonitorPolicy()));

    MonitorPolicy p = ServiceMonitorPolicy::fromJson(
        obj(R"({"enabled":true,"screenshot":{"enabled":true,"intervalSecs":30},"shortcuts":{"list":["Alt+F4"]}})"),
        nullptr, nullptr, nullptr);
    QString error;
    ASSERT_TRUE(ServiceMonitorPolicy::save(p, user, service, &error)) << error.toStdString();
    const QString path = ServiceMonitorPolicy::policyPath(user, service);
    EXPECT_EQ(path, svc.serviceDir() + "/monitor/monitor.json");
    EXPECT_EQ(cv_test::readFile(path.toStdString()), compact(ServiceMonitorPolicy::toJson(p)));
    r = ServiceMonitorPolicy::loadDetailed(user, service);
    EXPECT_TRUE(r.exists);
    EXPECT_FALSE(r.readError);
    EXPECT_EQ(ServiceMonitorPolicy::toJson(r.policy), ServiceMonitorPolicy::toJson(p));

    EXPECT_FALSE(ServiceMonitorPolicy::save(p, user, "77777777", &error));
    EXPECT_EQ(error.toStdString(), "service not found");
    EXPECT_FALSE(ServiceMonitorPolicy::save(p, user, "bad id", &error));
    EXPECT_EQ(error.toStdString(), "invalid userCode/serviceId");
    r = ServiceMonitorPolicy::loadDetailed(user, "bad id");
    EXPECT_TRUE(r.readError);
    EXPECT_EQ(r.error.toStdString(), "invalid userCode/serviceId");

    // 65536 bytes are read, 65537 are not; the error line comes once until the file changes.
    auto padded = [](size_t size) {
        std::string body = R"({"enabled":true,"pad":")";
        body += std::string(size - body.size() - 2, 'p');
        return body + "\"}";
    };
    ASSERT_TRUE(cv_test::writeFile(path.toStdString(), padded(65536)));
    r = ServiceMonitorPolicy::loadDetailed(user, service);
    EXPECT_FALSE(r.readError);
    EXPECT_TRUE(r.policy.enabled);
    EXPECT_EQ(r.policy.ignored, QStringList{"pad"});
    ASSERT_TRUE(cv_test::writeFile(path.toStdString(), padded(65537)));
    touch(path, 1700000000);
    cv_test::LogCapture log;
    for (int i = 0; i < 3; ++i) {
        r = ServiceMonitorPolicy::loadDetailed(user, service);
        EXPECT_TRUE(r.readError);
        EXPECT_EQ(r.error.toStdString(), "policy file too large: 65537 bytes");
        EXPECT_FALSE(r.policy.enabled) << "a broken file leaves monitoring off";
    }
    touch(path, 1700000005);
    ServiceMonitorPolicy::loadDetailed(user, service);
    ASSERT_TRUE(cv_test::writeFile(path.toStdString(), "[1]"));
    r = ServiceMonitorPolicy::loadDetailed(user, service);
    EXPECT_TRUE(r.error.startsWith("invalid json: "));
    EXPECT_EQ(countOf(log.take(), "ServiceMonitorPolicy::loadDetailed: file too large, path="), 2);

    // Concurrent saves leave one whole file.
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] {
            MonitorPolicy q;
            q.quality = 10 + i;
            for (int k = 0; k < 15; ++k)
                ServiceMonitorPolicy::save(q, user, service, nullptr);
        });
    for (std::thread& t : threads)
        t.join();
    r = ServiceMonitorPolicy::loadDetailed(user, service);
    EXPECT_FALSE(r.readError) << r.error.toStdString();
    EXPECT_GE(r.policy.quality, 10);
    EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files).size(), 1);
}

// The monitoring policy, the agents' client configuration and the family routes over the
// console's HTTP server: read and save round trips, where the credentials may come from, and
// every refusal.
#include "console/app/config/mivo_path_cfg.h"
#include "console/controller/reply_writers.h"
#include "console/service/agent_client_config_store.h"
#include "console/service/service_lifecycle.h"
#include "console/service/service_monitor_policy.h"
#include "console/service/service_runtime.h"

#include "tests/console/controller/controller_test_support.h"
#include "tests/support/qt_test_helpers.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QUrl>

namespace {

using ctltest::json;
using ctltest::str;

using cv_test::dataOf;

QStringList texts(const QJsonValue& v) {
    QStringList out;
    for (const QJsonValue& e : v.toArray()) out << e.toString();
    return out;
}

class PolicyConfigTest : public ctltest::ApiServerTest {
protected:
    void TearDown() override {
        QFile::remove(cv_mivo::AgentClientConfigStore::filePath());
        ctltest::ApiServerTest::TearDown();
    }

    std::string credentials() const {
        return "userCode=" + svc.userCode().toStdString() + "&token=" + teacherToken;
    }
    QJsonObject expectOk(const QJsonObject& reply) {
        EXPECT_EQ(str(reply, "code"), "0") << json(reply);
        return dataOf(reply);
    }
    void expectKey(const QJsonObject& reply, const char* key) {
        EXPECT_EQ(str(reply, "code"), "1") << json(reply);
        EXPECT_EQ(str(reply, "msgKey"), key) << json(reply);
    }
    QJsonObject savePolicy(const QJsonObject& policy, const QString& serviceId) {
        return post("/api/mivo/teacher/monitor/policy",
                    teacherBody({{"serviceId", serviceId}, {"policy", policy}}));
    }
    std::string familyLogin(const char* userCode) {
        cv_mivo::UserRecord record;
        EXPECT_TRUE(auth().login(QString::fromLatin1(userCode), QStringLiteral("family"), QStringLiteral("web-f"), &record));
        return record.token.toStdString();
    }
};

TEST_F(PolicyConfigTest, PolicyReadsDefaultsThenSavesNormalisedAndReadsItBack) {
    const std::string read = "/api/mivo/teacher/monitor/policy?" + credentials() + "&serviceId=" +
                             svc.serviceId().toStdString();
    QJsonObject d = expectOk(get(read));
    EXPECT_FALSE(d.value("exists").toBool());
    EXPECT_FALSE(d.value("readError").toBool());
    EXPECT_EQ(d.value("policy").toObject(), cv_mivo::ServiceMonitorPolicy::toJson(cv_mivo::MonitorPolicy()));

    const QJsonObject policy{
        {"enabled", true},
        {"screenshot", QJsonObject{{"enabled", true}, {"intervalSecs", 1}, {"quality", 70}}},
        {"shortcuts", QJsonObject{{"enabled", true}, {"list", QJsonArray{"Alt+Tab", "Ctrl+Esc"}}}},
        {"colour", "red"},
    };
    d = expectOk(savePolicy(policy, svc.serviceId()));
    EXPECT_EQ(texts(d.value("clamped")), QStringList{"screenshot.intervalSecs"});
    EXPECT_EQ(texts(d.value("ignored")), QStringList{"colour"});
    const QJsonObject saved = d.value("policy").toObject();
    EXPECT_EQ(saved.value("screenshot").toObject().value("intervalSecs").toInt(), 10);
    EXPECT_EQ(saved.value("screenshot").toObject().value("quality").toInt(), 70);

    d = expectOk(get(read));
    EXPECT_TRUE(d.value("exists").toBool());
    EXPECT_FALSE(d.value("readError").toBool());
    EXPECT_EQ(d.value("policy").toObject(), saved);

    // A file that cannot be used is reported, never refused.
    QFile file(cv_mivo::ServiceMonitorPolicy::policyPath(svc.userCode(), svc.serviceId()));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("{not json");
    file.close();
    d = expectOk(get(read));
    EXPECT_TRUE(d.value("exists").toBool());
    EXPECT_TRUE(d.value("readError").toBool());
}

TEST_F(PolicyConfigTest, PolicyCredentialsAndServiceIdMayComeFromTheQueryOrForm) {
    const std::string service = "serviceId=" + svc.serviceId().toStdString();
    // Everything in the query string of a POST, the policy in the body.
    auto r = client->Post(("/api/mivo/teacher/monitor/policy?" + credentials() + "&" + service).c_str(),
                          json(QJsonObject{{"policy", QJsonObject{{"enabled", true}}}}), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(str(ctltest::bodyOf(r->body), "code"), "0") << r->body;
    // Form fields; a form carries no policy object.
    r = client->Post("/api/mivo/teacher/monitor/policy", credentials() + "&" + service,
                     "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    expectKey(ctltest::bodyOf(r->body), "mivo.teacher.monitor.invalidPolicy");
    // The body's own value wins over the query's.
    r = client->Get(("/api/mivo/teacher/monitor/policy?" + credentials() + "&serviceId=bad%20id").c_str());
    ASSERT_TRUE(r);
    expectKey(ctltest::bodyOf(r->body), "mivo.teacher.invalidServiceId");
}

TEST_F(PolicyConfigTest, PolicyRefusals) {
    const QJsonObject valid{{"enabled", true}};
    struct Case {
        const char* title;
        std::string query;   // after the credentials
        QJsonValue serviceId;
        const char* key;
    };
    const Case cases[] = {
        {"no serviceId", "", QJsonValue(), "mivo.teacher.serviceIdRequired"},
        {"blank serviceId", "&serviceId=%20%20", "  ", "mivo.teacher.serviceIdRequired"},
        {"invalid serviceId", "&serviceId=a%2Fb", "a/b", "mivo.teacher.invalidServiceId"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        expectKey(get("/api/mivo/teacher/monitor/policy?" + credentials() + c.query), c.key);
        QJsonObject body = teacherBody({{"policy", valid}});
        if (!c.serviceId.isUndefined() && !c.serviceId.isNull()) body.insert("serviceId", c.serviceId);
        expectKey(post("/api/mivo/teacher/monitor/policy", body), c.key);
    }
    expectKey(get("/api/mivo/teacher/monitor/policy?serviceId=" + svc.serviceId().toStdString()),
              "mivo.auth.userCodeAndTokenRequired");

    expectKey(savePolicy(valid, "26129999"), "mivo.common.serviceNotFound");   // no folder of this teacher
    expectKey(savePolicy(QJsonObject{{"screenshot", "on"}}, svc.serviceId()), "mivo.teacher.monitor.invalidPolicy");
    expectKey(post("/api/mivo/teacher/monitor/policy", teacherBody({{"serviceId", svc.serviceId()}, {"policy", "x"}})),
              "mivo.teacher.monitor.invalidPolicy");
    expectKey(post("/api/mivo/teacher/monitor/policy",
                   teacherBody({{"serviceId", svc.serviceId()}, {"policy", QJsonArray{1}}})),
              "mivo.teacher.monitor.invalidPolicy");

    // A policy folder that is a file: the write fails.
    const QString dir = cv_mivo::MivoPathCfg::instance().serviceDir(svc.userCode(), svc.serviceId()) + "/monitor";
    QFile blocker(dir);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    expectKey(savePolicy(valid, svc.serviceId()), "mivo.teacher.monitor.saveFailed");
    QFile::remove(dir);

    ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(svc.serviceId(), cv_mivo::ServiceState::Finished));
    expectKey(savePolicy(valid, svc.serviceId()), "mivo.service.alreadyFinished");
    // Reading stays possible.
    EXPECT_EQ(str(get("/api/mivo/teacher/monitor/policy?" + credentials() + "&serviceId=" + svc.serviceId().toStdString()),
                  "code"),
              "0");
}

TEST_F(PolicyConfigTest, ClientConfigRoundTripAndTheAgentsReadWithoutLogin) {
    QJsonObject d = expectOk(get("/api/agent/config"));
    EXPECT_FALSE(d.value("exists").toBool());
    EXPECT_FALSE(d.value("readError").toBool());
    EXPECT_EQ(d.value("updatedAt").toDouble(), 0);
    EXPECT_EQ(d.value("config").toObject(), QJsonObject());

    const QJsonObject config{
        {"webpage", QJsonObject{{"open_mode", "kiosk"}, {"zoom", 2}}},
        {"service", QJsonObject{{"shortcutKeyBlacklist", QJsonObject{{"enabled", false}}}}},
        {"extra", true},
    };
    // Credentials from a form-encoded query, the configuration in the body.
    auto r = client->Post(("/api/mivo/teacher/client/config?" + credentials()).c_str(),
                          json(QJsonObject{{"config", config}}), "application/json");
    ASSERT_TRUE(r);
    d = expectOk(ctltest::bodyOf(r->body));
    EXPECT_TRUE(d.value("exists").toBool());
    EXPECT_FALSE(d.value("readError").toBool());
    EXPECT_GT(d.value("updatedAt").toDouble(), 0);
    EXPECT_EQ(texts(d.value("applied")), (QStringList{"webpage.open_mode", "service.shortcutKeyBlacklist.enabled"}));
    EXPECT_TRUE(texts(d.value("ignored")).contains("webpage.zoom"));
    EXPECT_TRUE(texts(d.value("ignored")).contains("extra"));
    const QJsonObject stored = d.value("config").toObject();
    EXPECT_EQ(stored.value("webpage").toObject().value("open_mode").toString(), "kiosk");

    for (const std::string& target : {std::string("/api/agent/config"), "/api/mivo/teacher/client/config?" + credentials()}) {
        SCOPED_TRACE(target);
        d = expectOk(get(target));
        EXPECT_TRUE(d.value("exists").toBool());
        EXPECT_EQ(d.value("config").toObject(), stored);
        EXPECT_EQ(d.value("updatedAt").toDouble(), expectOk(get("/api/agent/config")).value("updatedAt").toDouble());
    }

    // An unusable file is reported to both readers.
    QFile file(cv_mivo::AgentClientConfigStore::filePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("[]");
    file.close();
    for (const std::string& target : {std::string("/api/agent/config"), "/api/mivo/teacher/client/config?" + credentials()}) {
        d = expectOk(get(target));
        EXPECT_TRUE(d.value("readError").toBool()) << target;
        EXPECT_EQ(d.value("config").toObject(), QJsonObject());
    }
}

TEST_F(PolicyConfigTest, ClientConfigRefusals) {
    expectKey(post("/api/mivo/teacher/client/config", teacherBody({{"config", QJsonArray{1, 2}}})),
              "mivo.clientcfg.paramInvalid");
    expectKey(post("/api/mivo/teacher/client/config", teacherBody()), "mivo.clientcfg.paramInvalid");
    expectKey(post("/api/mivo/teacher/client/config", QJsonObject{{"config", QJsonObject()}}),
              "mivo.auth.userCodeAndTokenRequired");
    expectKey(get("/api/mivo/teacher/client/config"), "mivo.auth.userCodeAndTokenRequired");
    // The configuration's file name taken by a folder: the save fails.
    ASSERT_TRUE(QDir().mkpath(cv_mivo::AgentClientConfigStore::filePath()));
    expectKey(post("/api/mivo/teacher/client/config", teacherBody({{"config", QJsonObject()}})),
              "mivo.clientcfg.saveFailed");
    QDir().rmdir(cv_mivo::AgentClientConfigStore::filePath());
}

TEST_F(PolicyConfigTest, FamilySeesTheRunningServiceOrNone) {
    const std::string family = familyLogin("F2026001");
    const httplib::Headers headers{{"Authorization", "Bearer " + family}};
    const QJsonObject body{{"userCode", "F2026001"}};
    QJsonObject d = expectOk(post("/api/mivo/family/papers", body, headers));
    const QJsonArray papers = d.value("papers").toArray();
    ASSERT_EQ(papers.size(), 1);
    const QJsonObject paper = papers.first().toObject();
    EXPECT_EQ(paper.value("serviceId").toString(), svc.serviceId());
    EXPECT_EQ(paper.value("name").toString(), cv_mivo::ServiceRuntime::instance().serviceInfo().name);
    EXPECT_EQ(paper.value("state").toString(), "running");
    for (const char* route : {"/api/mivo/family/start", "/api/mivo/family/submit"}) {
        SCOPED_TRACE(route);
        EXPECT_EQ(expectOk(post(route, QJsonObject{{"userCode", "F2026001"}, {"anything", QJsonArray{1}}}, headers)),
                  QJsonObject());
        expectKey(post(route, QJsonObject{{"userCode", "F2026001"}, {"token", QString::fromStdString(family)}}),
                  "mivo.auth.missingToken");
        expectKey(post(route, QJsonObject{{"userCode", svc.userCode()}}, {{"Authorization", teacherToken}}),
                  "mivo.auth.forbiddenUserType");
    }

    cv_mivo::ServiceRuntime::instance().clear();
    d = expectOk(post("/api/mivo/family/papers", body, headers));
    EXPECT_TRUE(d.value("papers").isArray());
    EXPECT_TRUE(d.value("papers").toArray().isEmpty());
}

} // namespace

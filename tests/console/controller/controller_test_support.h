// Shared set-up of the controller tests: the application object, the console's message texts,
// reply bodies as JSON, and a console HTTP server (the real start-up steps `controllers` and
// `httpServer`) on a free loopback port over the demo exam service as the logged-in teacher's
// running service.
#pragma once

#include "console/app/config/mivo_config.h"
#include "console/app/http_setup.h"
#include "console/app/mivo_message_texts.h"
#include "console/app/startup_steps_late.h"
#include "console/db/student_state_dao.h"
#include "console/httpsvr/http_response.h"
#include "console/httpsvr/http_server.h"
#include "console/service/auth_service.h"
#include "console/service/service_lifecycle.h"
#include "console/service/service_runtime.h"
#include "console/scoring/scoring_engine.h"
#include "op/session/capability.h"

#include "tests/console/app/app_test_support.h"
#include "tests/console/db/db_test_support.h"
#include "tests/support/agent_signing.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>
#include <string>

namespace ctltest {

inline void ensureTexts() {
    static const bool once = [] {
        cv_httpsvr::registerHttpMessageTexts();
        cv_mivo::registerMivoMessageTexts();
        return true;
    }();
    (void)once;
}

using cv_test::bodyOf;
inline std::string str(const QJsonObject& o, const char* key) { return o.value(QLatin1String(key)).toString().toStdString(); }

inline std::string json(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

constexpr const char* kStudent = "S2026001";
// The fixture student's code as the routes take it.
inline const QString kStudentCode = QString::fromLatin1(kStudent);
constexpr const char* kStudentToken = "student-token-0001";

// The console's HTTP server over the demo service (teacher T2026001, service 26121501) as the
// running service of the logged-in teacher; student S2026001 logged in with kStudentToken.
class ApiServerTest : public ::testing::Test {
protected:
    explicit ApiServerTest(dbtest::ServiceDbSpec fixture = dbtest::ServiceDbSpec::demo()) : svc(std::move(fixture)) {}

    void SetUp() override {
        cv_app_test::ensureApp();
        ensureTexts();
        ASSERT_TRUE(svc.ok()) << svc.error();
        port = cv_test::freeLoopbackPort();
        const std::string ini = "[httpserver]\nport=" + std::to_string(port) +
                                "\nbind_address=127.0.0.1\n[center]\nserver_addr=http://127.0.0.1:9/\n";
        ASSERT_TRUE(cv_test::writeFile(svc.root() + "/corvelware/cv_mivo/cv_cfg/cv_mivo.ini", ini));
        ASSERT_TRUE(config.initPhase1(QStringLiteral("cv_mivo"), 29292));
        ASSERT_TRUE(config.loadAppConfig());

        auth().setTimeSource({});
        auth().clearAllSessions();
        ASSERT_TRUE(cv_mivo::ServiceLifecycle::resetNode(QString(), cv_mivo::ServiceState::Finished));
        ASSERT_TRUE(svc.writeSession("running", QDateTime::currentSecsSinceEpoch()));
        cv_mivo::UserRecord record;
        ASSERT_TRUE(auth().login(svc.userCode(), QStringLiteral("teacher"), QStringLiteral("web-session-1"), &record));
        teacherToken = record.token.toStdString();
        cv_mivo::ServiceRuntime::instance().refresh(svc.userCode());
        ASSERT_EQ(cv_mivo::ServiceRuntime::instance().serviceId(), svc.serviceId());
        ASSERT_TRUE(cv_mivo::StudentStateDao(svc.userCode(), svc.serviceId())
                        .setToken(QString::fromLatin1(kStudent), QString::fromLatin1(kStudentToken)));

        ASSERT_EQ(cv_mivo::controllers(controllers).code, 0);
        ASSERT_EQ(cv_mivo::httpServer(server, controllers, agentRelease, config, capability).code, 0);
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
    }

    void TearDown() override {
        client.reset();
        server.reset();
        capability.reset();
        controllers.reset();
        cv_mivo::ServiceRuntime::instance().clear();
        cv_mivo::ServiceLifecycle::resetNode(QString(), cv_mivo::ServiceState::Finished);
        auth().clearAllSessions();
        auth().setTimeSource({});
    }

    static cv_mivo::AuthService& auth() { return cv_mivo::AuthService::instance(); }

    // The teacher's credentials as a JSON body, with more members.
    QJsonObject teacherBody(QJsonObject more = QJsonObject()) const {
        more.insert(QStringLiteral("userCode"), svc.userCode());
        more.insert(QStringLiteral("token"), QString::fromStdString(teacherToken));
        return more;
    }
    QJsonObject studentBody(const QString& token = QString::fromLatin1(kStudentToken)) const {
        return QJsonObject{{QStringLiteral("serviceId"), svc.serviceId()},
                           {QStringLiteral("studentCode"), QString::fromLatin1(kStudent)},
                           {QStringLiteral("token"), token}};
    }

    // The handlers that read the console's own settings read the process-wide configuration:
    // loaded from this test's file.
    void loadProcessConfig() {
        ASSERT_TRUE(cv_mivo::MivoConfig::instance().initPhase1(QStringLiteral("cv_mivo"), 29292));
        ASSERT_TRUE(cv_mivo::MivoConfig::instance().loadAppConfig());
        ASSERT_EQ(cv_mivo::MivoConfig::instance().port(), port);
    }
    // A student route with the student's credentials and `more` in its body.
    QJsonObject student(const std::string& route, QJsonObject more = QJsonObject(), const httplib::Headers& h = {},
                        const QString& token = QString::fromLatin1(kStudentToken)) {
        QJsonObject body = studentBody(token);
        for (auto it = more.begin(); it != more.end(); ++it) body.insert(it.key(), it.value());
        return post("/api/mivo/student/" + route, body, h);
    }

    // POST with a JSON body; the reply must be there and HTTP 200.
    QJsonObject post(const std::string& path, const QJsonObject& body, const httplib::Headers& headers = {}) {
        auto r = client->Post(path.c_str(), headers, json(body), "application/json");
        EXPECT_TRUE(r) << path;
        if (!r) return QJsonObject();
        EXPECT_EQ(r->status, 200) << path;
        return bodyOf(r->body);
    }
    // The strategies the console's start-up registers (the fixture's own grading takes the generic
    // strategy for every type).
    static void registerScoringDefaults() {
        cv_question::scoring::ScoringEngine::registerDefaults(cv_question::scoring::ScoringEngine::registry());
    }
    // POST as the student agent sends it: signed for the body's token.
    QJsonObject postAsAgent(const std::string& path, const QJsonObject& body, httplib::Headers headers = {}) {
        const std::string text = json(body);
        for (const auto& h :
             cv_test::agentSignature("POST", path, text, body.value(QStringLiteral("token")).toString().toStdString()))
            headers.insert(h);
        auto r = client->Post(path.c_str(), headers, text, "application/json");
        EXPECT_TRUE(r) << path;
        if (!r) return QJsonObject();
        EXPECT_EQ(r->status, 200) << path;
        return bodyOf(r->body);
    }
    QJsonObject get(const std::string& target) {
        auto r = client->Get(target.c_str());
        EXPECT_TRUE(r) << target;
        if (!r) return QJsonObject();
        EXPECT_EQ(r->status, 200) << target;
        return bodyOf(r->body);
    }

    dbtest::ServiceDb svc;
    int port = 0;
    std::string teacherToken;
    cv_mivo::MivoConfig config;
    cv_mivo::ControllerHolders controllers;
    cv_agent_release::AgentReleaseConfig agentRelease;
    std::shared_ptr<cv_op::Capability> capability;
    std::unique_ptr<cv_httpsvr::HttpServer> server;
    std::unique_ptr<httplib::Client> client;
};

} // namespace ctltest

// The console program turns its cloud storage on at start-up from the encrypted cache of the
// platform's last override, before anyone logs in, against the simulated platform
// (cv_central_sim): once with a cache written here as the login refresh writes it, and once with
// the cache a teacher's login through the portal made.
#include "tests/console/app/app_test_support.h"

#include "common/key_store.h"
#include "console/cloud/cloud_config_resolver.h"
#include "tests/support/test_support.h"
#include "tests/support/qt_test_helpers.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>

#include <httplib.h>
#include <sys/stat.h>

#include <cerrno>

#include <functional>
#include <string>

namespace {

using namespace cv_app_test;

class CloudStartupE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApp();
        sim_.setProcessChannelMode(QProcess::MergedChannels);
        sim_.start(QString::fromStdString(cv_test::binaryDir() + "/bin/cv_central_sim"), {"--port", "0"});
        ASSERT_TRUE(sim_.waitForStarted(5000)) << "cv_central_sim did not start (is it built?)";
        const QRegularExpression listening(QStringLiteral("listening on (http://\\S+)"));
        cv_test::waitUntil(
            [&] {
                sim_.waitForReadyRead(50);
                simOut_ += sim_.readAll();
                const QRegularExpressionMatch m = listening.match(QString::fromUtf8(simOut_));
                if (m.hasMatch()) url_ = m.captured(1).toStdString();
                return !url_.empty() || sim_.state() == QProcess::NotRunning;
            },
            10000, 50);
        ASSERT_FALSE(url_.empty()) << simOut_.toStdString();
    }
    void TearDown() override {
        cv_test::stopProcess(console_, 10000);
        cv_test::stopProcess(sim_, 10000);
    }

    std::string appRoot() const { return data_.path() + "/corvelware/cv_mivo"; }
    std::string systemLog() const { return cv_test::readFile(appRoot() + "/logs/mivo_system.log"); }
    std::string simOutput() {
        simOut_ += sim_.readAll();
        return simOut_.toStdString();
    }

    void startConsole() {
        const std::string runtime = data_.path() + "/run";
        const std::string tmp = data_.path() + "/tmp";
        ASSERT_TRUE(::mkdir(runtime.c_str(), 0700) == 0 || errno == EEXIST);
        ASSERT_TRUE(::mkdir(tmp.c_str(), 0700) == 0 || errno == EEXIST);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LOCALAPPDATA", QString::fromStdString(data_.path()));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime));
        env.insert("TMPDIR", QString::fromStdString(tmp));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        console_.setProcessEnvironment(env);
        console_.setStandardOutputFile(QProcess::nullDevice());
        console_.setStandardErrorFile(QProcess::nullDevice());
        console_.start(QString::fromStdString(cv_test::binaryDir() + "/bin/cv_mivo"), {"--no-update"});
        ASSERT_TRUE(console_.waitForStarted(5000));
    }

    cv_test::TempDir data_{"cve2ecloud"};
    QProcess sim_;
    QProcess console_;
    QByteArray simOut_;
    std::string url_;
};

TEST_F(CloudStartupE2E, ARestartInitialisesTheCloudFromTheCacheBeforeAnyLogin) {
    const std::string cfg = appRoot() + "/cv_cfg";
    ASSERT_TRUE(cv_test::writeFile(cfg + "/cv_mivo.ini",
                                   "[center]\nserver_addr=" + url_ + "\nweb_teacher_url=\n[httpserver]\nport=" +
                                       std::to_string(cv_test::freeLoopbackPort()) + "\nbind_address=127.0.0.1\n"));
    // The deployment's account with a bucket, key and resource URL that only the cache replaces.
    const std::string deployment =
        R"({"type":"upyun","data":{"serverName":"deploy-bucket","serverKey":"ZGVwbG95LWRlZmF1bHQta2V5LTAwMDA=",)"
        R"("resUrl":"https://deploy.invalid/res","operatorName":"cvsimop",)"
        R"("operatorPassword":"SimOperator0Password0ForDemo0001","apiUsername":"cvsimapi","apiPassword":"Sim0Api8",)"
        R"("apiBaseUrl":")" + url_ + R"(/upyun/","uploadUrl":")" + url_ + R"(/upyun","restUrl":")" + url_ +
        R"(/upyun"}})";
    ASSERT_TRUE(cv_test::writeFile(cfg + "/cloud-upyun.json", deployment));
    ASSERT_EQ(::chmod((cfg + "/cloud-upyun.json").c_str(), 0600), 0);

    // The cache as the login refresh leaves it, under the console's (built-in) document key.
    cv_common::KeyStore keys;
    ASSERT_TRUE(keys.initWith(cv_common::KeyMaterial::builtIn()));
    const std::vector<uint8_t> k = keys.documentKey();
    const std::string res = url_ + "/cdn/cv-sim-bucket";
    const QJsonObject override{{"serverName", "cv-sim-bucket"},
                               {"serverKey", "Y3Ytc2ltLXVweXVuLWZvcm0ta2V5"},
                               {"resUrl", QString::fromStdString(res)}};
    const std::string cache = appRoot() + "/cv_data/cloud/cloud-upyun.resolved.json";
    ASSERT_TRUE(cv_mivo::writeCloudConfigCache(QString::fromStdString(cache),
                                               QByteArray(reinterpret_cast<const char*>(k.data()), int(k.size())),
                                               override, QString::fromStdString(url_)));

    startConsole();
    const std::string line = "startup cloud initialized from cache";
    // The web resources' step comes after the cloud's: wait for both lines, not the first alone.
    const bool seen = cv_test::waitUntil(
        [&] {
            const std::string t = systemLog();
            return t.find(line) != std::string::npos && t.find("ensureWebResources:") != std::string::npos;
        },
        60000, 50);
    const std::string log = systemLog();
    ASSERT_TRUE(seen) << "--- log ---\n" << log;
    expectInOrder(log, {"Server configured, baseUrl= " + url_,
                        line + " serverName=cv-sim-bucket resUrl=" + res + " serverKey=***a2V5",
                        "ensureWebResources:"});
    EXPECT_EQ(log.find("Y3Ytc2ltLXVweXVuLWZvcm0ta2V5"), std::string::npos) << "the form-API key in the log";
    EXPECT_EQ(log.find("startup: no usable cloud config"), std::string::npos);
    EXPECT_EQ(simOutput().find("/sys/getUpYunConfig"), std::string::npos) << "nobody logged in, nothing asked";
    EXPECT_TRUE(cv_test::fileExists(cache));
}

// The first teacher login through the portal asks the platform once for its cloud override and
// writes the cache (0600, encrypted); the next start turns the cloud on from it before any login.
TEST_F(CloudStartupE2E, APortalLoginWritesTheCacheTheNextStartUses) {
    const std::string cfg = appRoot() + "/cv_cfg";
    const int port = cv_test::freeLoopbackPort();
    ASSERT_TRUE(cv_test::writeFile(cfg + "/cv_mivo.ini", "[center]\nserver_addr=" + url_ +
                                                            "\nweb_teacher_url=\n[httpserver]\nport=" +
                                                            std::to_string(port) + "\nbind_address=127.0.0.1\n"));
    const std::string deployment =
        R"({"type":"upyun","data":{"serverName":"deploy-bucket","serverKey":"ZGVwbG95LWRlZmF1bHQta2V5LTAwMDA=",)"
        R"("resUrl":"https://deploy.invalid/res","operatorName":"cvsimop",)"
        R"("operatorPassword":"SimOperator0Password0ForDemo0001","apiUsername":"cvsimapi","apiPassword":"Sim0Api8",)"
        R"("apiBaseUrl":")" + url_ + R"(/upyun/","uploadUrl":")" + url_ + R"(/upyun","restUrl":")" + url_ +
        R"(/upyun"}})";
    ASSERT_TRUE(cv_test::writeFile(cfg + "/cloud-upyun.json", deployment));
    ASSERT_EQ(::chmod((cfg + "/cloud-upyun.json").c_str(), 0600), 0);

    startConsole();
    httplib::Client console("127.0.0.1", port);
    console.set_read_timeout(60, 0);
    ASSERT_TRUE(cv_test::waitUntil(
        [&] {
            auto r = console.Get("/api/health");
            return r && r->status == 200;
        },
        60000, 50))
        << systemLog();

    // The portal opens the teacher page with the platform's session in the query.
    const QUrl simUrl(QString::fromStdString(url_));
    httplib::Client sim(simUrl.host().toStdString(), simUrl.port());
    const std::string teacherPage = "http://127.0.0.1:" + std::to_string(port) + "/web_teacher/";
    auto opened = sim.Get(("/portal/open?userCode=T2026001&console=" + QUrl::toPercentEncoding(QString::fromStdString(teacherPage)).toStdString()).c_str());
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->status, 302);
    const std::string location = opened->get_header_value("Location");
    ASSERT_EQ(location.rfind(teacherPage + "?", 0), 0u) << location;
    QJsonObject body;
    for (const QString& item : QString::fromStdString(location.substr(teacherPage.size() + 1)).split('&')) {
        const int eq = item.indexOf('=');
        QString value = item.mid(eq + 1);
        value.replace('+', ' ');
        body.insert(item.left(eq), QUrl::fromPercentEncoding(value.toUtf8()));
    }
    ASSERT_FALSE(body.value("sessionId").toString().isEmpty()) << location;
    auto login = console.Post("/api/mivo/common/login",
                              QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json");
    ASSERT_TRUE(login);
    const QJsonObject reply = QJsonDocument::fromJson(QByteArray::fromStdString(login->body)).object();
    ASSERT_EQ(reply.value("code").toString(), "0") << login->body;
    EXPECT_EQ(reply.value("data").toObject().value("userName").toString(), body.value("userName").toString());

    auto journal = sim.Get("/__sim/journal?path=%2Fsys%2FgetUpYunConfig");
    ASSERT_TRUE(journal);
    const QJsonArray asked = QJsonDocument::fromJson(QByteArray::fromStdString(journal->body))
                                 .object().value("data").toObject().value("entries").toArray();
    EXPECT_EQ(asked.size(), 1) << journal->body;

    const std::string cache = appRoot() + "/cv_data/cloud/cloud-upyun.resolved.json";
    ASSERT_TRUE(cv_test::waitUntil([&] { return cv_test::fileExists(cache); }, 10000, 50)) << systemLog();
    struct stat st {};
    ASSERT_EQ(::stat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    cv_common::KeyStore keys;
    ASSERT_TRUE(keys.initWith(cv_common::KeyMaterial::builtIn()));
    const std::vector<uint8_t> k = keys.documentKey();
    QJsonObject cached;
    QString cachedBase;
    ASSERT_TRUE(cv_mivo::loadCloudConfigCache(QString::fromStdString(cache),
                                              QByteArray(reinterpret_cast<const char*>(k.data()), int(k.size())),
                                              &cached, &cachedBase));
    EXPECT_EQ(cachedBase.toStdString(), url_);
    EXPECT_EQ(cached.value("serverName").toString(), "cv-sim-bucket");
    EXPECT_EQ(cv_test::readFile(cache).find("Y3Ytc2ltLXVweXVuLWZvcm0ta2V5"), std::string::npos);

    // A restart: the cloud comes from the cache before anyone logs in, and nothing is asked. (The
    // first run had no cache, so the line can only come from the second.)
    const std::string line = "startup cloud initialized from cache";
    EXPECT_EQ(systemLog().find(line), std::string::npos);
    cv_test::stopProcess(console_, 10000);
    startConsole();
    ASSERT_TRUE(cv_test::waitUntil([&] { return systemLog().find(line) != std::string::npos; }, 60000, 50))
        << "--- log ---\n" << systemLog();
    EXPECT_NE(systemLog().find(line + " serverName=cv-sim-bucket"), std::string::npos) << systemLog();
    journal = sim.Get("/__sim/journal?path=%2Fsys%2FgetUpYunConfig");
    ASSERT_TRUE(journal);
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(journal->body))
                  .object().value("data").toObject().value("entries").toArray().size(),
              1);
}

} // namespace

// The release routes over real HTTP: the console's HTTP set-up on a loopback port, the cache on
// disk, the simulator as release bucket and as the platform that issued the teacher's session.
#include "tests/console/update/agent_release/agent_release_test_support.h"

#include "console/app/config/mivo_config.h"
#include "console/app/http_setup.h"
#include "console/app/mivo_message_texts.h"
#include "console/app/startup_steps_late.h"
#include "console/httpsvr/http_response.h"
#include "console/httpsvr/http_server.h"
#include "console/service/auth_service.h"
#include "console/update/agent_release/agent_release_controller.h"
#include "op/session/capability.h"
#include "tests/support/log_capture.h"
#include "tests/support/qt_test_helpers.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

using namespace artest;

using cv_test::bodyOf;
using cv_test::compact;

// A client that asks for a download and then reads no more than the reply's head, so that the
// stream stays open (and holds its permit) until it is closed.
class SlowClient {
public:
    SlowClient(int port, const std::string& target) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd_, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return;
        timeval tv{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c;
        while (head_.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head_ += c;
    }
    ~SlowClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    const std::string& head() const { return head_; }

private:
    int fd_ = -1;
    std::string head_;
};

class RoutesTest : public BucketTest {
protected:
    void SetUp() override {
        BucketTest::SetUp();
        if (HasFatalFailure()) return;
        static const bool texts = [] {
            cv_httpsvr::registerHttpMessageTexts();
            cv_mivo::registerMivoMessageTexts();
            return true;
        }();
        (void)texts;
        cv_agent_release::revealInFileBrowserHook() = [this](const QString& path) {
            std::lock_guard<std::mutex> lock(revealMu);
            revealed.push_back(s(path));
            return true;
        };
    }

    void TearDown() override {
        client.reset();
        server.reset();
        capability.reset();
        controllers.reset();
        cv_mivo::AuthService::instance().clearAllSessions();
        cv_agent_release::revealInFileBrowserHook() = &cv_agent_release::revealInFileBrowser;
        BucketTest::TearDown();
    }

    // The console's HTTP step over the user INI with `agentRelease` as its [agent_release] section.
    void start(const std::string& agentRelease) {
        port = cv_test::freeLoopbackPort();
        const std::string ini = "[httpserver]\nport=" + std::to_string(port) +
                                "\nbind_address=127.0.0.1\n[center]\nserver_addr=" + sim->baseUrl() +
                                "\n[update]\nupdate_base=" + sim->baseUrl() + "\n" + agentRelease;
        ASSERT_TRUE(cv_test::writeFile(root_.path() + "/corvelware/cv_mivo/cv_cfg/cv_mivo.ini", ini));
        ASSERT_TRUE(mivo.initPhase1(QStringLiteral("cv_mivo"), 29292));
        ASSERT_TRUE(mivo.loadAppConfig());
        ASSERT_EQ(cv_mivo::controllers(controllers).code, 0);
        ASSERT_EQ(cv_mivo::httpServer(server, controllers, settings, mivo, capability).code, 0);
        client = std::make_unique<httplib::Client>("127.0.0.1", port);
        client->set_read_timeout(20, 0);
    }

    // A teacher logged in with a session the simulated platform issued.
    void loginTeacher() {
        auto r = control->Post("/__sim/sessions", R"({"userCode":"T2026001"})", "application/json");
        ASSERT_TRUE(r);
        const std::string session = nlohmann::json::parse(r->body)["data"]["sessionId"];
        cv_mivo::UserRecord record;
        ASSERT_TRUE(cv_mivo::AuthService::instance().login("T2026001", "teacher", q(session), &record));
        token = record.token;
    }
    QJsonObject teacher(QJsonObject more = QJsonObject()) const {
        more.insert("userCode", "T2026001");
        more.insert("token", token);
        return more;
    }

    httplib::Result post(const std::string& path, const QJsonObject& body) {
        return client->Post(path.c_str(), compact(body), "application/json");
    }

    void waitForReveal(size_t count) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 5000) {
            QCoreApplication::processEvents();
            std::lock_guard<std::mutex> lock(revealMu);
            if (revealed.size() >= count) return;
        }
    }

    int port = 0;
    QString token;
    cv_mivo::MivoConfig mivo;
    cv_mivo::ControllerHolders controllers;
    cv_agent_release::AgentReleaseConfig settings;
    std::shared_ptr<cv_op::Capability> capability;
    std::unique_ptr<cv_httpsvr::HttpServer> server;
    std::unique_ptr<httplib::Client> client;
    std::mutex revealMu;
    std::vector<std::string> revealed;
};

const char* kReleaseOn = "[agent_release]\nrelease_enabled=true\nauto_refresh_on_start=false\nplatforms=win-x86\n";

TEST_F(RoutesTest, WithTheTemplatesDefaultsBothFamiliesAnswerTheFrames404) {
    writeSlot(Release());
    start("");
    for (const char* target : {"/api/mivo/agent/release/manifest?platform=win-x86",
                               "/api/mivo/agent/release/download?platform=win-x86&file=cv_agent_mivo.exe",
                               "/api/mivo/agent/report/list"}) {
        auto r = client->Get(target);
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->status, 404) << target;
        EXPECT_EQ(bodyOf(r->body).value("msgKey").toString(), "common.http.notFound") << target;
    }
    auto report = client->Post("/api/mivo/agent/report", R"({"agentId":"a1"})", "application/json");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->status, 404);
    auto status = post("/api/mivo/agent/release/status", QJsonObject());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 404);
}

TEST_F(RoutesTest, ManifestAndSignatureGiveTheExactBytesOrNoCache) {
    Release r;
    writeSlot(r);
    start(kReleaseOn);
    auto manifest = client->Get("/api/mivo/agent/release/manifest?platform=win-x86");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->status, 200);
    EXPECT_EQ(manifest->body, r.manifest());
    EXPECT_EQ(manifest->get_header_value("Content-Type"), "application/octet-stream");
    auto sig = client->Get("/api/mivo/agent/release/manifest.sig?platform=win-x86");
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->status, 200);
    EXPECT_EQ(sig->body, cv_test::readFile(slotDir("win-x86") + "/versions/" + r.key() + "/manifest.json.sig"));

    for (const char* target : {"/api/mivo/agent/release/manifest", "/api/mivo/agent/release/manifest?platform=..%2Fwin-x86",
                               "/api/mivo/agent/release/manifest?platform=uos-arm64",
                               "/api/mivo/agent/release/manifest.sig?platform=WIN-X86"}) {
        auto refused = client->Get(target);
        ASSERT_TRUE(refused) << target;
        EXPECT_EQ(refused->status, 409) << target;
        const QJsonObject body = bodyOf(refused->body);
        EXPECT_EQ(body.value("code").toString(), "1");
        EXPECT_EQ(body.value("msgKey").toString(), "agent_release.export.noCache") << target;
    }
}

TEST_F(RoutesTest, DownloadServesWholeFilesAndOneRange) {
    Release r;
    std::string content(300000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
    r.files = {{"cv_agent_mivo.exe", content}, {"Notes.txt", "notes"}};
    writeSlot(r);
    start(kReleaseOn);
    const std::string path = "/api/mivo/agent/release/download?platform=win-x86&file=";

    auto whole = client->Get((path + "cv_agent_mivo.exe").c_str());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_EQ(whole->body, content);
    EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
    EXPECT_EQ(whole->get_header_value("Content-Length"), std::to_string(content.size()));

    auto part = client->Get((path + "cv_agent_mivo.exe").c_str(), {{"range", "bytes=0-99"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, content.substr(0, 100));
    EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 0-99/300000");

    for (const char* range : {"bytes=0-1,5-6", "bytes=300000-", "items=0-1"}) {
        auto refused = client->Get((path + "cv_agent_mivo.exe").c_str(), {{"Range", range}});
        ASSERT_TRUE(refused) << range;
        EXPECT_EQ(refused->status, 416) << range;
        EXPECT_EQ(refused->get_header_value("Content-Range"), "bytes */300000") << range;
    }

    for (const std::string& target : {path + "notes.txt", path + "..%2Fcurrent", path + "a%2Fb", path + "C:x",
                                     path, std::string("/api/mivo/agent/release/download?platform=uos-amd64&file=Notes.txt")}) {
        auto refused = client->Get(target.c_str());
        ASSERT_TRUE(refused) << target;
        EXPECT_EQ(refused->status, 404) << target;
        EXPECT_EQ(refused->body, R"({"code":"1","data":{},"msg":"file not in whitelist"})") << target;
    }

    // One more path segment is not the download route: the frame answers.
    auto longer = client->Get("/api/mivo/agent/release/download/more?platform=win-x86&file=Notes.txt");
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->status, 404);
    EXPECT_EQ(bodyOf(longer->body).value("msgKey").toString(), "common.http.notFound");
}

TEST_F(RoutesTest, AFullDownloadPoolAnswers503UntilAStreamEnds) {
    Release r;
    r.files = {{"big.bin", std::string(24 << 20, 'b')}};
    writeSlot(r);
    start("[agent_release]\nrelease_enabled=true\nauto_refresh_on_start=false\nplatforms=win-x86\n"
          "max_concurrent_downloads=8\n");
    const std::string target = "/api/mivo/agent/release/download?platform=win-x86&file=big.bin";
    {
        std::vector<std::unique_ptr<SlowClient>> slow;
        for (int i = 0; i < 8; ++i) {
            slow.push_back(std::make_unique<SlowClient>(port, target));
            ASSERT_EQ(slow.back()->head().rfind("HTTP/1.1 200", 0), 0u) << slow.back()->head();
        }
        auto full = client->Get(target.c_str());
        ASSERT_TRUE(full);
        EXPECT_EQ(full->status, 503);
        EXPECT_EQ(full->get_header_value("Retry-After"), "3");
        EXPECT_EQ(full->body, R"({"code":"1","data":{},"msg":"download concurrency limit exceeded"})");
        // A name off the whitelist is refused before any permit is asked for.
        auto off = client->Get("/api/mivo/agent/release/download?platform=win-x86&file=other.bin");
        ASSERT_TRUE(off);
        EXPECT_EQ(off->status, 404);
    }
    // The slow clients are gone: their permits come back.
    QElapsedTimer t;
    t.start();
    int status = 0;
    while (t.elapsed() < 10000) {
        auto again = client->Get(target.c_str(), {{"Range", "bytes=0-9"}});
        status = again ? again->status : 0;
        if (status == 206) break;
        QThread::msleep(100);
    }
    EXPECT_EQ(status, 206);
}

TEST_F(RoutesTest, TeacherRoutesPassTheTeacherCheckWithBodyCredentialsOnly) {
    Release v1;
    writeSlot(v1);
    Release v2 = v1;
    v2.version = "3.1.0";
    publish(bucket.path(), v2);
    start(kReleaseOn);
    loginTeacher();

    // No credentials, and credentials in the query only: refused, nothing runs.
    const std::string query = "?userCode=T2026001&token=" + s(token);
    for (const char* route : {"/status", "/refresh", "/export"}) {
        for (const std::string& suffix : {std::string(), query}) {
            auto r = client->Post((std::string("/api/mivo/agent/release") + route + suffix).c_str(), "", "application/json");
            ASSERT_TRUE(r) << route;
            EXPECT_EQ(bodyOf(r->body).value("msgKey").toString(), "mivo.auth.userCodeAndTokenRequired") << route << suffix;
        }
    }
    auto get = client->Get(("/api/mivo/agent/release/export" + query).c_str());
    ASSERT_TRUE(get);
    EXPECT_EQ(bodyOf(get->body).value("msgKey").toString(), "mivo.auth.userCodeAndTokenRequired");
    auto wrong = post("/api/mivo/agent/release/status", QJsonObject{{"userCode", "T2026001"}, {"token", "nope"}});
    ASSERT_TRUE(wrong);
    EXPECT_EQ(bodyOf(wrong->body).value("code").toString(), "1");
    EXPECT_TRUE(std::filesystem::exists(slotDir("win-x86") + "/versions/" + v1.key()));
    EXPECT_EQ(cv_test::readFile(slotDir("win-x86") + "/current"), v1.key());

    auto status = post("/api/mivo/agent/release/status", teacher());
    ASSERT_TRUE(status);
    QJsonObject body = bodyOf(status->body);
    EXPECT_EQ(body.value("code").toString(), "0");
    const QJsonArray slotList = body.value("data").toObject().value("slots").toArray();
    ASSERT_EQ(slotList.size(), 1);
    EXPECT_EQ(slotList[0].toObject().value("version").toString(), "3.0.1");

    auto refresh = post("/api/mivo/agent/release/refresh", teacher());
    ASSERT_TRUE(refresh);
    EXPECT_EQ(refresh->status, 200);
    EXPECT_EQ(refresh->body,
              R"({"code":"0","data":{"build":"20261201080000","message":"updated","status":"updated","version":"3.1.0"},"msg":"success"})");
    refresh = post("/api/mivo/agent/release/refresh", teacher());
    ASSERT_TRUE(refresh);
    EXPECT_EQ(bodyOf(refresh->body).value("data").toObject().value("status").toString(), "upToDate");
    auto manifest = client->Get("/api/mivo/agent/release/manifest?platform=win-x86");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->body, v2.manifest());
}

TEST_F(RoutesTest, ExportCopiesIntoTheDownloadFolderWithOneOrSeveralPlatforms) {
    const std::string home = root_.file("home");
    cv_test::ScopedEnv homeEnv("HOME", home);
    cv_test::ScopedEnv xdgConfig("XDG_CONFIG_HOME", root_.file("xdg-config"));
    Release win;
    win.files = {{"cv_agent_mivo.exe", "the installer"}};
    writeSlot(win);
    start("[agent_release]\nrelease_enabled=true\nauto_refresh_on_start=false\nplatforms=win-x86,uos-amd64\n");
    loginTeacher();

    auto one = post("/api/mivo/agent/release/export", teacher());
    ASSERT_TRUE(one);
    QJsonObject data = bodyOf(one->body).value("data").toObject();
    ASSERT_EQ(bodyOf(one->body).value("code").toString(), "0") << one->body;
    const std::string target = home + "/Downloads/cv_agent_mivo.exe";
    EXPECT_EQ(s(data.value("targetDir").toString()), home + "/Downloads");
    EXPECT_EQ(s(data.value("targetPath").toString()), target);
    EXPECT_EQ(data.value("fileName").toString(), "cv_agent_mivo.exe");
    EXPECT_EQ(data.value("os-arch").toString(), "win-x86");
    EXPECT_EQ(data.value("version").toString(), "3.0.1");
    EXPECT_EQ(data.value("size").toInt(), 13);
    EXPECT_TRUE(data.value("opened").toBool());
    EXPECT_EQ(cv_test::readFile(target), "the installer");
    waitForReveal(1);
    {
        std::lock_guard<std::mutex> lock(revealMu);
        EXPECT_EQ(revealed, std::vector<std::string>{target});
    }

    // "open": a string other than false/0 still opens; false does not.
    auto noWord = post("/api/mivo/agent/release/export", teacher({{"open", "no"}, {"platform", " win-x86 "}}));
    ASSERT_TRUE(noWord);
    EXPECT_TRUE(bodyOf(noWord->body).value("data").toObject().value("opened").toBool());
    waitForReveal(2);
    auto closed = post("/api/mivo/agent/release/export", teacher({{"open", false}}));
    ASSERT_TRUE(closed);
    EXPECT_FALSE(bodyOf(closed->body).value("data").toObject().value("opened").toBool());
    QCoreApplication::processEvents();
    {
        std::lock_guard<std::mutex> lock(revealMu);
        EXPECT_EQ(revealed.size(), 2u);
    }

    // No cache for a named platform; then two cached platforms and none named.
    auto uncached = post("/api/mivo/agent/release/export", teacher({{"platform", "uos-amd64"}}));
    ASSERT_TRUE(uncached);
    EXPECT_EQ(uncached->status, 409);
    EXPECT_EQ(bodyOf(uncached->body).value("msgKey").toString(), "agent_release.export.noCache");

    Release uos = win;
    uos.osArch = "uos-amd64";
    writeSlot(uos);
    ASSERT_TRUE(cv_agent_release::AgentReleaseService::instance().manifestBytes("uos-amd64", nullptr));
    auto several = post("/api/mivo/agent/release/export", teacher());
    ASSERT_TRUE(several);
    EXPECT_EQ(several->status, 409);
    const QJsonObject refusal = bodyOf(several->body);
    EXPECT_EQ(refusal.value("msgKey").toString(), "agent_release.export.multipleSlots");
    EXPECT_TRUE(refusal.value("msg").toString().contains("uos-amd64, win-x86")) << several->body;
    auto chosen = post("/api/mivo/agent/release/export", teacher({{"platform", "uos-amd64"}, {"open", 0}}));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(bodyOf(chosen->body).value("data").toObject().value("os-arch").toString(), "uos-amd64");

    // The entry file vanished from the cache.
    std::filesystem::remove(slotDir("uos-amd64") + "/versions/" + uos.key() + "/cv_agent_mivo.exe");
    auto missing = post("/api/mivo/agent/release/export", teacher({{"platform", "uos-amd64"}}));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 500);
    EXPECT_EQ(bodyOf(missing->body).value("msgKey").toString(), "agent_release.export.sourceMissing");
}

TEST_F(RoutesTest, RefreshRepliesBusyAndFailed) {
    start("[agent_release]\nrelease_enabled=true\nauto_refresh_on_start=false\nplatforms=win-x86\n");
    loginTeacher();
    auto& svc = cv_agent_release::AgentReleaseService::instance();

    auto failed = post("/api/mivo/agent/release/refresh", teacher());   // nothing published
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 502);
    QJsonObject body = bodyOf(failed->body);
    EXPECT_EQ(body.value("code").toString(), "1");
    EXPECT_FALSE(body.contains("msgKey"));
    EXPECT_EQ(body.value("data").toObject().value("status").toString(), "failed");
    EXPECT_TRUE(body.value("msg").toString().startsWith("win-x86: manifest fetch failed: ")) << failed->body;

    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, go = false;
    svc.setFetchHook([&](const QString&) {
        std::unique_lock<std::mutex> lock(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
        return cv_agent_release::AgentReleaseService::FetchResult{};
    });
    std::thread running([&] { (void)svc.refresh(); });
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return entered; });
    }
    auto busy = post("/api/mivo/agent/release/refresh", teacher());
    {
        std::lock_guard<std::mutex> lock(mu);
        go = true;
    }
    cv.notify_all();
    running.join();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 409);
    EXPECT_EQ(busy->body,
              R"({"code":"1","data":{"build":"","message":"refresh already in progress","status":"busy","version":""},"msg":"refresh already in progress"})");
}

TEST(RevealInFileBrowserTest, StartsXdgOpenOnTheFolderWithoutAShell) {
    cv_test::TempDir dir("cvreveal");
    const std::string record = dir.file("args");
    const std::string script = dir.file("bin/xdg-open");
    ASSERT_TRUE(cv_test::writeFile(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + ".tmp'\nmv '" + record +
                                               ".tmp' '" + record + "'\n"));
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    cv_test::ScopedEnv path("PATH", dir.file("bin") + ":/usr/bin:/bin");
    const std::string folder = dir.file("Down loads; $(touch touched)");
    ASSERT_TRUE(cv_test::writeFile(folder + "/agent.exe", "x"));

    EXPECT_FALSE(cv_agent_release::revealInFileBrowser(q(folder + "/missing.exe")));
    ASSERT_TRUE(cv_agent_release::revealInFileBrowser(q(folder + "/agent.exe")));
    QElapsedTimer t;
    t.start();
    while (!cv_test::fileExists(record) && t.elapsed() < 5000) QThread::msleep(20);
    EXPECT_EQ(cv_test::readFile(record), folder + "\n");
    EXPECT_FALSE(cv_test::fileExists(folder + "/touched"));
    EXPECT_FALSE(cv_test::fileExists("touched"));
}

} // namespace
